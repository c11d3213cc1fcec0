// Threads that run below the priority of the process, and that get it back when the process leaves.
//
// A process ends only once each of its threads has had the CPU to end, whether it leaves by exit or
// by a signal's default action. On a busy machine, a thread of the idle scheduling class may not
// get the CPU for seconds, nor one at a raised nice value for long; so the threads that the
// project lowers (the key supply's generators and the threads their generations run on) record
// themselves here, and whatever ends the process lifts them first: the exit (KeySupply's handler)
// and the signal handlers that end the process (host/backend). Only recorded threads are touched:
// a thread that the embedding program lowered itself keeps its priority.
//
// Public API (namespace ovrt):
//
//   class LoweredThread
//       LoweredThread(pid_t tid, int nice)
//           Records the thread of kernel id `tid`, to be given nice value `nice` back and taken out
//           of the idle class when the process leaves; the record ends with the object. Another
//           process's thread may be recorded too (tests do, to see what a process did as it
//           ended). A full record (kCapacity threads) records nothing more. A thread recorded
//           once the lifting has run (LoweredThreadsLifted) is lifted at once.
//       static LoweredThread Self(int nice)
//           Records the calling thread, and makes it the thread whose nice value the threads it
//           starts inherit in the record (InheritedNice) for as long as the record lasts.
//       static std::optional<int> InheritedNice()
//           The nice value that the calling thread was recorded to get back (by Self), if it was:
//           a thread that it starts inherits its priority and records itself with that value.
//
//   void LiftLoweredThreads() noexcept
//       Every recorded thread of the idle class goes back to the normal one, and each recorded
//       thread above its recorded nice value gets that value back, where the process may raise a
//       thread's priority (CAP_SYS_NICE, or an RLIMIT_NICE that allows it; elsewhere the nice value
//       stays, and the idle class is used only where the process may leave it). Async-signal-safe:
//       system calls and lock-free atomics only. A thread that ends while this runs may be missed,
//       as it ends anyway.
//
//   bool LoweredThreadsLifted() noexcept
//       Whether LiftLoweredThreads has run: the process is leaving. A thread that moves a recorded
//       thread into the idle class checks it afterwards, and moves it back out when it is set.
//
//   std::vector<pid_t> LoweredThreadIds()
//       The threads recorded now, for tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace ovrt {

class LoweredThread {
 public:
  static constexpr size_t kCapacity = 256;

  LoweredThread(pid_t tid, int nice);
  static LoweredThread Self(int nice);
  static std::optional<int> InheritedNice();

  ~LoweredThread();
  LoweredThread(LoweredThread&& other) noexcept;
  LoweredThread(const LoweredThread&) = delete;
  LoweredThread& operator=(const LoweredThread&) = delete;
  LoweredThread& operator=(LoweredThread&&) = delete;

 private:
  LoweredThread() = default;
  int slot_ = -1;          // in the record, or -1
  bool inherited_ = false;  // this thread's InheritedNice was set by this object
};

void LiftLoweredThreads() noexcept;
bool LoweredThreadsLifted() noexcept;

std::vector<pid_t> LoweredThreadIds();

}  // namespace ovrt
