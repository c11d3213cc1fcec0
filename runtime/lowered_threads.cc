#include "runtime/lowered_threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace ovrt {
namespace {

// One recorded thread. `tid` is 0 for a free slot and -1 while a slot is being filled, so that a
// reader (a signal handler among them) sees a thread id only with its nice value written.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> nice{0};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read by signal handlers");

// Constant-initialised and trivially destructible in effect (atomics of integers): there from
// before the first static initialiser to after the last exit handler.
std::array<Slot, LoweredThread::kCapacity> slots;

std::atomic<bool> lifted{false};

thread_local std::optional<int> inheritedNice;

int Claim(pid_t tid, int nice) {
  for (size_t i = 0; i < slots.size(); ++i) {
    pid_t free = 0;
    if (slots[i].tid.compare_exchange_strong(free, -1, std::memory_order_acquire)) {
      slots[i].nice.store(nice, std::memory_order_relaxed);
      // Sequentially consistent, as the flag of LiftLoweredThreads: either the lifting sees this
      // thread, or the constructor sees the flag and lifts it.
      slots[i].tid.store(tid);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Gives the thread in `s` its recorded value back (see LiftLoweredThreads).
void Lift(const Slot& s) noexcept {
  const pid_t tid = s.tid.load();
  if (tid <= 0) return;
  const int nice = s.nice.load(std::memory_order_relaxed);
  if (sched_getscheduler(tid) == SCHED_IDLE) {
    sched_param none{};
    (void)sched_setscheduler(tid, SCHED_OTHER, &none);  // keeps the thread's nice value
  }
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  // Refused where the process may not raise a thread's priority: the thread keeps its value.
  if (errno == 0 && now > nice) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

}  // namespace

LoweredThread::LoweredThread(pid_t tid, int nice) : slot_(Claim(tid, nice)) {
  // Recorded as the process leaves, after the lifting passed its slot (a thread that a generation
  // starts then, at its parent's lowered nice value): lifted here.
  if (slot_ >= 0 && lifted.load()) {
    const int saved = errno;
    Lift(slots[static_cast<size_t>(slot_)]);
    errno = saved;
  }
}

LoweredThread LoweredThread::Self(int nice) {
  LoweredThread self(static_cast<pid_t>(syscall(SYS_gettid)), nice);
  if (!inheritedNice) {
    inheritedNice = nice;
    self.inherited_ = true;
  }
  return self;
}

std::optional<int> LoweredThread::InheritedNice() { return inheritedNice; }

LoweredThread::LoweredThread(LoweredThread&& other) noexcept : slot_(other.slot_), inherited_(other.inherited_) {
  other.slot_ = -1;
  other.inherited_ = false;
}

LoweredThread::~LoweredThread() {
  if (slot_ >= 0) slots[static_cast<size_t>(slot_)].tid.store(0, std::memory_order_release);
  if (inherited_) inheritedNice.reset();
}

void LiftLoweredThreads() noexcept {
  const int saved = errno;
  lifted.store(true);
  for (const Slot& s : slots) Lift(s);
  errno = saved;
}

bool LoweredThreadsLifted() noexcept { return lifted.load(); }

std::vector<pid_t> LoweredThreadIds() {
  std::vector<pid_t> ids;
  for (const Slot& s : slots) {
    if (const pid_t tid = s.tid.load(std::memory_order_acquire); tid > 0) ids.push_back(tid);
  }
  return ids;
}

}  // namespace ovrt
