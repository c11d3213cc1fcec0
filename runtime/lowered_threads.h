// Threads that run below the priority of the process, and that get it back when the process leaves.
//
// A process ends only once each of its threads has had the CPU to end, whether it leaves by exit or
// by a signal's default action. On a busy machine, a thread of the idle scheduling class may not
// get the CPU for seconds, nor one at a raised nice value for long; so the threads that the
// project lowers (the key supply's generators and the threads their generations run on) are
// recorded here, and whatever ends the process lifts them first: the exit (KeySupply's handler)
// and the signal handlers that end the process (host/backend). Only threads recorded by this
// process are touched: a thread that the embedding program lowered itself keeps its priority, and
// a child process (fork) inherits the record but lifts none of its parent's threads.
//
// A thread is in the record whenever it is lowered, so that a lifting at any moment finds it: a
// thread records itself before it lowers itself (Self, then LowerTo), and a
// thread started by a lowered thread, which starts at its parent's priority, is recorded by its
// parent before it exists (Starting), and named in the record as soon as its creation returns
// (Started), before it may have run: a lifting that meets such a record waits for the name.
//
// Public API (namespace ovrt):
//
//   class LoweredThread
//       LoweredThread(pid_t tid, int nice)
//           Records the thread of kernel id `tid`, to be given nice value `nice` back and taken out
//           of the idle class when this process leaves; the record ends with the object. Another
//           process's thread may be recorded too (tests do, to see what a process did as it
//           ended). A thread recorded once the lifting has run (LoweredThreadsLifted) is lifted at
//           once. The record has no fixed bound: it grows (by blocks that are never given back)
//           as threads are recorded; only where memory is refused does a thread go unrecorded.
//       static LoweredThread Self(int nice)
//           Records the calling thread.
//       static LoweredThread Starting(int nice)
//       void Started(pthread_t thread) noexcept
//           Records, before it is started, a thread that the calling thread is about to start (at
//           its own, lowered, priority), and then names it, once its creation has returned (the
//           record is given up when the thread could not be made, or has no id). Until it is
//           named, a lifting from another thread waits for the name, up to kStartingWaitMs (the
//           starting thread, recorded itself, is lifted first); a lifting on the starting thread
//           itself (a signal's handler) does not wait, and the name lifts the thread.
//       bool LowerTo(int nice) noexcept
//           Gives the recorded thread nice value `nice` (true when it has it), unless the lifting
//           has run: the lowering is marked in the record while it is done, and a lifting that meets
//           it lifts the thread, waits for the lowering to end (up to kStartingWaitMs) and lifts it
//           again, so that however late a thread lowered as the lifting runs gets to end its
//           lowering, it has its value back when the lifting returns.
//       void AfterLowering() noexcept
//           For a recorded thread lowered otherwise (moved into the idle class, say): where the
//           lifting has run meanwhile, the thread is lifted again.
//       static std::optional<int> InheritedNice()
//           The nice value that the calling thread is recorded to get back, if it is recorded by
//           this process: a thread it starts inherits its priority and is recorded with that value.
//
//   pid_t KernelThreadId(pthread_t thread) noexcept
//       The kernel's id of `thread`, a thread of this process not yet joined, from the moment its
//       creation returned (0 if it has none). Taken from the thread's CPU-time clock, which names
//       the thread by that id.
//
//   void LiftLoweredThreads() noexcept
//       Every thread recorded by this process that is in the idle class goes back to the normal
//       one, and each that is above its recorded nice value gets that value back, where the
//       process may raise a thread's priority (CAP_SYS_NICE, or an RLIMIT_NICE that allows it;
//       elsewhere the nice value stays, and the idle class is used only where the process may
//       leave it). Async-signal-safe: system calls and lock-free atomics only. A thread that ends
//       while this runs may be missed, as it ends anyway; its id could in principle be reused by
//       a new thread of another process in that moment, which would then be lifted.
//
//   bool LoweredThreadsLifted() noexcept
//       Whether LiftLoweredThreads has run: the process is leaving. A thread that moves a recorded
//       thread into the idle class checks it afterwards, and moves it back out when it is set.
//
//   std::vector<pid_t> LoweredThreadIds()
//       The threads that this process has recorded now, for tests.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <optional>
#include <vector>

namespace ovrt {

namespace lowered_detail {
struct Slot;
}  // namespace lowered_detail

class LoweredThread {
 public:
  static constexpr int kStartingWaitMs = 1000;

  LoweredThread(pid_t tid, int nice);
  static LoweredThread Starting(int nice);
  void Started(pthread_t thread) noexcept;
  static LoweredThread Self(int nice);
  static std::optional<int> InheritedNice();

  bool LowerTo(int nice) noexcept;
  void AfterLowering() noexcept;

  ~LoweredThread();
  LoweredThread(LoweredThread&& other) noexcept;
  LoweredThread(const LoweredThread&) = delete;
  LoweredThread& operator=(const LoweredThread&) = delete;
  LoweredThread& operator=(LoweredThread&&) = delete;

 private:
  explicit LoweredThread(lowered_detail::Slot* slot) : slot_(slot) {}
  lowered_detail::Slot* slot_ = nullptr;  // in the record, or null
};

pid_t KernelThreadId(pthread_t thread) noexcept;

void LiftLoweredThreads() noexcept;
bool LoweredThreadsLifted() noexcept;

std::vector<pid_t> LoweredThreadIds();

}  // namespace ovrt
