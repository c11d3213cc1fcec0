#include "ovapi/utils/key_supply.h"

#include <linux/capability.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <semaphore>
#include <system_error>
#include <utility>

#include "ovapi/utils/crypto_internal.h"
#include "runtime/lowered_threads.h"
#include "runtime/thread_name.h"

namespace ovapi::utils {

namespace {

// Whether the process may move a thread of nice value `nice` from the idle class back to the
// normal one: Linux allows it with CAP_SYS_NICE, or when RLIMIT_NICE would allow that nice value.
bool mayLeaveIdleClass(int nice) {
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

// What lowering a generator thread gave: whether its generations may run in the idle class, and
// the record that has the thread lifted again when the process leaves.
struct Lowered {
  bool idle = false;
  std::optional<ovrt::LoweredThread> record;
};

// Lowers the calling thread's nice value by `niceness` (on Linux, nice values and scheduling
// classes are per thread), and tells whether its generations may also run in the idle class, whose
// threads get only CPU time that no thread of the normal class wants: a thread of the idle class
// may wait for many seconds on a busy machine before it runs again, also to see that the supply
// stops; so a generation goes there only where the supply's destructor may lift it back out (see
// there), and the nice value is what lowers it elsewhere. Threads this one starts inherit the nice
// value, and the thread is recorded to get its own back when the process leaves, as are the threads
// its generations run on (ovrt::LoweredThread).
Lowered lowerThreadPriority(int niceness, bool idle) {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return {};
  Lowered lowered;
  // Recorded before it is lowered, so that a lifting at any moment finds it lowered only once
  // recorded; lowered after a lifting that has passed it, it is lifted again at once.
  lowered.record.emplace(ovrt::LoweredThread::Self(own));
  int nice = own;
  if (niceness > 0 && lowered.record->LowerTo(std::min(own + niceness, 19))) nice = std::min(own + niceness, 19);
  lowered.idle = idle && mayLeaveIdleClass(nice);
  return lowered;
}

// Moves thread `t` into the idle class or back to the normal one, keeping its nice value.
void setIdleClass(pthread_t t, bool idle) {
  sched_param none{};
  (void)pthread_setschedparam(t, idle ? SCHED_IDLE : SCHED_OTHER, &none);
}

// The supplies that last until the process ends, and those of them that have yet to leave at
// exit, newest last; never destroyed (the exit handlers and the supplies' threads reach it).
struct LeavingAtExit {
  std::mutex mu;
  std::deque<KeySupply> kept;         // a deque never moves what it holds
  std::vector<KeySupply*> toLeave;
};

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
    // Every generation of the idle class back to the normal one (keeping its nice value) before
    // it can see the stop, so that a busy machine does not keep the process waiting here, at its
    // exit too, for the generation to give up. No generation enters the class after the stop.
    for (pthread_t worker : idleWorkers) setIdleClass(worker, false);
    stop.store(true);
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
  ready.clear();  // destroys the pairs: their private keys are wiped
}

KeySupplyConfig KeySupply::ProcessConfig() {
  KeySupplyConfig c;
  c.Capacity = 10;
  c.Generators = static_cast<int>(std::clamp<size_t>(UsableCores(), 2, 16));
  c.Niceness = 10;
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
  }
  // One handler per supply, registered after everything the supply made first (its errors,
  // OpenSSL), so that it runs before their clean-up; each takes the newest supply not yet left.
  std::atexit([] {
    KeySupply* newest = nullptr;
    {
      std::lock_guard lock(leavingAtExit().mu);
      newest = leavingAtExit().toLeave.back();
      leavingAtExit().toLeave.pop_back();
    }
    // A child process (fork) inherits the supply but none of its threads: the threads its state
    // names are its parent's, which the child's exit leaves alone.
    if (newest->process == getpid()) newest->leaveAtExit();
  });
  return *supply;
}

KeySupply& KeySupply::Process() {
  static KeySupply& supply = UntilExit(ProcessConfig());
  return supply;
}

void KeySupply::leaveAtExit() {
  std::deque<KeyPairOptions> pairs;
  {
    std::lock_guard lock(*mu);
    // The process ends only once each of its threads has had the CPU to end: a thread of the idle
    // class may not get it for seconds on a busy machine, nor one at nice 10 for long. So every
    // generation of the class goes back to the normal one, none enters it after this, and the
    // generators and the threads their generations run on get back the nice value they started
    // with, where the process may raise a thread's priority. No other thread is touched.
    for (pthread_t worker : idleWorkers) setIdleClass(worker, false);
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
  const int background = std::max(cfg.Generators, 1);
  // Room for every background generator's idle generation and for every generator's id, so that
  // listing one never throws while its thread runs.
  idleWorkers.reserve(static_cast<size_t>(background));
  threadIds.reserve(static_cast<size_t>(background + std::max(cfg.UrgentGenerators, 0)));
  started = true;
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

size_t KeySupply::Ready() const {
  std::lock_guard lock(*mu);
  return ready.size();
}

size_t KeySupply::Waiting() const {
  std::lock_guard lock(*mu);
  return waiters.size();
}

std::vector<pid_t> KeySupply::GeneratorThreadIds() const {
  std::lock_guard lock(*mu);
  return threadIds;
}

std::vector<pid_t> KeySupply::IdleWorkerThreadIds() const {
  std::lock_guard lock(*mu);
  std::vector<pid_t> ids;
  for (pthread_t worker : idleWorkers) ids.push_back(ovrt::KernelThreadId(worker));
  return ids;
}

ovrt::Result<KeyPairOptions> KeySupply::generate(const std::atomic<bool>& stopFlag) const {
  try {
    return cfg.Generate ? cfg.Generate(stopFlag) : GenerateEncryptionOptions(&stopFlag);
  } catch (const std::exception& e) {  // allocation failure: a failed generation, not a dead thread
    return {KeyPairOptions{}, Fail(ErrKeyGeneration(), e.what())};
  }
}

ovrt::Result<KeyPairOptions> KeySupply::generateIdle() {
  // No thread moves itself into the idle class: one that did could be left there by a busy
  // machine before it saw the stop, whenever the destructor lifted it. The generation runs on a
  // thread of its own, which this (normal) thread moves into the class under the supply's lock,
  // and which leaves it by itself before this thread waits for its end.
  ovrt::Result<KeyPairOptions> made;
  std::binary_semaphore go{0}, done{0};
  std::thread worker;
  // The worker gets back the nice value its generator started with when the process leaves, as
  // the generator does. It starts at the generator's lowered nice value, so this thread records it
  // before it starts it and names it as soon as it exists, before it may have run (a lifting
  // between its start and a record of its own would miss it), and before it enters the class.
  std::optional<ovrt::LoweredThread> record;
  if (const std::optional<int> own = ovrt::LoweredThread::InheritedNice()) {
    record.emplace(ovrt::LoweredThread::Starting(*own));
  }
  try {
    worker = std::thread([&] {
      go.acquire();
      made = generate(stop);
      setIdleClass(pthread_self(), false);
      done.release();
    });
  } catch (const std::exception&) {
    return generate(stop);  // no thread to be had: this one generates, at its nice value
  }
  if (record) record->Started(worker.native_handle());
  {
    std::lock_guard lock(*mu);
    // Against the destructor and the exit, which lift the workers listed here and then set `stop`
    // or `leaving`: after either no worker enters the class. A signal that ends the process lifts
    // the recorded threads without the lock (ovrt::LiftLoweredThreads): a worker that entered the
    // class as it did so leaves it again here.
    if (!stop.load() && !leaving) {
      setIdleClass(worker.native_handle(), true);
      idleWorkers.push_back(worker.native_handle());  // within the room reserved at the start
      if (ovrt::LoweredThreadsLifted()) setIdleClass(worker.native_handle(), false);
    }
  }
  go.release();
  done.acquire();
  {
    // Off the list before the thread is joined: the destructor lifts only threads not joined yet.
    std::lock_guard lock(*mu);
    std::erase(idleWorkers, worker.native_handle());
  }
  worker.join();
  record.reset();  // the thread has ended
  return made;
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
  // Only a background generation runs in the idle class (see generateIdle), never a thread that
  // waits for the supply's lock or holds it: a query's Take waits for that lock, and a thread of
  // the idle class that a busy machine left holding it would keep the query waiting as long.
  const Lowered lowered = urgent ? Lowered{} : lowerThreadPriority(cfg.Niceness, cfg.IdleClass);
  const bool idle = lowered.idle;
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
    ovrt::Result<KeyPairOptions> made = idle ? generateIdle() : generate(stop);
    // What OpenSSL keeps for this thread (its random generators, its error queue) goes with the
    // generation, as it does with the thread of an idle-class generation: a generator sleeps for
    // most of its life, and at exit, which does not end it, a leak check would not find that
    // state, which only the thread's own slots hold.
    if (!idle) OPENSSL_thread_stop();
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
