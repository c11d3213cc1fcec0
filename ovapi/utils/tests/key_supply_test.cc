#include "ovapi/utils/key_supply.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovapi/utils/crypto_internal.h"
#include "ovapi/utils/tests/on_one_core.h"
#include "runtime/lowered_threads.h"
#include "runtime/no_destructor.h"
#include "runtime/tests/thread_priority.h"
#include "testing/child_wait.h"

namespace ovapi::utils {
namespace {

using namespace std::chrono_literals;
using ovrt_testing::LoweredNice;
using ovrt_testing::MayRaisePriority;
using ovrt_testing::NiceOf;
using ovrt_testing::ThisTid;

// A generator whose pairs are numbered in the order their generations start and that finish only
// when the test releases them, so that the order in which generations end is the test's choice.
// Each pair carries its number as its "public key" and a real DecryptionOptions (whose private
// key text is a marker), watched through a weak pointer.
class GatedGenerator {
 public:
  ovrt::Result<KeyPairOptions> operator()(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu);
    const int id = ++started;
    niceness[id] = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    policy[id] = sched_getscheduler(0);
    startedAt[id] = std::chrono::steady_clock::now();
    changed.notify_all();
    // The supply's stop flag comes with no notification of ours: look at it now and then.
    while (released.count(id) == 0 && !stop.load()) changed.wait_for(lock, 2ms);
    if (stop.load() && released.count(id) == 0) {
      ++abandoned;
      changed.notify_all();
      return {KeyPairOptions{}, ErrKeyGeneration()};
    }
    if (failing.count(id) != 0) return {KeyPairOptions{}, ovapi::utils::Fail(ErrKeyGeneration(), "generation " + std::to_string(id))};
    KeyPairOptions p;
    p.EncOpts.JwkKey = std::to_string(id);
    p.DecOpts = DecryptionOptions::New("secret-" + std::to_string(id), "RSA-OAEP-256", "A256GCM", "DEF");
    made.push_back(p.DecOpts);
    return {std::move(p), nullptr};
  }
  void Release(int id) {
    std::lock_guard lock(mu);
    released.insert(id);
    changed.notify_all();
  }
  // Ends generation `id` with an error.
  void Fail(int id) {
    std::lock_guard lock(mu);
    failing.insert(id);
    released.insert(id);
    changed.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu);
    for (int i = 1; i <= 1000; ++i) released.insert(i);
    changed.notify_all();
  }
  // Waits until `n` generations have started (a busy machine may keep them from it for long: the
  // bound only turns a hang into a failure before the case's time limit).
  void AwaitStarted(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 240s, [&] { return started >= n; })) << "started " << started;
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }

  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int abandoned = 0;
  std::set<int> released;
  std::set<int> failing;
  std::map<int, int> niceness;
  std::map<int, int> policy;  // scheduling class
  std::map<int, std::chrono::steady_clock::time_point> startedAt;
  std::vector<std::weak_ptr<const DecryptionOptions>> made;
};

KeySupplyConfig Config(std::shared_ptr<GatedGenerator> g, size_t capacity, int generators) {
  KeySupplyConfig c;
  c.Capacity = capacity;
  c.Generators = generators;
  c.Niceness = 5;
  c.Generate = [g](const std::atomic<bool>& stop) { return (*g)(stop); };
  return c;
}

// Waits until `cond` holds (bounded only to fail before the case's time limit).
template <class F>
bool Eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(KeySupply, WaitingCallersGetTheFirstFinishedPairsInArrivalOrderAndNothingIsDiscarded) {
  auto g = std::make_shared<GatedGenerator>();
  KeySupply supply(Config(g, /*capacity=*/3, /*generators=*/3));
  supply.Start();
  g->AwaitStarted(3);  // pairs 1, 2, 3 in progress, none ready

  ovrt::Result<KeyPairOptions> first, second;
  std::thread a([&] { first = supply.Take(); });
  ASSERT_TRUE(Eventually([&] { return supply.Waiting() == 1; }));
  std::thread b([&] { second = supply.Take(); });
  ASSERT_TRUE(Eventually([&] { return supply.Waiting() == 2; }));

  g->Release(2);  // the first to finish goes to the first caller ...
  a.join();
  ASSERT_EQ(first.second, nullptr);
  EXPECT_EQ(first.first.EncOpts.JwkKey, "2");
  EXPECT_EQ(supply.Waiting(), 1u);
  g->Release(3);  // ... the next to the second ...
  b.join();
  ASSERT_EQ(second.second, nullptr);
  EXPECT_EQ(second.first.EncOpts.JwkKey, "3");
  g->Release(1);  // ... and the one still running goes to the supply, not away
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 1; }));
  auto [third, err] = supply.Take();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(third.EncOpts.JwkKey, "1");
  // A generator runs at a lower priority than the thread that started it.
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  EXPECT_EQ(g->niceness.at(1), std::min(own + 5, 19));
}

TEST(KeySupply, AWaitingCallerAlsoGetsAGenerationAtNormalPriorityAndTheOtherPairIsKept) {
  auto g = std::make_shared<GatedGenerator>();
  KeySupplyConfig c = Config(g, /*capacity=*/0, /*generators=*/1);
  c.UrgentGenerators = 1;
  c.IdleClass = true;
  KeySupply supply(std::move(c));
  ovrt::Result<KeyPairOptions> got;
  std::thread caller([&] { got = supply.Take(); });
  g->AwaitStarted(2);  // one low-priority and one urgent generation for the one caller
  g->Release(2);
  caller.join();
  ASSERT_EQ(got.second, nullptr);
  EXPECT_EQ(got.first.EncOpts.JwkKey, "2");
  g->Release(1);
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 1; }));
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  std::lock_guard lock(g->mu);
  EXPECT_EQ(std::set<int>({g->niceness.at(1), g->niceness.at(2)}), std::set<int>({own, std::min(own + 5, 19)}));
  // The background generation runs in the idle class (where the process may lift it back out,
  // as root may), the urgent one in the caller's; elsewhere both in the caller's.
  if (MayRaisePriority() && own < 19) {
    EXPECT_EQ(std::set<int>({g->policy.at(1), g->policy.at(2)}), std::set<int>({sched_getscheduler(0), SCHED_IDLE}));
  } else {
    EXPECT_EQ(std::set<int>({g->policy.at(1), g->policy.at(2)}), std::set<int>({sched_getscheduler(0)}));
  }
}

// Each generation runs from its start at its generator's lowered nice value, in the normal class,
// and the generator waits for work there too: seen by the generation itself as it starts, and on
// the generator thread between generations.
TEST(KeySupply, ABackgroundGeneratorRunsEachGenerationFromItsStartAtItsLoweredNiceValue) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  const int own = NiceOf(ThisTid());
  auto g = std::make_shared<GatedGenerator>();
  KeySupply supply(Config(g, /*capacity=*/2, /*generators=*/1));
  supply.Start();
  g->Release(1);
  g->AwaitStarted(2);
  {
    std::lock_guard lock(g->mu);
    for (int id : {1, 2}) {
      EXPECT_EQ(g->niceness.at(id), LoweredNice(own, 5)) << "generation " << id;
      EXPECT_EQ(g->policy.at(id), SCHED_OTHER) << "generation " << id;
    }
  }
  g->Release(2);
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 2; }));
  const std::vector<pid_t> generators = supply.GeneratorThreadIds();
  ASSERT_EQ(generators.size(), 1u);
  EXPECT_EQ(sched_getscheduler(generators[0]), SCHED_OTHER);
  EXPECT_EQ(NiceOf(generators[0]), LoweredNice(own, 5));
}

// With IdleClass, where the process may take a thread out of the idle class again, each background
// generation runs in it from its start, and the generator waits for work and delivers its pair
// outside it (a generator there that held the supply's lock would keep callers waiting behind busy
// threads); elsewhere the class is not used.
TEST(KeySupply, WithTheIdleClassEachBackgroundGenerationRunsInItFromItsStartAndOnlyThere) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  const int during = MayRaisePriority() ? SCHED_IDLE : SCHED_OTHER;
  auto g = std::make_shared<GatedGenerator>();
  KeySupplyConfig c = Config(g, /*capacity=*/2, /*generators=*/1);
  c.IdleClass = true;
  KeySupply supply(std::move(c));
  supply.Start();
  g->Release(1);
  g->AwaitStarted(2);
  {
    std::lock_guard lock(g->mu);
    for (int id : {1, 2}) EXPECT_EQ(g->policy.at(id), during) << "generation " << id;
  }
  g->Release(2);
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 2; }));
  const std::vector<pid_t> generators = supply.GeneratorThreadIds();
  ASSERT_EQ(generators.size(), 1u);
  EXPECT_EQ(sched_getscheduler(generators[0]), SCHED_OTHER);
}

// The scheduling class of each of the supply's generator threads. Only the supply's own: other
// supplies of the process (the process's own, once a test has used it) have threads of the same
// name, some of them generating in the idle class.
std::vector<int> PoliciesOfGenerators(const KeySupply& supply) {
  std::vector<int> policies;
  for (pid_t tid : supply.GeneratorThreadIds()) policies.push_back(sched_getscheduler(tid));
  return policies;
}

// The generator is moved into the idle class for its generation: seen from here, without its
// running, as a busy machine may not let a thread of the class run for long; and it is moved out
// again by the case, so that the generation ends however busy the machine is.
TEST(KeySupply, ABackgroundGeneratorIsInTheIdleClassOnlyWhileItGenerates) {
  if (!MayRaisePriority()) GTEST_SKIP() << "the process may not lift a thread out of the idle class";
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  auto g = std::make_shared<GatedGenerator>();
  KeySupplyConfig c = Config(g, /*capacity=*/1, /*generators=*/1);
  c.IdleClass = true;
  KeySupply supply(std::move(c));
  supply.Start();
  pid_t generator = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::vector<pid_t> generators = supply.GeneratorThreadIds();
    if (generators.size() != 1 || sched_getscheduler(generators[0]) != SCHED_IDLE) return false;
    generator = generators[0];
    return true;
  })) << "no generation in the idle class";
  sched_param none{};
  ASSERT_EQ(sched_setscheduler(generator, SCHED_OTHER, &none), 0);
  g->Release(1);
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 1; }));
  // Full, it waits for work in the normal class: when a Take wakes it, it takes the supply's lock
  // without waiting for idle CPU time.
  ASSERT_TRUE(Eventually([&] { return PoliciesOfGenerators(supply) == std::vector<int>{SCHED_OTHER}; }))
      << "a generator waits in the idle class";
}

// Where the process may give a thread its priority back (as whatever ends the process then does),
// a generator goes down by LiftableNiceness; elsewhere by Niceness, which it keeps through the exit.
TEST(KeySupply, AGeneratorGoesAsLowAsTheProcessMayLiftItBack) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  const int own = NiceOf(ThisTid());
  auto g = std::make_shared<GatedGenerator>();
  KeySupplyConfig c = Config(g, /*capacity=*/1, /*generators=*/1);
  c.LiftableNiceness = 9;
  KeySupply supply(std::move(c));
  supply.Start();
  g->AwaitStarted(1);
  std::lock_guard lock(g->mu);
  EXPECT_EQ(g->niceness.at(1), LoweredNice(own, MayRaisePriority() ? 9 : 5));
  g->released.insert(1);
  g->changed.notify_all();
}

// A generator that starts once the process has begun to leave (the lifting has run) runs its
// generations at the nice value it started with, in the normal class.
TEST(KeySupplyDeathTest, AGeneratorStartedAfterTheLiftingRunsAtItsOwnNiceValue) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  if (!MayRaisePriority()) GTEST_SKIP() << "this process may not raise a thread's priority: nothing to lift";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int own = NiceOf(ThisTid());
        ovrt::LiftLoweredThreads();  // for good: this is a process of its own
        auto g = std::make_shared<GatedGenerator>();
        KeySupplyConfig c = Config(g, /*capacity=*/1, /*generators=*/1);
        c.Niceness = 10;
        c.IdleClass = true;
        KeySupply supply(std::move(c));
        supply.Start();
        g->AwaitStarted(1);
        int nice = 0;
        int policy = -1;
        {
          std::lock_guard lock(g->mu);
          nice = g->niceness.at(1);
          policy = g->policy.at(1);
        }
        if (nice != own) {
          std::fprintf(stderr, "a generation started after the lifting runs at nice %d\n", nice);
          std::_Exit(3);
        }
        if (policy != SCHED_OTHER) {
          std::fprintf(stderr, "a generation started after the lifting runs in class %d\n", policy);
          std::_Exit(5);
        }
        g->ReleaseAll();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child process (fork) inherits the supply that lasts until exit, and its exit handler, but none
// of its threads: what its exit does for the supply, and the lifting that a SIGTERM would do, leave
// the parent's generator at its nice value. The child, forked from a process with threads, runs
// only those (the handler asks the process's id first) and ends with _exit.
TEST(KeySupplyDeathTest, AForkedChildsExitLeavesItsParentsThreadsAsTheyWere) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int own = NiceOf(ThisTid());
        static ovrt::NoDestructor<std::shared_ptr<GatedGenerator>> g(std::make_shared<GatedGenerator>());
        KeySupplyConfig c = Config(*g, /*capacity=*/1, /*generators=*/1);
        c.Niceness = 10;
        KeySupply& supply = KeySupply::UntilExit(std::move(c));
        supply.Start();
        (*g)->AwaitStarted(1);  // the generator has lowered itself
        const pid_t generator = supply.GeneratorThreadIds().at(0);
        const pid_t child = fork();
        if (child == 0) {
          KeySupply::LeaveAtExit();
          ovrt::LiftLoweredThreads();
          _exit(0);
        }
        std::optional<int> status;
        if (child > 0) status = testing_child::WaitChild(child, 60s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
          if (child > 0 && !status) (void)testing_child::EndChild(child, 10s);
          std::fprintf(stderr, "the child did not exit 0 within 60 s (status %d)\n", status.value_or(-1));
          std::_Exit(2);
        }
        if (NiceOf(generator) != LoweredNice(own, 10)) {
          std::fprintf(stderr, "the child's exit gave its parent's generator nice %d\n", NiceOf(generator));
          std::_Exit(4);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

using ovapi_testing::OnOneCore;

// The supply destroyed beside a busy thread of the normal class on its core, while a background
// generation waits with a step on the supply's helper, as a real generation's key check does: each
// sees the stop in the normal class. (Of the idle class, a thread beside a busy one gets a slice now
// and then, after seconds: the supply's destructor would wait as long for it.)
TEST(KeySupply, ADestroyedSupplyWaitsForNoThreadOfTheIdleClassBesideABusyCore) {
  OnOneCore core;
  ASSERT_TRUE(core.Pinned());

  // The generation waits in the idle class with IdleClass (where the process may take it out).
  for (const bool idleClass : {false, true}) {
    SCOPED_TRACE(idleClass ? "with the idle class" : "without the idle class");
    std::mutex mu;
    std::condition_variable cv;
    bool helperRuns = false;
    int startClass = -1;                          // the generation's as it started
    int generationClass = -1, helperClass = -1;  // when each saw the stop
    KeySupplyConfig c;
    c.Capacity = 1;
    c.Generators = 1;
    c.Niceness = 5;
    c.IdleClass = idleClass;
    c.Generate = [&](const std::atomic<bool>& stop) -> ovrt::Result<KeyPairOptions> {
      const int atStart = sched_getscheduler(0);
      auto classAtStop = [&] {
        while (!stop.load()) std::this_thread::sleep_for(1ms);
        return sched_getscheduler(0);
      };
      int helper = -1;
      EXPECT_TRUE(RunOnHelperThread([&] {
        {
          std::lock_guard lock(mu);
          helperRuns = true;
        }
        cv.notify_all();
        helper = classAtStop();
      }));
      const int own = classAtStop();
      std::lock_guard lock(mu);
      startClass = atStart;
      generationClass = own;
      helperClass = helper;
      return {KeyPairOptions{}, ErrKeyGeneration()};
    };
    auto supply = std::make_unique<KeySupply>(std::move(c));
    supply->Start();
    {
      std::unique_lock lock(mu);
      // The generation's helper runs at the process's priority; waited for however long (the case's
      // time limit bounds it).
      cv.wait(lock, [&] { return helperRuns; });
    }
    std::atomic<bool> busy{true};
    std::thread spinner([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
    supply.reset();
    busy.store(false);
    spinner.join();
    std::lock_guard lock(mu);
    EXPECT_EQ(generationClass, SCHED_OTHER) << "the generation saw the stop in the idle class";
    EXPECT_EQ(helperClass, SCHED_OTHER) << "the generation's helper saw the stop in the idle class";
    EXPECT_EQ(startClass, idleClass && MayRaisePriority() && NiceOf(ThisTid()) < 19 ? SCHED_IDLE : SCHED_OTHER);
  }
}

TEST(KeySupply, ConcurrentCallersEachGetADistinctPairAndAFullSupplyStopsGenerating) {
  auto g = std::make_shared<GatedGenerator>();
  g->ReleaseAll();
  KeySupply supply(Config(g, /*capacity=*/4, /*generators=*/3));
  supply.Start();
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g->Started(), 4) << "a full supply generates nothing more";

  constexpr int kCallers = 12;
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto [p, err] = supply.Take();
      EXPECT_EQ(err, nullptr);
      got[i] = p.EncOpts.JwkKey;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), size_t{kCallers});
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g->Started(), kCallers + 4) << "one generation per pair handed out or kept";
}

TEST(KeySupply, KeepsNoCopyOfAHandedOutPairAndDestroysItsPairsWhenItStops) {
  auto g = std::make_shared<GatedGenerator>();
  std::weak_ptr<const DecryptionOptions> taken;
  {
    KeySupply supply(Config(g, /*capacity=*/3, /*generators=*/2));
    g->Release(1), g->Release(2), g->Release(3);
    supply.Start();
    ASSERT_TRUE(Eventually([&] { return supply.Ready() == 3; }));
    {
      auto [p, err] = supply.Take();
      ASSERT_EQ(err, nullptr);
      taken = p.DecOpts;
      EXPECT_EQ(p.DecOpts.use_count(), 1) << "the supply still holds the pair it handed out";
    }
    EXPECT_TRUE(taken.expired());
    g->AwaitStarted(4);  // the refill: never released, so abandoned when the supply stops
  }
  // Stopping destroyed every pair it held (DecryptionOptions wipes its key when destroyed) and
  // abandoned the generation in progress.
  for (const auto& w : g->made) EXPECT_TRUE(w.expired());
  EXPECT_EQ(g->abandoned, 1);
}

TEST(KeySupply, AFailedGenerationReachesTheWaitingCaller) {
  std::atomic<int> calls{0};
  KeySupplyConfig c;
  c.Capacity = 1;
  c.Generators = 1;
  c.Generate = [&](const std::atomic<bool>&) -> ovrt::Result<KeyPairOptions> {
    ++calls;
    return {KeyPairOptions{}, ErrKeyGeneration()};
  };
  KeySupply supply(std::move(c));
  auto [p, err] = supply.Take();
  EXPECT_TRUE(ovrt::Is(err, ErrKeyGeneration()));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(calls.load(), 2) << "a failing generator with nobody waiting pauses";
}

TEST(KeySupply, RefillsAQuietPeriodAfterTheLastTakeButServesAWaitingCallerAtOnce) {
  auto g = std::make_shared<GatedGenerator>();
  g->ReleaseAll();
  KeySupplyConfig c = Config(g, /*capacity=*/2, /*generators=*/1);
  c.RefillDelay = 3s;
  KeySupply supply(std::move(c));
  supply.Start();
  ASSERT_TRUE(Eventually([&] { return supply.Ready() == 2; })) << "the first fill waits for nothing";
  ASSERT_EQ(supply.Take().second, nullptr);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(supply.Take().second, nullptr);  // the quiet period starts again
  // The supply is empty: this caller waits, and the generation that serves it starts at once.
  const auto lastTake = std::chrono::steady_clock::now();
  auto [p, err] = supply.Take();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(p.EncOpts.JwkKey, "3");
  EXPECT_LT(std::chrono::steady_clock::now() - lastTake, 3s) << "the waiting caller waited for the quiet period";
  g->AwaitStarted(5);
  std::lock_guard lock(g->mu);
  for (int refill : {4, 5}) EXPECT_GE(g->startedAt.at(refill) - lastTake, 3s) << "refill " << refill;
}

// A supply of one background generator, nothing ready, whose first generation has started.
struct StartedSupply {
  StartedSupply() : g(std::make_shared<GatedGenerator>()), supply(Config(g, /*capacity=*/1, /*generators=*/1)) {
    supply.Start();
    g->AwaitStarted(1);
  }
  std::shared_ptr<GatedGenerator> g;
  KeySupply supply;
};

TEST(KeySupply, AFailedGenerationFailsTheFirstInLineAndTheSupplyGoesOnForTheOthers) {
  StartedSupply s;
  ovrt::Result<KeyPairOptions> first, second;
  std::thread a([&] { first = s.supply.Take(); });
  ASSERT_TRUE(Eventually([&] { return s.supply.Waiting() == 1; }));
  std::thread b([&] { second = s.supply.Take(); });
  ASSERT_TRUE(Eventually([&] { return s.supply.Waiting() == 2; }));
  s.g->Fail(1);
  a.join();
  EXPECT_TRUE(ovrt::Is(first.second, ErrKeyGeneration())) << ovrt::Text(first.second);
  EXPECT_EQ(first.first.DecOpts, nullptr);
  // With no other Take, a generation starts for the caller still waiting.
  s.g->AwaitStarted(2);
  s.g->Release(2);
  b.join();
  ASSERT_EQ(second.second, nullptr);
  EXPECT_EQ(second.first.EncOpts.JwkKey, "2");
}

TEST(KeySupply, AFailedRefillPausesTheGeneratorsUntilTheNextTakeWhichIsServed) {
  StartedSupply s;
  s.g->Fail(1);
  // The failure has reached the supply (a Take before that would wait for the generation, and be
  // given its error as the first in line).
  ASSERT_TRUE(Eventually([&] { return s.supply.InProgress() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.g->Started(), 1) << "a failing generator with nobody waiting tries again";
  ovrt::Result<KeyPairOptions> got;
  std::thread caller([&] { got = s.supply.Take(); });
  s.g->AwaitStarted(2);
  s.g->Release(2);
  caller.join();
  ASSERT_EQ(got.second, nullptr);
  EXPECT_EQ(got.first.EncOpts.JwkKey, "2");
}

TEST(KeySupply, ACallerWhoseContextEndsWhileWaitingLeavesAtOnceWithItsError) {
  struct Case {
    const char* name;
    std::function<std::pair<ovrt::Context, ovrt::CancelFunc>()> context;
    bool cancelWhileWaiting;
    const ovrt::Error& want;
  };
  const Case cases[] = {
      {"cancelled", [] { return ovrt::WithCancel(ovrt::Context()); }, true, ovrt::ContextCanceled()},
      {"deadline", [] { return ovrt::WithTimeout(ovrt::Context(), 200ms); }, false, ovrt::ContextDeadlineExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedSupply s;
    auto [ctx, cancel] = c.context();
    ovrt::Result<KeyPairOptions> got;
    std::thread caller([&, ctx = ctx] { got = s.supply.Take(ctx); });
    ASSERT_TRUE(Eventually([&] { return s.supply.Waiting() == 1; }));
    if (c.cancelWhileWaiting) cancel();
    caller.join();
    EXPECT_TRUE(ovrt::Is(got.second, c.want)) << ovrt::Text(got.second);
    EXPECT_EQ(s.supply.Waiting(), 0u);
    // The generation started for the caller who left fills the supply.
    s.g->Release(1);
    ASSERT_TRUE(Eventually([&] { return s.supply.Ready() == 1; }));
    cancel();
  }
}

TEST(KeySupply, ACallerWithAnEndedContextTakesNoPairAndOneWaitingWhenTheSupplyStopsGetsAnError) {
  auto g = std::make_shared<GatedGenerator>();
  g->Release(1);
  auto supply = std::make_unique<KeySupply>(Config(g, /*capacity=*/1, /*generators=*/1));
  supply->Start();
  ASSERT_TRUE(Eventually([&] { return supply->Ready() == 1; }));
  auto [ctx, cancel] = ovrt::WithCancel(ovrt::Context());
  cancel();
  EXPECT_TRUE(ovrt::Is(supply->Take(ctx).second, ovrt::ContextCanceled()));
  EXPECT_EQ(supply->Ready(), 1u);

  ASSERT_EQ(supply->Take().second, nullptr);
  auto [live, cancelLive] = ovrt::WithCancel(ovrt::Context());
  ovrt::Result<KeyPairOptions> got;
  std::thread caller([&, live = live] { got = supply->Take(live); });
  ASSERT_TRUE(Eventually([&] { return supply->Waiting() == 1; }));
  supply.reset();
  caller.join();
  EXPECT_TRUE(ovrt::Is(got.second, ErrKeyGeneration())) << ovrt::Text(got.second);
  cancelLive();  // after the supply has gone
}

// What a child process's exit handler looks at; never destroyed, as exit destroys statics.
struct ExitWatch {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;  // generations of the first supply
  std::vector<std::weak_ptr<const DecryptionOptions>> made;  // its pairs
  pid_t stranger = 0;          // a thread the program lowered itself, by 7
  KeySupply* gated = nullptr;  // the second supply, whose generations wait for `opened`
  bool opened = false;
  std::weak_ptr<const DecryptionOptions> late;  // the pair a generation of it finished after the exit
  bool gatedStarted = false;  // its generation waits for `opened`
  bool lateMade = false;
  bool waiterServed = false;  // the caller who waited on it at the exit has returned
  ovrt::Error waiterGot;
};
ExitWatch* exitWatch = nullptr;

// Waits up to 20 s for `done` under the watch's lock, looking again every few milliseconds (a pair
// that is destroyed tells nobody).
template <class Done>
bool AwaitWatch(std::unique_lock<std::mutex>& lock, Done done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    exitWatch->changed.wait_for(lock, 5ms);
  }
  return true;
}

// A Take on its own thread with the default context, given up to 20 s.
ovrt::Error TakeAfterTheExit(KeySupply* supply) {
  auto got = std::make_shared<std::pair<bool, ovrt::Error>>();
  std::thread([supply, got] {
    ovrt::Error err = supply->Take().second;
    std::lock_guard lock(exitWatch->mu);
    *got = {true, err};
    exitWatch->changed.notify_all();
  }).detach();
  std::unique_lock lock(exitWatch->mu);
  if (!AwaitWatch(lock, [&] { return got->first; })) return ovrt::New("the Take after the exit never returned");
  return got->second;
}

// Registered before the supplies are made, so that it runs after they have left and after the
// statics made since have been destroyed. Ends the process with
//   3 when a ready pair is still alive;
//   4 when a thread is left in the idle class (which a busy machine may not give the CPU to end
//     for seconds, and the process ends only with its last thread);
//   5 when a thread of the supplies is left at a lower priority that the process could have
//     raised (as this check now does, where it may);
//   7 when the thread the program lowered itself has been raised;
//   8 when the caller who waited at the exit was not given ErrKeyGeneration then;
//   9 when a Take after the exit, with the default context, is not refused with ErrKeyGeneration;
//  10 when the pair that a generation finished after the exit is kept or delivered.
// In a sanitizer build, the leak check and every Take above must also be clean.
void CheckWhatTheSupplyLeft() {
  {
    std::lock_guard lock(exitWatch->mu);
    for (const auto& p : exitWatch->made) {
      if (!p.expired()) std::_Exit(3);
    }
  }
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) std::_Exit(6);
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* e = tasks != nullptr ? readdir(tasks) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const auto tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (sched_getscheduler(tid) == SCHED_IDLE) std::_Exit(4);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) continue;
    if (tid == exitWatch->stranger) {
      if (nice != std::min(base + 7, 19)) std::_Exit(7);
      continue;
    }
    if (nice > base && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), base) == 0) {
      const std::string comm = "/proc/self/task/" + std::string(e->d_name) + "/comm";
      char name[32] = {};
      if (FILE* f = std::fopen(comm.c_str(), "r")) {
        (void)!std::fgets(name, sizeof name, f);
        std::fclose(f);
      }
      std::fprintf(stderr, "thread %d (%s) left at nice %d over %d\n", tid, name, nice, base);
      std::_Exit(5);
    }
  }
  if (tasks != nullptr) closedir(tasks);
  {
    std::unique_lock lock(exitWatch->mu);
    if (!AwaitWatch(lock, [] { return exitWatch->waiterServed; }) ||
        !ovrt::Is(exitWatch->waiterGot, ErrKeyGeneration())) {
      std::_Exit(8);
    }
  }
  if (!ovrt::Is(TakeAfterTheExit(exitWatch->gated), ErrKeyGeneration())) std::_Exit(9);
  {
    std::unique_lock lock(exitWatch->mu);
    exitWatch->opened = true;
    exitWatch->changed.notify_all();
    if (!AwaitWatch(lock, [] { return exitWatch->lateMade && exitWatch->late.expired(); })) std::_Exit(10);
  }
  if (exitWatch->gated->Ready() != 0) std::_Exit(10);
}

// A thread lowered by the program itself, not by a supply: the exit leaves its priority alone.
void StartAStranger() {
  std::thread([] {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) + 7);
    {
      std::lock_guard lock(exitWatch->mu);
      exitWatch->stranger = tid;
      exitWatch->changed.notify_all();
    }
    for (;;) pause();
  }).detach();
  std::unique_lock lock(exitWatch->mu);
  exitWatch->changed.wait(lock, [] { return exitWatch->stranger != 0; });
}

// A second supply whose one generation waits until the exit check opens it, with a caller waiting
// for it in Take, with the default context, when the process exits.
void WaitOnAGatedSupply() {
  KeySupplyConfig c = KeySupply::ProcessConfig();
  c.Capacity = 1;
  c.Generators = 1;
  c.UrgentGenerators = 0;
  c.Generate = [](const std::atomic<bool>&) -> ovrt::Result<KeyPairOptions> {
    std::unique_lock lock(exitWatch->mu);
    exitWatch->gatedStarted = true;
    exitWatch->changed.notify_all();
    exitWatch->changed.wait(lock, [] { return exitWatch->opened; });
    KeyPairOptions p;
    p.DecOpts = DecryptionOptions::New("secret-late", "RSA-OAEP-256", "A256GCM", "DEF");
    exitWatch->late = p.DecOpts;
    exitWatch->lateMade = true;
    exitWatch->changed.notify_all();
    return {std::move(p), nullptr};
  };
  KeySupply& gated = KeySupply::UntilExit(std::move(c));
  exitWatch->gated = &gated;
  std::thread([&gated] {
    ovrt::Error err = gated.Take().second;
    std::lock_guard lock(exitWatch->mu);
    exitWatch->waiterGot = err;
    exitWatch->waiterServed = true;
    exitWatch->changed.notify_all();
  }).detach();
  while (gated.Waiting() == 0) std::this_thread::sleep_for(1ms);
  std::unique_lock lock(exitWatch->mu);
  exitWatch->changed.wait(lock, [] { return exitWatch->gatedStarted; });
}

// A child process that exits while a supply that lasts until exit has generations in progress
// (at their generators' lowered nice value): the first generation makes a
// pair and the others never return, whatever the stop says (`neverEnding`), or every generation
// is a real one. Beside it, a second supply has a caller waiting (WaitOnAGatedSupply), and a thread
// that the program lowered itself runs. It exits with 0 (in a sanitizer build, also only when its
// leak check at exit found nothing), or as CheckWhatTheSupplyLeft says.
[[noreturn]] void ExitBesideGenerations(bool neverEnding) {
  alarm(90);  // had the exit waited for a generation that never ends, SIGALRM would end it
  static ovrt::NoDestructor<ExitWatch> watch;
  exitWatch = watch.get();
  std::atexit(CheckWhatTheSupplyLeft);
  StartAStranger();
  KeySupplyConfig c = KeySupply::ProcessConfig();
  c.Capacity = 4;
  c.Generators = 2;
  c.UrgentGenerators = 2;
  c.Generate = [neverEnding](const std::atomic<bool>& stop) -> ovrt::Result<KeyPairOptions> {
    std::unique_lock lock(exitWatch->mu);
    const int id = ++exitWatch->started;
    exitWatch->changed.notify_all();
    if (!neverEnding) {
      lock.unlock();
      return GenerateEncryptionOptions(&stop);
    }
    if (id == 1) {
      KeyPairOptions p;
      p.DecOpts = DecryptionOptions::New("secret-1", "RSA-OAEP-256", "A256GCM", "DEF");
      exitWatch->made.push_back(p.DecOpts);
      return {std::move(p), nullptr};
    }
    lock.unlock();
    for (;;) pause();
  };
  KeySupply& supply = KeySupply::UntilExit(std::move(c));
  supply.Start();
  {
    std::unique_lock lock(exitWatch->mu);
    exitWatch->changed.wait(lock, [] { return exitWatch->started >= 2; });
  }
  while (neverEnding && supply.Ready() == 0) std::this_thread::sleep_for(1ms);
  WaitOnAGatedSupply();
  std::exit(0);
}

TEST(KeySupplyDeathTest, TheProcessExitsBesideAGenerationInProgressAndTheReadyPairsAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool neverEnding : {true, false}) {
    SCOPED_TRACE(neverEnding ? "a generation that never returns" : "real generations");
    EXPECT_EXIT(ExitBesideGenerations(neverEnding), ::testing::ExitedWithCode(0), "");
  }
}

// Registered before the supply is made, so that it runs after the supply has left at exit: ends the
// process with 4 when a thread is left in the idle class, or 5 when one is left at a nice value
// above the process's that the process could have raised (as this check does, where it may).
void NoThreadLeftLowered() {
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* e = tasks != nullptr ? readdir(tasks) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const auto tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (sched_getscheduler(tid) == SCHED_IDLE) {
      std::fprintf(stderr, "thread %d left in the idle class\n", tid);
      std::_Exit(4);
    }
    const int nice = NiceOf(tid);
    if (nice > base && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), base) == 0) {
      std::fprintf(stderr, "thread %d left at nice %d over %d\n", tid, nice, base);
      std::_Exit(5);
    }
  }
  if (tasks != nullptr) closedir(tasks);
}

// A child process whose callers take pairs in a loop, while lowered generations run a step on the
// supply's helper as real ones do (RunOnHelperThread), and that exits amid them after `ms`
// milliseconds: every thread that the supply lowered, those just starting included, has its
// priority back by the end of the exit handlers.
[[noreturn]] void ExitAmidTakes(int ms) {
  alarm(90);
  std::atexit(NoThreadLeftLowered);
  KeySupplyConfig c = KeySupply::ProcessConfig();
  c.Capacity = 2;
  c.Generators = 2;
  c.UrgentGenerators = 1;
  c.RefillDelay = 0ms;
  c.Generate = [](const std::atomic<bool>& stop) -> ovrt::Result<KeyPairOptions> {
    auto spin = [](std::chrono::microseconds d) {
      for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      }
    };
    spin(500us);
    (void)RunOnHelperThread([&] { spin(200us); });
    if (stop.load()) return {KeyPairOptions{}, ErrKeyGeneration()};
    KeyPairOptions p;
    p.DecOpts = DecryptionOptions::New("secret", "RSA-OAEP-256", "A256GCM", "DEF");
    return {std::move(p), nullptr};
  };
  KeySupply& supply = KeySupply::UntilExit(std::move(c));
  for (int i = 0; i < 3; ++i) {
    std::thread([&supply] {
      for (;;) (void)supply.Take();
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::exit(0);
}

TEST(KeySupplyDeathTest, AProcessThatExitsAmidTakesLeavesNoThreadLowered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int ms : {5, 20, 40, 60, 80, 100, 130, 170, 200, 250}) {
    SCOPED_TRACE(ms);
    EXPECT_EXIT(ExitAmidTakes(ms), ::testing::ExitedWithCode(0), "");
  }
}

TEST(GenerateEncryptionOptions, GivesUpWhenStopped) {
  std::atomic<bool> stop{true};
  auto [p, err] = GenerateEncryptionOptions(&stop);
  EXPECT_TRUE(ovrt::Is(err, ErrKeyGeneration()));
  EXPECT_EQ(p.DecOpts, nullptr);
}

}  // namespace
}  // namespace ovapi::utils
