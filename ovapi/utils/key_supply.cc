#include "ovapi/utils/key_supply.h"

#include <linux/capability.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "ovapi/utils/crypto_internal.h"
#include "runtime/lowered_threads.h"
#include "runtime/no_destructor.h"
#include "runtime/thread_name.h"

namespace ovapi::utils {

namespace {

// Whether the process may give a thread nice value `nice` back once it has a higher one: Linux
// allows it with CAP_SYS_NICE, or where RLIMIT_NICE allows that value.
bool mayRaiseTo(int nice) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(20 - nice))) {
    return true;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// A background generator's lowering: its record (empty where the thread keeps its priority), and
// whether the process may lift it back, as whatever ends the process then does.
struct Lowering {
  std::optional<ovrt::LoweredThread> record;
  bool liftable = false;
};

// Records the calling thread, then lowers it: its nice value goes up by `niceness`, or by
// `liftable` where the process may take that back (on Linux, nice values are per thread). Lowered
// only once recorded, it is lifted by whatever ends the process, at any moment.
Lowering lowerThisThread(int niceness, int liftable) {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return {};
  const bool mayLift = mayRaiseTo(own);
  if (liftable > 0 && mayLift) niceness = liftable;
  if (niceness <= 0 || own >= 19) return {};
  Lowering lowering{ovrt::LoweredThread::Self(own), mayLift};
  (void)lowering.record->LowerTo(std::min(own + niceness, 19));
  return lowering;
}

// The supplies that last until the process ends, and those of them that have yet to leave at
// exit, newest last; never destroyed (the exit handlers and the supplies' threads reach it).
struct LeavingAtExit {
  std::mutex mu;
  std::deque<KeySupply> kept;         // a deque never moves what it holds
  std::vector<KeySupply*> toLeave;
};

// The process that made the supplies that last until exit (its child processes inherit them).
constinit ovrt::NoDestructor<std::atomic<pid_t>> suppliesProcess(0);

LeavingAtExit& leavingAtExit() {
  static ovrt::NoDestructor<LeavingAtExit> list;
  return *list;
}

}  // namespace

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
}

KeySupply::KeySupply(KeySupplyConfig c)
    : cfg(std::move(c)), process(getpid()), stopped(Fail(ErrKeyGeneration(), "the key supply has stopped")) {
  // Objects with static storage are destroyed at exit in the reverse order of their making, and
  // generators run until this supply's destructor has stopped them, or until the process ends for
  // a supply that lasts until then. So everything that a generation uses is made first or kept:
  // the error values (made above) and OpenSSL, whose state is kept until the process ends. The
  // first initialisation of OpenSSL decides that (ovrt::ssl::KeepStateUntilExit); the clients that
  // use the pairs run gRPC, so when the supply comes first it keeps the state too, whatever the
  // order of the two in the process.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                          OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
}

KeySupply::~KeySupply() {
  {
    std::lock_guard lock(*mu);
    stop.store(true);
    // Out of the idle class, where a generation beside busy threads gets a slice only now and then,
    // seconds apart: each generator sees the stop at its nice value. (One that enters the class
    // after this looks at the stop once there.)
    for (const pid_t tid : threadIds) {
      sched_param none{};
      if (sched_getscheduler(tid) == SCHED_IDLE) (void)sched_setscheduler(tid, SCHED_OTHER, &none);
    }
    for (const auto& w : waiters) {
      w->result = {KeyPairOptions{}, stopped};
      w->served = true;
      w->wake.notify_one();
    }
    waiters.clear();
  }
  work.notify_all();
  urgentWork.notify_all();
  for (std::thread& t : threads) t.join();
  helper.reset();  // after the generators, which may wait on it
  ready.clear();   // destroys the pairs: their private keys are wiped
}

KeySupplyConfig KeySupply::ProcessConfig() {
  KeySupplyConfig c;
  c.Capacity = 10;
  c.Generators = static_cast<int>(std::clamp<size_t>(UsableCores(), 2, 16));
  c.Niceness = 10;
  c.LiftableNiceness = 19;
  c.IdleClass = true;
  c.UrgentGenerators = c.Generators;
  c.RefillDelay = std::chrono::milliseconds(150);
  return c;
}

KeySupply& KeySupply::UntilExit(KeySupplyConfig c) {
  // Never destroyed: its threads may still generate when the process ends.
  LeavingAtExit& list = leavingAtExit();
  KeySupply* supply = nullptr;
  {
    std::lock_guard lock(list.mu);
    supply = &list.kept.emplace_back(std::move(c));
    list.toLeave.push_back(supply);
    suppliesProcess->store(getpid());
  }
  // One handler per supply, registered after everything the supply made first (its errors,
  // OpenSSL), so that it runs before their clean-up; each takes the newest supply not yet left.
  std::atexit(LeaveAtExit);
  return *supply;
}

void KeySupply::LeaveAtExit() {
  // A child process (fork) inherits the supplies but none of their threads: the threads their
  // state names are its parent's, which the child's exit leaves alone. Asked first, with a system
  // call: a child forked from a process with threads may make no other call.
  if (suppliesProcess->load() != getpid()) return;
  KeySupply* newest = nullptr;
  {
    std::lock_guard lock(leavingAtExit().mu);
    if (leavingAtExit().toLeave.empty()) return;
    newest = leavingAtExit().toLeave.back();
    leavingAtExit().toLeave.pop_back();
  }
  if (newest->process == getpid()) newest->leaveAtExit();
}

KeySupply& KeySupply::Process() {
  static KeySupply& supply = UntilExit(ProcessConfig());
  return supply;
}

void KeySupply::leaveAtExit() {
  std::deque<KeyPairOptions> pairs;
  {
    std::lock_guard lock(*mu);
    // The process ends only once each of its threads has had the CPU to end, which a busy machine
    // may not give a thread at nice 10 for long: the generators get back the nice value they
    // started with, where the process may raise a thread's priority. No other thread is touched.
    ovrt::LiftLoweredThreads();
    // Generators see this when they next wait for work or finish a generation (and then end);
    // a generation in progress is not interrupted: the process ends around it.
    leaving = true;
    for (const auto& w : waiters) {
      w->result = {KeyPairOptions{}, stopped};
      w->served = true;
      w->wake.notify_one();
    }
    waiters.clear();
    pairs.swap(ready);
  }
  pairs.clear();  // destroys the pairs: their private keys are wiped
}

void KeySupply::Start() {
  std::lock_guard lock(*mu);
  startLocked();
}

void KeySupply::startLocked() {
  if (started || leaving) return;
  started = true;
  const int background = std::max(cfg.Generators, 1);
  const int all = background + std::max(cfg.UrgentGenerators, 0);
  // Room for every generator's id, so that listing one never throws while its thread runs.
  threadIds.reserve(static_cast<size_t>(all));
  // Every thread of the supply is started here, by the caller, at its priority: a lowered thread
  // starts none, so none is born lowered.
  helper = std::make_unique<HelperThread>();
  for (int i = 0; i < all; ++i) {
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

size_t KeySupply::Ready() const {
  std::lock_guard lock(*mu);
  return ready.size();
}

size_t KeySupply::InProgress() const {
  std::lock_guard lock(*mu);
  return inProgress;
}

size_t KeySupply::Waiting() const {
  std::lock_guard lock(*mu);
  return waiters.size();
}

std::vector<pid_t> KeySupply::GeneratorThreadIds() const {
  std::lock_guard lock(*mu);
  return threadIds;
}

ovrt::Result<KeyPairOptions> KeySupply::generate(const std::atomic<bool>& stopFlag) const {
  try {
    return cfg.Generate ? cfg.Generate(stopFlag) : GenerateEncryptionOptions(&stopFlag);
  } catch (const std::exception& e) {  // allocation failure: a failed generation, not a dead thread
    return {KeyPairOptions{}, Fail(ErrKeyGeneration(), e.what())};
  }
}

ovrt::Result<KeyPairOptions> KeySupply::generateHere(const ovrt::Context& ctx) const {
  if (stop.load()) return {KeyPairOptions{}, stopped};
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const uint64_t id = ctx.OnCancel([cancelled] { cancelled->store(true); });
  ovrt::Result<KeyPairOptions> made = generate(*cancelled);
  ctx.RemoveOnCancel(id);
  if (ovrt::Error err = ctx.Err(); err && made.second) return {KeyPairOptions{}, err};
  return made;
}

ovrt::Result<KeyPairOptions> KeySupply::Take(const ovrt::Context& ctx) {
  if (ovrt::Error err = ctx.Err()) return {KeyPairOptions{}, err};
  // A copy of the mutex's owner: a caller still waiting when the supply is destroyed is served
  // with an error and returns after the destructor.
  const std::shared_ptr<std::mutex> m = mu;
  std::unique_lock lock(*m);
  if (leaving) return {KeyPairOptions{}, stopped};
  startLocked();
  lastTake = Clock::now();
  paused = false;
  if (!ready.empty()) {
    KeyPairOptions pair = std::move(ready.front());
    ready.pop_front();
    work.notify_one();  // a background generator sets the time of the refill
    return {std::move(pair), nullptr};
  }
  if (threads.empty() || stop.load()) {
    lock.unlock();
    return generateHere(ctx);
  }
  return await(lock, ctx);
}

ovrt::Result<KeyPairOptions> KeySupply::await(std::unique_lock<std::mutex>& lock, const ovrt::Context& ctx) {
  auto w = std::make_shared<waiter>();
  waiters.push_back(w);
  work.notify_all();
  urgentWork.notify_one();
  // Once the lock is let go, the destructor may serve this caller and end: from here on, this
  // touches what the caller owns (the waiter, the mutex through an owner of its own, the context),
  // and the supply's state only under the lock and before the caller is served, when the
  // destructor, which serves it, cannot have ended.
  std::shared_ptr<std::mutex> m = mu;
  lock.unlock();
  // Registered without the lock: a context cancelled already runs the callback at once, here.
  const uint64_t id = ctx.OnCancel([m = std::move(m), w] {
    std::lock_guard cancelLock(*m);
    w->cancelled = true;
    w->wake.notify_one();
  });
  lock.lock();
  // A deadline comes with no callback: the wait ends at it.
  const std::optional<ovrt::Context::Clock::time_point> deadline = ctx.Deadline();
  auto ended = [&] { return w->served || w->cancelled || (deadline && ovrt::Context::Clock::now() >= *deadline); };
  if (deadline) {
    w->wake.wait_until(lock, *deadline, ended);
  } else {
    w->wake.wait(lock, ended);
  }
  const bool served = w->served;
  // Still in line unless served (serving happens under the lock): leave it. The generations
  // started for this caller go on, for the callers after it or the supply.
  if (!served) waiters.erase(std::find(waiters.begin(), waiters.end(), w));
  lock.unlock();
  ctx.RemoveOnCancel(id);
  if (served) return std::move(w->result);
  // Asked without the lock: a context that finds its deadline passed cancels itself, which runs
  // the callback above.
  ovrt::Error err = ctx.Err();
  return {KeyPairOptions{}, err ? err : ovrt::ContextDeadlineExceeded()};
}

bool KeySupply::backgroundWorkLocked(Clock::time_point now, Clock::time_point* due) const {
  // Urgent generations are not counted here: they race the background ones for the waiting
  // callers, and what they make beyond that goes to the supply (at most one pair per urgent
  // generator over the capacity), so nothing is thrown away.
  const size_t have = ready.size() + inProgress - urgentInProgress;
  if (have >= cfg.Capacity + waiters.size()) return false;
  // A caller waits: the supply is empty and its own query cannot go on, so every background
  // generator starts at once, on the CPU time the running queries leave.
  if (!waiters.empty()) return true;
  if (paused) return false;
  const Clock::time_point refill = lastTake + cfg.RefillDelay;
  if (now >= refill) return true;
  *due = refill;
  return false;
}

bool KeySupply::awaitWorkLocked(std::unique_lock<std::mutex>& lock, bool urgent) {
  for (;;) {
    if (stop.load() || leaving) return false;
    if (urgent) {
      if (waiters.size() > urgentInProgress) return true;
      urgentWork.wait(lock);
      continue;
    }
    Clock::time_point due = Clock::time_point::max();
    if (backgroundWorkLocked(Clock::now(), &due)) return true;
    if (due == Clock::time_point::max()) {
      work.wait(lock);
    } else {
      work.wait_until(lock, due);
    }
  }
}

void KeySupply::deliverLocked(ovrt::Result<KeyPairOptions> made) {
  if (!waiters.empty()) {
    // A pair or an error, the first in line gets it.
    std::shared_ptr<waiter> first = std::move(waiters.front());
    waiters.pop_front();
    first->result = std::move(made);
    first->served = true;
    first->wake.notify_one();
    return;
  }
  if (made.second) {
    paused = true;  // try again at the next Take, not in a loop
    return;
  }
  ready.push_back(std::move(made.first));
}

void KeySupply::generatorLoop(bool urgent) {
  // A generation's key check runs a step on the supply's helper, not on a thread of its own.
  HelperThread::Use use(helper.get());
  // Only the background generators are lowered; the urgent ones serve callers who wait.
  Lowering lowered = urgent ? Lowering{} : lowerThisThread(cfg.Niceness, cfg.LiftableNiceness);
  // Out of the idle class again after each generation, which the process must be allowed to do.
  const bool idleClass = cfg.IdleClass && lowered.liftable;
  std::unique_lock lock(*mu);
  threadIds.push_back(static_cast<pid_t>(syscall(SYS_gettid)));  // within the room reserved at the start
  while (awaitWorkLocked(lock, urgent)) {
    ++inProgress;
    if (urgent) ++urgentInProgress;
    // A refill falls due for every background generator at once, but its time reached only the
    // one waiting for it: pass it on.
    Clock::time_point due;
    if (!urgent && backgroundWorkLocked(Clock::now(), &due)) work.notify_one();
    lock.unlock();
    // In the idle class for the generation alone: a generator there that held the supply's lock
    // would keep callers waiting for as long as busy threads keep the cores.
    bool idle = idleClass && lowered.record->EnterIdleClass();
    if (idle && stop.load()) {  // the destructor may have taken the generators out before
      lowered.record->LeaveIdleClass();
      idle = false;
    }
    ovrt::Result<KeyPairOptions> made = generate(stop);
    if (idle) lowered.record->LeaveIdleClass();
    // What OpenSSL keeps for this thread (its random generators, its error queue) goes with the
    // generation: a generator sleeps for most of its life, and at exit, which does not end it, a
    // leak check would not find that state, which only the thread's own slots hold.
    OPENSSL_thread_stop();
    lock.lock();
    --inProgress;
    if (urgent) --urgentInProgress;
    if (stop.load() || leaving) {
      lock.unlock();
      made = {};  // wipes a pair finished during shutdown outside the lock
      return;
    }
    deliverLocked(std::move(made));
  }
}

ovrt::Result<KeyPairOptions> CreateEncryptionOptions(const ovrt::Context& ctx) {
  return KeySupply::Process().Take(ctx);
}

}  // namespace ovapi::utils
