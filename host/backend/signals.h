// Internal to host/backend: SIGINT and SIGTERM from the start of serving to the end of the process.
#pragma once

#include <signal.h>

#include <thread>

#include "host/backend/lifecycle.h"
#include "runtime/error.h"

namespace host::backend::internal {

// Installs the SIGINT/SIGTERM handlers and watches for signals while the plugin is served:
// SIGTERM stops serving, SIGINT is logged and ignored. At most one watcher runs at a time. From
// Start on, SIGINT never ends the process (the host, which shares its process group, stops its
// plugins itself), and neither does a SIGTERM once serving has stopped, the stop being under way:
// when the watcher stops, both signals are left ignored until the process ends, never put back
// to their default action.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopEvent* stop) : stop_(stop) {}
  ~SignalWatcher() { Stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  [[nodiscard]] ovrt::Error Start();
  // Leaves SIGINT and SIGTERM ignored and ends the watching thread; does nothing when not started.
  void Stop();

 private:
  void Run();

  StopEvent* stop_;
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace host::backend::internal
