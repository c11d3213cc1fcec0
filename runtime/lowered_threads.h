// Threads that run below the priority of the process, and that get it back when the process leaves.
//
// A process ends only once each of its threads has had the CPU to end, whether it leaves by exit or
// by a signal's default action, and a busy machine does not give a thread at a raised nice value
// the CPU for long. So the threads that the project lowers (the key supply's background generators)
// are recorded here, and whatever ends the process lifts them first: the exit (KeySupply's handler)
// and the signal handlers that end the process (host/backend).
//
// What it promises:
// - A thread records itself, then lowers itself (Self, then LowerTo or EnterIdleClass): it is in the
//   record whenever it is lowered, and a lowering that comes after the lifting is undone before it
//   returns. Nothing is born lowered: a lowered thread starts no thread.
// - The lifting is one pass of system calls over the record that never waits, async-signal-safe.
//   It touches only threads recorded by this process (a forked child inherits the record but
//   lifts none of its parent's threads), each from one reading of its record.
//
// Public API (namespace ovrt):
//
//   class LoweredThread
//       static LoweredThread Self(int nice)
//           Records the calling thread, to be given nice value `nice` back when the process leaves;
//           the record ends with the object, which the thread keeps no longer than it runs. A
//           thread recorded once the lifting has run is lifted at once.
//       LoweredThread(pid_t tid, int nice)
//           The same for the thread of kernel id `tid`, which the caller keeps from ending while
//           it is recorded (tests record another process's thread, to see what a process did as it
//           ended).
//       bool LowerTo(int nice) noexcept
//           Gives the recorded thread nice value `nice`; true when it has it. Where the lifting has
//           run meanwhile (or before), the thread gets its recorded value back before this returns.
//       bool EnterIdleClass() noexcept
//           Puts the recorded thread in the idle class (SCHED_IDLE, whose weight is below nice
//           19's), as LowerTo lowers it: true when it is there.
//       void LeaveIdleClass() noexcept
//           Back to the normal class, keeping the nice value, where the process may do that
//           (as where it may lift).
//       The record has no fixed bound: it grows by blocks that are kept until the process ends;
//       only where memory is refused does a thread go unrecorded.
//
//   void LiftLoweredThreads() noexcept
//       Every thread recorded by this process that is above its recorded nice value gets that value
//       back, and one in the idle class goes back to the normal one, where the process may raise a
//       thread's priority (CAP_SYS_NICE, or an RLIMIT_NICE that allows it; elsewhere it keeps its
//       value). From here on the process is leaving.
//   bool LoweredThreadsLifted() noexcept
//       Whether LiftLoweredThreads has run.
//   std::vector<pid_t> LoweredThreadIds()
//       The threads that this process has recorded now, for tests.
#pragma once

#include <sys/types.h>

#include <vector>

namespace ovrt {

namespace lowered_detail {
struct Slot;
}  // namespace lowered_detail

class LoweredThread {
 public:
  LoweredThread(pid_t tid, int nice);
  static LoweredThread Self(int nice);

  bool LowerTo(int nice) noexcept;
  bool EnterIdleClass() noexcept;
  void LeaveIdleClass() noexcept;

  ~LoweredThread();
  LoweredThread(LoweredThread&& other) noexcept;
  LoweredThread(const LoweredThread&) = delete;
  LoweredThread& operator=(const LoweredThread&) = delete;
  LoweredThread& operator=(LoweredThread&&) = delete;

 private:
  template <class Change>
  bool Lower(Change change) noexcept;

  lowered_detail::Slot* slot_ = nullptr;  // in the record, or null
};

void LiftLoweredThreads() noexcept;
bool LoweredThreadsLifted() noexcept;

std::vector<pid_t> LoweredThreadIds();

}  // namespace ovrt
