// Test helpers: the priority of threads.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace ovrt_testing
