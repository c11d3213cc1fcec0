#include "runtime/lowered_threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <new>

namespace ovrt {
namespace lowered_detail {

// One recorded thread. `tid` is 0 for a free slot, -1 while a slot is being filled (so that a
// reader, a signal handler among them, sees a thread id only with its nice value and the process
// that recorded it written) and kStarting for a thread that `starter` is about to start.
// `owner` tells a forked child the records it inherited from its parent.
inline constexpr pid_t kFilling = -1;
inline constexpr pid_t kStarting = -2;

struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> nice{0};
  std::atomic<pid_t> owner{0};
  std::atomic<pid_t> starter{0};
  std::atomic<pid_t> lowering{0};  // the thread lowering the recorded one (LowerTo), while it does
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read by signal handlers");

// The record is a list of blocks of slots: the first is static, further ones are added (and kept
// until the process ends) when every slot is taken. Readers follow `next` with lock-free loads.
struct Block {
  std::array<Slot, 64> slots;
  std::atomic<Block*> next{nullptr};
};
static_assert(std::atomic<Block*>::is_always_lock_free, "read by signal handlers");

}  // namespace lowered_detail

namespace {

using lowered_detail::Block;
using lowered_detail::kFilling;
using lowered_detail::kStarting;
using lowered_detail::Slot;

// Constant-initialised and trivially destructible in effect (atomics of integers and pointers):
// there from before the first static initialiser to after the last exit handler.
constinit Block first;

constinit std::atomic<bool> lifted{false};

pid_t ThisTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

template <class F>
void ForEachSlot(F&& f) {
  for (Block* b = &first; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
    for (Slot& s : b->slots) f(s);
  }
}

// `tid` is a thread's id, or kStarting for a thread the calling thread is about to start.
Slot* Claim(pid_t tid, int nice) {
  if (tid <= 0 && tid != kStarting) return nullptr;
  const pid_t self = getpid();
  for (Block* b = &first;;) {
    for (Slot& s : b->slots) {
      pid_t free = 0;
      if (s.tid.compare_exchange_strong(free, kFilling, std::memory_order_acquire)) {
        s.nice.store(nice, std::memory_order_relaxed);
        s.owner.store(self, std::memory_order_relaxed);
        s.starter.store(tid == kStarting ? ThisTid() : 0, std::memory_order_relaxed);
        // Sequentially consistent, as the flag of LiftLoweredThreads: either the lifting sees this
        // thread, or the constructor sees the flag and lifts it.
        s.tid.store(tid);
        return &s;
      }
    }
    Block* next = b->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      auto* grown = new (std::nothrow) Block();
      if (grown == nullptr) return nullptr;
      // Another thread may have added a block meanwhile: that one is used, this one dropped.
      if (b->next.compare_exchange_strong(next, grown, std::memory_order_acq_rel)) {
        next = grown;
      } else {
        delete grown;
      }
    }
    b = next;
  }
}

// Gives the thread in `s` its recorded value back (see LiftLoweredThreads), when this process
// recorded it.
void Lift(const Slot& s, pid_t self) noexcept {
  const pid_t tid = s.tid.load();
  if (tid <= 0 || s.owner.load(std::memory_order_relaxed) != self) return;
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

LoweredThread::LoweredThread(pid_t tid, int nice) : slot_(tid > 0 ? Claim(tid, nice) : nullptr) {
  // Recorded as the process leaves, after the lifting passed its slot (a thread that a generation
  // starts then, at its parent's lowered nice value): lifted here.
  AfterLowering();
}

LoweredThread LoweredThread::Self(int nice) { return LoweredThread(ThisTid(), nice); }

LoweredThread LoweredThread::Starting(int nice) { return LoweredThread(Claim(kStarting, nice)); }

void LoweredThread::Started(pthread_t thread) noexcept {
  if (slot_ == nullptr || slot_->tid.load(std::memory_order_relaxed) != kStarting) return;
  const pid_t tid = KernelThreadId(thread);
  if (tid <= 0) {
    slot_->tid.store(0, std::memory_order_release);
    slot_ = nullptr;
    return;
  }
  // Sequentially consistent, as in Claim: a lifting either waits for this and lifts the thread,
  // or has already set the flag, and the thread is lifted here.
  slot_->tid.store(tid);
  AfterLowering();
}

bool LoweredThread::LowerTo(int nice) noexcept {
  const int saved = errno;
  if (slot_ == nullptr) return false;
  const pid_t tid = slot_->tid.load(std::memory_order_relaxed);
  if (tid <= 0) return false;
  // Sequentially consistent with the flag and the lifting's look at the mark: either the lifting
  // sees the mark (and waits for its end), or this sees the flag (and lowers nothing, or lifts).
  slot_->lowering.store(ThisTid());
  bool lowered = false;
  if (!lifted.load()) lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
  if (lifted.load()) {
    Lift(*slot_, getpid());
    lowered = false;
  }
  slot_->lowering.store(0);
  errno = saved;
  return lowered;
}

void LoweredThread::AfterLowering() noexcept {
  if (slot_ != nullptr && lifted.load()) {
    const int saved = errno;
    Lift(*slot_, getpid());
    errno = saved;
  }
}

std::optional<int> LoweredThread::InheritedNice() {
  const pid_t tid = ThisTid(), self = getpid();
  std::optional<int> nice;
  ForEachSlot([&](const Slot& s) {
    if (!nice && s.tid.load(std::memory_order_acquire) == tid && s.owner.load(std::memory_order_relaxed) == self) {
      nice = s.nice.load(std::memory_order_relaxed);
    }
  });
  return nice;
}

LoweredThread::LoweredThread(LoweredThread&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }

LoweredThread::~LoweredThread() {
  if (slot_ != nullptr) slot_->tid.store(0, std::memory_order_release);
}

pid_t KernelThreadId(pthread_t thread) noexcept {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  // The kernel's CPU-time clock of a thread is its id, bit-inverted, above three bits that say
  // which clock of the thread it is (linux/posix-timers.h: CPUCLOCK_PID, CPUCLOCK_PERTHREAD_MASK).
  constexpr clockid_t kPerThread = 4;
  if ((clock & kPerThread) == 0) return 0;
  return static_cast<pid_t>(~(clock >> 3));
}

void LiftLoweredThreads() noexcept {
  const int saved = errno;
  lifted.store(true);
  const pid_t self = getpid();
  ForEachSlot([self](const Slot& s) { Lift(s, self); });
  // Threads being started by recorded threads, which were lifted above and so get on with it: each
  // is waited for until it has a name (or its record is given up), within one bound for all. A
  // thread that this very thread is starting (in a signal's handler) cannot get one meanwhile.
  const pid_t me = ThisTid();
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += (LoweredThread::kStartingWaitMs % 1000) * 1000000L;
  deadline.tv_sec += LoweredThread::kStartingWaitMs / 1000 + deadline.tv_nsec / 1000000000L;
  deadline.tv_nsec %= 1000000000L;
  // Waits 0.1 ms at a time while `busy` holds, up to the deadline; false past it.
  auto await = [&](auto busy) {
    while (busy()) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
        return false;
      }
      const timespec pause{0, 100000};
      nanosleep(&pause, nullptr);
    }
    return true;
  };
  ForEachSlot([&](const Slot& s) {
    if (s.owner.load(std::memory_order_relaxed) != self) return;
    if (await([&] { return s.tid.load() == kStarting && s.starter.load(std::memory_order_relaxed) != me; })) {
      Lift(s, self);
    }
  });
  // Threads being lowered as this ran: lifted above (so that the thread lowering them, lowered
  // itself, gets on with it), they are lifted again once the lowering is over.
  ForEachSlot([&](const Slot& s) {
    if (s.owner.load(std::memory_order_relaxed) != self) return;
    const pid_t by = s.lowering.load();
    if (by == 0 || by == me) return;
    if (await([&] { return s.lowering.load() != 0; })) Lift(s, self);
  });
  errno = saved;
}

bool LoweredThreadsLifted() noexcept { return lifted.load(); }

std::vector<pid_t> LoweredThreadIds() {
  const pid_t self = getpid();
  std::vector<pid_t> ids;
  ForEachSlot([&](const Slot& s) {
    const pid_t tid = s.tid.load(std::memory_order_acquire);
    if (tid > 0 && s.owner.load(std::memory_order_relaxed) == self) ids.push_back(tid);
  });
  return ids;
}

}  // namespace ovrt
