// Internal to host/backend: the threads that run the host's calls.
//
// Starting and ending a thread per call costs about as much as a small call's own work, so a
// worker that has finished its call waits for the next one. There is no cap: every call gets a
// worker at once (an idle one, or a new one when none is idle), because a call may block until its
// deadline and the host may run many at a time; a queue would hold a quick call behind a hanging
// one. A worker that stays idle for `idleLimit` ends, so the count follows the calls in flight
// back down after a burst. The default outlasts the pause between two refreshes of a dashboard
// (a minute, five minutes): a worker that had ended would be started again by every panel of the
// next refresh, its stack and its allocator cache faulted in again. What a waiting worker holds
// is small: its stack, once it has given its allocator cache back.
//
// A worker is named "ov-call" while it runs a call and "ov-call-idle" while it waits for one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace host::backend::internal {

class CallWorkers {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleLimit = std::chrono::minutes(10);
  static constexpr std::chrono::milliseconds kDefaultReleaseCacheAfter = std::chrono::seconds(10);

  // A worker idle for `releaseCacheAfter` gives its thread's allocator cache back
  // (ovrt::ReleaseThreadCache); one idle for `idleLimit` ends.
  explicit CallWorkers(std::chrono::milliseconds idleLimit = kDefaultIdleLimit,
                       std::chrono::milliseconds releaseCacheAfter = kDefaultReleaseCacheAfter);
  // Idle workers end at once; a busy one ends when its task returns. Tasks already handed over
  // still run to their end.
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Runs `task` on a worker. The worker is idle again (and may be handed the next task) once
  // `task` returns, or earlier, from the moment the task calls the `release` it is given: a task
  // whose remaining steps cannot block (answering its call) releases the worker before them, so
  // the caller it answers finds the worker free for its next call. False, and `task` dropped
  // unrun, when no thread could be started for it.
  using Release = std::function<void()>;
  [[nodiscard]] bool Run(std::function<void(const Release& release)> task);

  // Workers alive, and those of them idle (for tests).
  int Alive() const;
  int Idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace host::backend::internal
