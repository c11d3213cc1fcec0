#include "host/backend/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/log/log.h"
#include "runtime/thread_name.h"

namespace host::backend::internal {
namespace {

// Written by the signal handler, read by the watcher thread.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  char c = sig == SIGINT ? 'I' : 'T';
  if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

}  // namespace

ovrt::Error SignalWatcher::Start() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return ovrt::Errorf("signal pipe: %s", std::strerror(errno));
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  installed_ = true;
  thread_ = std::thread([this] {
    ovrt::NameThisThread("ov-signals");
    Run();
  });
  return nullptr;
}

void SignalWatcher::Stop() {
  if (!installed_) return;
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  char q = 'Q';
  (void)!::write(g_signal_pipe[1], &q, 1);
  if (thread_.joinable()) thread_.join();
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
  installed_ = false;
}

void SignalWatcher::Run() {
  int interrupts = 0;
  for (;;) {
    char c;
    ssize_t n = ::read(g_signal_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == 'Q') return;
    if (c == 'I') {
      // The host stops its plugins itself; an interrupt meant for the host's process group
      // must not take the plugin down under it.
      ++interrupts;
      host::log::DefaultLogger().Debug("plugin received interrupt signal, ignoring", "count", interrupts);
    } else {
      stop_->Trigger("terminate signal");
    }
  }
}

}  // namespace host::backend::internal
