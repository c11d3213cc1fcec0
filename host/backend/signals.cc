#include "host/backend/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/log/log.h"
#include "runtime/lowered_threads.h"
#include "runtime/no_destructor.h"
#include "runtime/thread_name.h"

namespace host::backend::internal {
namespace {

// The handler may run until the process ends, so what it reaches is kept to the end, made at compile
// time (constinit: there before any initialiser runs).

// Written by the signal handler, read by the watcher thread.
constinit ovrt::NoDestructor<std::array<int, 2>> g_signal_pipe(std::array<int, 2>{-1, -1});

// Set once a stop is under way: a SIGTERM that reaches the handler then ends the process.
constinit ovrt::NoDestructor<std::atomic<bool>> g_stopping(false);
// Handlers running at the moment. The watcher waits for none to run before it quits, so that a
// SIGTERM whose handler saw no stop under way still reaches it through the pipe.
constinit ovrt::NoDestructor<std::atomic<int>> g_handlers(0);

// Ends the process by SIGTERM, as the default action does, once the threads that run below the
// process's priority have it back: the process ends only once each of its threads has had the CPU
// to end, which a busy machine may not give a thread at a raised nice value for long (the key
// supply's generators). Async-signal-safe: also called from the handler, where SIGTERM is blocked
// until the unblocking below delivers it.
[[noreturn]] void TerminateBySignal() {
  ovrt::LiftLoweredThreads();
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  ::raise(SIGTERM);
  ::_exit(128 + SIGTERM);  // not reached: the signal's default action ends the process
}

extern "C" void OnSignal(int sig) {
  g_handlers->fetch_add(1);
  int saved = errno;
  if (sig == SIGTERM && g_stopping->load()) TerminateBySignal();
  char c = sig == SIGINT ? 'I' : 'T';
  if ((*g_signal_pipe)[1] >= 0) (void)!::write((*g_signal_pipe)[1], &c, 1);
  errno = saved;
  g_handlers->fetch_sub(1);
}

// From here a SIGTERM ends the process at once (TerminateBySignal, from the handler, which stays
// installed until the process ends).
void TerminateFromNowOn() { g_stopping->store(true); }

// Installs OnSignal for `sig`.
void Handle(int sig) {
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Whether a watcher has started: the handlers are its from then on.
constinit ovrt::NoDestructor<std::atomic<bool>> g_watched(false);

}  // namespace

void EndBySigtermUntilWatched() {
  if (g_watched->load()) return;
  TerminateFromNowOn();
  Handle(SIGTERM);
}

ovrt::Error SignalWatcher::Start() {
  if (::pipe2(g_signal_pipe->data(), O_CLOEXEC) != 0) return ovrt::Errorf("signal pipe: %s", std::strerror(errno));
  g_watched->store(true);
  // The pipe is there before a SIGTERM can be passed on to it rather than end the process.
  g_stopping->store(false);
  Handle(SIGINT);
  Handle(SIGTERM);
  installed_ = true;
  thread_ = std::thread([this] {
    ovrt::NameThisThread("ov-signals");
    Run();
  });
  return nullptr;
}

void SignalWatcher::StopUnderWay() {
  if (installed_) TerminateFromNowOn();
}

void SignalWatcher::Stop() {
  if (!installed_) return;
  TerminateFromNowOn();
  ::signal(SIGINT, SIG_IGN);
  // From here no handler starts; one that started before and saw no stop under way writes to
  // the pipe before it ends, and the watcher reads that before the quit below.
  while (g_handlers->load() != 0) std::this_thread::yield();
  char q = 'Q';
  (void)!::write((*g_signal_pipe)[1], &q, 1);
  if (thread_.joinable()) thread_.join();
  ::close((*g_signal_pipe)[0]);
  ::close((*g_signal_pipe)[1]);
  (*g_signal_pipe)[0] = (*g_signal_pipe)[1] = -1;
  installed_ = false;
}

void SignalWatcher::Run() {
  int interrupts = 0;
  for (;;) {
    char c;
    ssize_t n = ::read((*g_signal_pipe)[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == 'Q') return;
    if (c == 'I') {
      // The host stops its plugins itself; an interrupt meant for the host's process group
      // must not take the plugin down under it.
      ++interrupts;
      host::log::DefaultLogger().Debug("plugin received interrupt signal, ignoring", "count", interrupts);
    } else if (!stop_->Trigger("terminate signal")) {
      // The stop was already under way when this SIGTERM came, but the handler did not know yet.
      TerminateBySignal();
    } else {
      TerminateFromNowOn();
    }
  }
}

}  // namespace host::backend::internal
