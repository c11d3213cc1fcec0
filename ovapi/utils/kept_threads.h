// Kept threads for work that waits: a task goes to a thread at rest, or to a new one when none
// rests, and the thread rests again (no CPU) for the next task. For work that may block for long
// (a result stream's Recv), which must not occupy the decryption workers.
//
// Public API (namespace ovapi::utils):
//
//   KeptThreads& KeptThreads::Shared()
//       The process's threads, named "ov-recv": as many as tasks have run at once, of which at
//       most 16 are kept at rest; never destroyed.
//   bool Start(std::function<void()> task) noexcept
//       Runs `task` on a kept thread. False, and the task is not run, when no thread could take
//       it (none at rest and none could be started). A task must not throw.
//   size_t Resting() const
//       Threads at rest, waiting for a task; for tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "runtime/no_destructor.h"

namespace ovapi::utils {

class KeptThreads {
 public:
  static KeptThreads& Shared();
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;

  bool Start(std::function<void()> task) noexcept;
  size_t Resting() const;

 private:
  friend class ovrt::NoDestructor<KeptThreads>;
  KeptThreads() = default;
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  size_t resting_ = 0;  // threads waiting for a task, not yet given one
};

}  // namespace ovapi::utils
