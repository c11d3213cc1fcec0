#include "ovapi/utils/key_supply.h"

#include <openssl/crypto.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "runtime/thread_name.h"

namespace ovapi::utils {

namespace {

// Lowers the calling thread's scheduling priority (on Linux, nice values are per thread).
void lowerThreadPriority(int niceness) {
  if (niceness <= 0) return;
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)setpriority(PRIO_PROCESS, tid, std::min(current + niceness, 19));
}

}  // namespace

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
}

KeySupply::KeySupply(KeySupplyConfig c) : cfg(std::move(c)) {
  // Objects with static storage are destroyed at exit in the reverse order of their making, and
  // generators still run until this supply's destructor has stopped them. So everything that a
  // generation uses is made first: OpenSSL (which registers its clean-up at exit when it is first
  // initialised) and the error value that a stopped generation gives.
  // (OpenSSL returns at once, registering nothing, when every option asked for is already done;
  // then its registration was earlier still, which is as good.)
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
  (void)ErrKeyGeneration();
}

KeySupply::~KeySupply() {
  {
    std::lock_guard lock(mu);
    stop.store(true);
    for (waiter* w : waiters) {
      w->result = {KeyPairOptions{}, ovrt::Wrapf(ErrKeyGeneration(), "%s: the key supply has stopped",
                                                 ErrKeyGeneration()->Message().c_str())};
      w->served = true;
    }
    waiters.clear();
  }
  work.notify_all();
  urgentWork.notify_all();
  served.notify_all();
  for (std::thread& t : threads) t.join();
  ready.clear();  // destroys the pairs: their private keys are wiped
}

KeySupplyConfig KeySupply::ProcessConfig() {
  KeySupplyConfig c;
  c.Capacity = 10;
  c.Generators = static_cast<int>(std::clamp<size_t>(UsableCores(), 2, 16));
  c.Niceness = 10;
  c.UrgentGenerators = c.Generators;
  return c;
}

KeySupply& KeySupply::Process() {
  static KeySupply supply(ProcessConfig());
  return supply;
}

void KeySupply::Start() {
  std::lock_guard lock(mu);
  startLocked();
}

void KeySupply::startLocked() {
  if (started) return;
  started = true;
  const int background = std::max(cfg.Generators, 1);
  for (int i = 0; i < background + std::max(cfg.UrgentGenerators, 0); ++i) {
    try {
      threads.emplace_back([this, urgent = i >= background] {
        ovrt::NameThisThread("ov-keygen");
        generatorLoop(urgent);
      });
    } catch (const std::system_error&) {
      break;  // fewer generators; with none, Take generates on the caller's thread
    }
  }
  work.notify_all();
}

bool KeySupply::needMoreLocked(bool urgent) const {
  if (paused) return false;
  if (urgent) return waiters.size() > urgentInProgress;
  // Urgent generations are not counted here: they race the background ones for the waiting
  // callers, and what they make beyond that goes to the supply (at most one pair per urgent
  // generator over the capacity), so nothing is thrown away.
  return ready.size() + inProgress - urgentInProgress < cfg.Capacity + waiters.size();
}

size_t KeySupply::Ready() const {
  std::lock_guard lock(mu);
  return ready.size();
}

size_t KeySupply::Waiting() const {
  std::lock_guard lock(mu);
  return waiters.size();
}

ovrt::Result<KeyPairOptions> KeySupply::Take() {
  std::unique_lock lock(mu);
  startLocked();
  if (!ready.empty()) {
    KeyPairOptions pair = std::move(ready.front());
    ready.pop_front();
    lock.unlock();
    work.notify_one();  // one background generator makes it again
    return {std::move(pair), nullptr};
  }
  if (threads.empty() || stop.load()) {
    lock.unlock();
    return cfg.Generate ? cfg.Generate(stop) : GenerateEncryptionOptions(&stop);
  }
  waiter w;
  waiters.push_back(&w);
  paused = false;
  work.notify_all();
  urgentWork.notify_all();
  served.wait(lock, [&] { return w.served; });
  return std::move(w.result);
}

void KeySupply::generatorLoop(bool urgent) {
  if (!urgent) lowerThreadPriority(cfg.Niceness);
  std::unique_lock lock(mu);
  for (;;) {
    (urgent ? urgentWork : work).wait(lock, [&] { return stop.load() || needMoreLocked(urgent); });
    if (stop.load()) return;
    ++inProgress;
    if (urgent) ++urgentInProgress;
    lock.unlock();
    ovrt::Result<KeyPairOptions> made = cfg.Generate ? cfg.Generate(stop) : GenerateEncryptionOptions(&stop);
    lock.lock();
    --inProgress;
    if (urgent) --urgentInProgress;
    if (stop.load()) {
      lock.unlock();
      made = {};  // wipes a pair finished during shutdown outside the lock
      return;
    }
    if (made.second) paused = true;  // try again at the next Take, not in a loop
    if (!waiters.empty()) {
      waiter* first = waiters.front();
      waiters.pop_front();
      first->result = std::move(made);
      first->served = true;
      served.notify_all();
      continue;
    }
    if (made.second) continue;
    ready.push_back(std::move(made.first));
  }
}

ovrt::Result<KeyPairOptions> CreateEncryptionOptions() { return KeySupply::Process().Take(); }

}  // namespace ovapi::utils
