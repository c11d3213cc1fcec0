// Every thread that a process running the key supply creates is created by a thread at the
// process's priority: a thread is born at its parent's nice value and scheduling class, and one
// born lowered would be missed by whatever lifts the lowered threads as the process leaves.
//
// A test binary of its own, because it replaces pthread_create (which std::thread reaches) to see
// the priority of each thread that creates one, and to refuse creations when a case asks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ovapi/utils/crypto_internal.h"
#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/tests/threads.h"
#include "runtime/lowered_threads.h"
#include "runtime/tests/thread_priority.h"

namespace {

// What each thread creation saw of the thread that asked for it; a fixed table, as the replaced
// function must not allocate.
struct Birth {
  std::atomic<int> nice{0};
  std::atomic<int> policy{0};
};
constexpr int kMaxBirths = 4096;
Birth births[kMaxBirths];
std::atomic<int> birthCount{0};
std::atomic<int> refuseNext{0};  // creations still to refuse, as a process at its limit does

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  const int n = birthCount.fetch_add(1);
  if (n < kMaxBirths) {
    errno = 0;
    births[n].nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(ovrt_testing::ThisTid())));
    births[n].policy.store(sched_getscheduler(0));
  }
  for (int left = refuseNext.load(); left > 0;) {
    if (refuseNext.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace ovapi::utils {
namespace {

using namespace std::chrono_literals;
using ovrt_testing::LoweredNice;
using ovrt_testing::MayRaisePriority;
using ovrt_testing::NiceOf;
using ovrt_testing::ThisTid;

// A generation that does what a real one does for its key check (a step on another thread) and
// takes a moment of CPU, but no second of it: the cases run beside busy machines, where a lowered
// thread gets little.
ovrt::Result<KeyPairOptions> QuickGeneration(const std::atomic<bool>& stop) {
  bool ran = false;
  (void)RunOnHelperThread([&] { ran = true; });
  if (stop.load()) return {KeyPairOptions{}, ErrKeyGeneration()};
  KeyPairOptions p;
  p.EncOpts.JwkKey = ran ? "helped" : "alone";
  p.DecOpts = DecryptionOptions::New("secret", "RSA-OAEP-256", "A256GCM", "DEF");
  return {std::move(p), nullptr};
}

KeySupplyConfig QuickConfig() {
  KeySupplyConfig c;
  c.Capacity = 3;
  c.Generators = 2;
  c.UrgentGenerators = 1;
  c.Niceness = 10;
  c.LiftableNiceness = 19;  // and the idle class, as the process's supply
  c.IdleClass = true;
  c.RefillDelay = 0ms;
  c.Generate = QuickGeneration;
  return c;
}

// Waits for `cond`, bounded only to fail before the case's time limit: lowered threads get little
// CPU on a busy machine.
template <class F>
bool Eventually(F cond) {
  return ovapi_testing::Eventually(cond, 240s);
}

// The births since `from` that a thread below `own` or outside the normal class asked for.
std::vector<std::string> LoweredBirths(int from, int own) {
  std::vector<std::string> wrong;
  for (int i = from; i < std::min(birthCount.load(), kMaxBirths); ++i) {
    const int nice = births[i].nice.load(), policy = births[i].policy.load();
    if (nice != own || policy != SCHED_OTHER) {
      wrong.push_back("thread " + std::to_string(i) + " created by one at nice " + std::to_string(nice) +
                      ", class " + std::to_string(policy));
    }
  }
  return wrong;
}

TEST(ThreadBirth, NoThreadOfASupplyIsBornLowered) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  const int own = NiceOf(ThisTid());
  const int from = birthCount.load();
  {
    KeySupply supply(QuickConfig());
    supply.Start();
    ASSERT_TRUE(Eventually([&] { return supply.Ready() == 3; }));
    // Takes and refills, the generations of the lowered generators among them.
    for (int i = 0; i < 20; ++i) {
      auto [pair, err] = supply.Take();
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(pair.EncOpts.JwkKey, "helped") << "a generation's step ran on no other thread";
    }
    // Refilled (urgent generations may leave a pair over the capacity).
    ASSERT_TRUE(Eventually([&] { return supply.Ready() >= 3; }));
  }
  EXPECT_GT(birthCount.load() - from, 3) << "the supply started no thread";
  EXPECT_EQ(LoweredBirths(from, own), std::vector<std::string>{});
}

// A process at its limit of threads: a supply that gets no helper or no generator still serves
// its callers, and nothing that it lowered starts a thread meanwhile.
TEST(ThreadBirth, ASupplyWhoseThreadsCannotBeMadeStillServesAndStartsNoneLater) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  const int own = NiceOf(ThisTid());
  for (int refused : {1, 100}) {  // the helper alone, then every thread
    SCOPED_TRACE(refused);
    const int from = birthCount.load();
    {
      KeySupply supply(QuickConfig());
      refuseNext = refused;
      supply.Start();
      refuseNext = 0;
      for (int i = 0; i < 5; ++i) {
        auto [pair, err] = supply.Take();
        ASSERT_EQ(err, nullptr);
      }
    }
    EXPECT_EQ(LoweredBirths(from, own), std::vector<std::string>{});
  }
}

// The lifting that ends a process with no thread to be had: nothing is left to wait for, and it
// goes to sleep for nothing (seen by its voluntary context switches).
[[noreturn]] void LiftWithNoThreadToBeHad() {
  KeySupply& supply = KeySupply::UntilExit(QuickConfig());
  refuseNext = 100;
  supply.Start();
  if (supply.Take().second) std::_Exit(2);
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_THREAD, &before);
  ovrt::LiftLoweredThreads();
  getrusage(RUSAGE_THREAD, &after);
  if (after.ru_nvcsw != before.ru_nvcsw) {
    std::fprintf(stderr, "the lifting went to sleep\n");
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST(ThreadBirthDeathTest, ALiftingWithNoThreadToBeHadNeverWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LiftWithNoThreadToBeHad(), ::testing::ExitedWithCode(0), "");
}

// A SIGTERM while the generators start: the handler lifts the lowered threads from the thread that
// started them, as the plugin's does before it ends the process. Here the handler lets the process
// go on, to see that each generator, whether it lowered itself before the lifting or after it,
// runs at its own nice value once all have started.
std::atomic<bool> handled{false};
void LiftOnSignal(int) {
  ovrt::LiftLoweredThreads();
  handled = true;
}

[[noreturn]] void LiftAsTheGeneratorsStart() {
  const int own = NiceOf(ThisTid());
  struct sigaction sa {};
  sa.sa_handler = LiftOnSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  KeySupplyConfig c = QuickConfig();
  c.Generators = 4;
  c.Generate = [](const std::atomic<bool>& stop) -> ovrt::Result<KeyPairOptions> {
    while (!stop.load()) std::this_thread::sleep_for(1ms);  // generations stay in progress
    return {KeyPairOptions{}, ErrKeyGeneration()};
  };
  KeySupply& supply = KeySupply::UntilExit(std::move(c));
  supply.Start();
  raise(SIGUSR1);  // on the starting thread, as the generators start
  if (!handled.load()) std::_Exit(2);
  if (!Eventually([&] { return supply.GeneratorThreadIds().size() == 5; })) std::_Exit(3);
  for (pid_t tid : supply.GeneratorThreadIds()) {
    if (NiceOf(tid) != own) {
      std::fprintf(stderr, "generator %d left at nice %d over %d\n", tid, NiceOf(tid), own);
      std::_Exit(4);
    }
  }
  std::_Exit(0);
}

TEST(ThreadBirthDeathTest, ASigtermAsTheGeneratorsStartLeavesNoneLowered) {
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";
  if (!MayRaisePriority()) GTEST_SKIP() << "this process may not raise a thread's priority: nothing to lift";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LiftAsTheGeneratorsStart(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovapi::utils
