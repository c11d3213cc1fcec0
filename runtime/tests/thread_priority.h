// Test helpers: the priority of threads, and child processes waited for within a bound.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace ovrt_testing {

inline pid_t ThisTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The nice value of thread (or process) `tid`, or -100 where it cannot be read.
inline int NiceOf(pid_t tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : -100;
}

// The nice value that lowering a thread at `own` by `by` gives: the system stops at 19.
inline int LoweredNice(int own, int by) { return std::min(own + by, 19); }

// Whether this process may give a thread a lower nice value than it has (root, CAP_SYS_NICE or an
// RLIMIT_NICE that allows it), tried on a thread of its own at the caller's nice value.
inline bool MayRaisePriority() {
  const int own = NiceOf(ThisTid());
  bool may = false;
  std::thread probe([&] {
    const pid_t tid = ThisTid();
    const int lower = LoweredNice(own, 1);
    if (lower == own || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), lower) != 0) return;
    may = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), own) == 0;
  });
  probe.join();
  return may;
}

// Waits for child process `pid` to end, up to `limit`: its wait status, or -1 when it did not end
// in time (it is then killed and reaped) or could not be waited for.
inline int AwaitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      (void)kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      return -1;
    }
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace ovrt_testing
