// Internal to host/backend: SIGINT and SIGTERM from the start of serving to the end of the process.
#pragma once

#include <signal.h>

#include <thread>

#include "host/backend/lifecycle.h"
#include "runtime/error.h"

namespace host::backend::internal {

// Installs the SIGINT/SIGTERM handlers and watches for signals while the plugin is served. At most
// one watcher runs at a time.
//
// SIGINT is counted, logged and otherwise ignored from Start until the process ends, the stop
// included: the host, which shares its process group, stops its plugins itself. The first SIGTERM
// while serving stops serving (a clean stop). Once a stop is under way, whether a SIGTERM or the
// host started it, a further SIGTERM ends the process at once, even while a call that ignores its
// cancellation holds the stop up: the handler lifts the threads that run below the process's
// priority (ovrt::LiftLoweredThreads: the key supply's generations, which a busy machine would
// otherwise keep from ending for seconds) and then ends the process by the signal's default
// action. The handler stays installed for that until the process ends. A SIGTERM that arrives
// while the stop is starting is not lost: the watcher ends the process by it, in the same way.
// Installs the SIGTERM handler with a stop under way: until a watcher starts, a SIGTERM ends the
// process at once, as above. Does nothing once a watcher has started.
void EndBySigtermUntilWatched();

class SignalWatcher {
 public:
  explicit SignalWatcher(StopEvent* stop) : stop_(stop) {}
  ~SignalWatcher() { Stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  [[nodiscard]] ovrt::Error Start();
  // The stop is under way: a SIGTERM ends the process at once. Call it once the stop event has
  // been triggered; does nothing when not started.
  void StopUnderWay();
  // From here a SIGTERM ends the process at once; leaves SIGINT ignored and ends the watching
  // thread; does nothing when not started.
  void Stop();

 private:
  void Run();

  StopEvent* stop_;
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace host::backend::internal
