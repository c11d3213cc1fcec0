#include "runtime/lowered_threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "runtime/no_destructor.h"

namespace ovrt {
namespace lowered_detail {

// One recorded thread, in one word, so that a reader (a signal handler among them) sees a record
// whole or not at all: the thread's id, the process that recorded it (a forked child inherits the
// record, not the threads) and the nice value it gets back. 0 is a free slot. Linux's ids are below
// 2^22 (PID_MAX_LIMIT), so 24 bits hold each.
struct Record {
  pid_t tid = 0;
  pid_t owner = 0;
  int nice = 0;

  static constexpr uint64_t kIdMask = (uint64_t{1} << 24) - 1;
  static constexpr int kNiceBias = 64;

  uint64_t Pack() const {
    return (static_cast<uint64_t>(tid) & kIdMask) | ((static_cast<uint64_t>(owner) & kIdMask) << 24) |
           (static_cast<uint64_t>(nice + kNiceBias) << 48);
  }
  static Record Unpack(uint64_t word) {
    return {static_cast<pid_t>(word & kIdMask), static_cast<pid_t>((word >> 24) & kIdMask),
            static_cast<int>((word >> 48) & 0xff) - kNiceBias};
  }
};

struct Slot {
  std::atomic<uint64_t> word{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "read by signal handlers");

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
using lowered_detail::Record;
using lowered_detail::Slot;

// Made at compile time and never destroyed: there from before the first static initialiser to
// after the last exit handler.
constinit NoDestructor<Block> first;
constinit NoDestructor<std::atomic<bool>> lifted(false);

template <class F>
void ForEachSlot(F&& f) {
  for (Block* b = first.get(); b != nullptr; b = b->next.load(std::memory_order_acquire)) {
    for (Slot& s : b->slots) f(s);
  }
}

Slot* Claim(const Record& r) {
  if (r.tid <= 0 || static_cast<uint64_t>(r.tid) > Record::kIdMask || r.nice < -20 || r.nice > 19) return nullptr;
  const uint64_t word = r.Pack();
  for (Block* b = first.get();;) {
    for (Slot& s : b->slots) {
      uint64_t free = 0;
      // Sequentially consistent, as the flag of LiftLoweredThreads: either the lifting sees this
      // record, or the constructor sees the flag and lifts the thread.
      if (s.word.compare_exchange_strong(free, word)) return &s;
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

// Gives the recorded thread its value back, where this process recorded it. Refused where the
// process may not raise a thread's priority: the thread keeps its value.
void Lift(uint64_t word, pid_t self) noexcept {
  if (word == 0) return;
  const Record r = Record::Unpack(word);
  if (r.owner != self) return;
  // Out of the idle class as well (where the process may lift its nice value, it may do this).
  if (sched_getscheduler(r.tid) == SCHED_IDLE) {
    sched_param none{};
    (void)sched_setscheduler(r.tid, SCHED_OTHER, &none);  // keeps the thread's nice value
  }
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(r.tid));
  if (errno == 0 && now > r.nice) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(r.tid), r.nice);
}

// Lifts the thread of `slot` where the lifting has run.
void LiftIfLeaving(const Slot* slot) noexcept {
  if (slot == nullptr || !lifted->load()) return;
  const int saved = errno;
  Lift(slot->word.load(), getpid());
  errno = saved;
}

}  // namespace

LoweredThread::LoweredThread(pid_t tid, int nice) : slot_(Claim({tid, getpid(), nice})) { LiftIfLeaving(slot_); }

LoweredThread LoweredThread::Self(int nice) { return LoweredThread(static_cast<pid_t>(syscall(SYS_gettid)), nice); }

template <class Change>
bool LoweredThread::Lower(Change change) noexcept {
  if (slot_ == nullptr) return false;
  const int saved = errno;
  const Record r = Record::Unpack(slot_->word.load(std::memory_order_relaxed));
  // The process is leaving: not lowered at all (a thread lowered then may not get the CPU again
  // for a while, to lift itself, before the process ends).
  if (lifted->load()) {
    errno = saved;
    return false;
  }
  bool lowered = change(r.tid);
  // Ordered after the lowering, as the lifting's flag is before its pass: either the pass sees the
  // thread lowered (and lifts it), or this sees the flag.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (lifted->load()) {
    LiftIfLeaving(slot_);
    lowered = false;
  }
  errno = saved;
  return lowered;
}

bool LoweredThread::LowerTo(int nice) noexcept {
  return Lower([nice](pid_t tid) { return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0; });
}

bool LoweredThread::EnterIdleClass() noexcept {
  return Lower([](pid_t tid) {
    sched_param none{};
    return sched_setscheduler(tid, SCHED_IDLE, &none) == 0;
  });
}

void LoweredThread::LeaveIdleClass() noexcept {
  if (slot_ == nullptr) return;
  const int saved = errno;
  sched_param none{};
  (void)sched_setscheduler(Record::Unpack(slot_->word.load(std::memory_order_relaxed)).tid, SCHED_OTHER, &none);
  errno = saved;
}

LoweredThread::LoweredThread(LoweredThread&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }

LoweredThread::~LoweredThread() {
  if (slot_ != nullptr) slot_->word.store(0, std::memory_order_release);
}

void LiftLoweredThreads() noexcept {
  const int saved = errno;
  lifted->store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const pid_t self = getpid();
  ForEachSlot([self](const Slot& s) { Lift(s.word.load(), self); });
  errno = saved;
}

bool LoweredThreadsLifted() noexcept { return lifted->load(); }

std::vector<pid_t> LoweredThreadIds() {
  const pid_t self = getpid();
  std::vector<pid_t> ids;
  ForEachSlot([&](const Slot& s) {
    const uint64_t word = s.word.load(std::memory_order_acquire);
    if (word == 0) return;
    const Record r = Record::Unpack(word);
    if (r.owner == self) ids.push_back(r.tid);
  });
  return ids;
}

}  // namespace ovrt
