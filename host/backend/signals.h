// Internal to host/backend: SIGINT and SIGTERM while the plugin is served.
#pragma once

#include <signal.h>

#include <thread>

#include "host/backend/lifecycle.h"
#include "runtime/error.h"

namespace host::backend::internal {

// Installs the SIGINT/SIGTERM handlers for the duration of Serve and watches for signals: SIGTERM
// stops serving, SIGINT is logged and ignored. At most one watcher runs at a time.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopEvent* stop) : stop_(stop) {}
  ~SignalWatcher() { Stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  [[nodiscard]] ovrt::Error Start();
  // Restores the previous handlers and ends the watching thread; does nothing when not started.
  void Stop();

 private:
  void Run();

  StopEvent* stop_;
  bool installed_ = false;
  struct sigaction oldInt_{};
  struct sigaction oldTerm_{};
  std::thread thread_;
};

}  // namespace host::backend::internal
