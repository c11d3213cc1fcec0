#include "runtime/lowered_threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/thread_priority.h"
#include "testing/child_wait.h"

namespace ovrt {
namespace {

using ovrt_testing::LoweredNice;
using ovrt_testing::MayRaisePriority;
using ovrt_testing::NiceOf;
using ovrt_testing::ThisTid;

bool Recorded(pid_t tid) {
  const std::vector<pid_t> ids = LoweredThreadIds();
  return std::find(ids.begin(), ids.end(), tid) != ids.end();
}

// A thread that lowers itself by `by`, recorded before it lowers itself when asked (as the key
// supply's generators are), or lowered by the program itself; it waits to be let go. Recorded, it
// also enters the idle class when asked.
class LowThread {
 public:
  LowThread(int by, bool recorded, bool idleClass = false) {
    thread_ = std::thread([=, this] {
      tid_ = ThisTid();
      const int own = NiceOf(tid_);
      std::optional<LoweredThread> record;
      if (recorded) {
        record.emplace(LoweredThread::Self(own));
        (void)record->LowerTo(LoweredNice(own, by));
        if (idleClass) (void)record->EnterIdleClass();
      } else {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), LoweredNice(own, by));
      }
      ready_.release();
      go_.acquire();
    });
    ready_.acquire();
  }
  ~LowThread() {
    go_.release();
    thread_.join();
  }
  pid_t Tid() const { return tid_; }

 private:
  std::binary_semaphore ready_{0}, go_{0};
  pid_t tid_ = 0;
  std::thread thread_;
};

// Lifting is for good in a process (the process is leaving): each case that lifts runs `body` in
// a process of its own (the test run again from its start), which reports what it found wrong on
// stderr and exits 1, or exits 0.
using Failures = std::vector<std::string>;

void InChild(const std::function<void(Failures&)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Failures failures;
        body(failures);
        for (const std::string& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

#define CHILD_EXPECT(cond, what)                                         \
  do {                                                                   \
    if (!(cond)) failures.push_back(std::string(what) + " (" #cond ")"); \
  } while (0)

// Nothing can be lowered from nice 19: the cases that lower a thread skip there.
#define SKIP_WHERE_NOTHING_CAN_BE_LOWERED()                                                            \
  if (NiceOf(ThisTid()) >= 19) GTEST_SKIP() << "the test runs at nice 19: no thread can be lowered";

TEST(LoweredThreads, ThreadsAreRecordedByThisProcessOnlyWhenAsked) {
  SKIP_WHERE_NOTHING_CAN_BE_LOWERED();
  const int own = NiceOf(ThisTid());
  LowThread recorded(/*by=*/10, /*recorded=*/true);
  LowThread stranger(/*by=*/7, /*recorded=*/false);  // lowered by the program itself
  EXPECT_TRUE(Recorded(recorded.Tid()));
  EXPECT_FALSE(Recorded(stranger.Tid()));
  EXPECT_EQ(NiceOf(recorded.Tid()), LoweredNice(own, 10));
}

TEST(LoweredThreads, LiftingGivesRecordedThreadsTheirValueBackAndTouchesNoOther) {
  SKIP_WHERE_NOTHING_CAN_BE_LOWERED();
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    const bool may = MayRaisePriority();
    LowThread recorded(/*by=*/10, /*recorded=*/true);
    LowThread stranger(/*by=*/7, /*recorded=*/false);
    LowThread idle(/*by=*/10, /*recorded=*/true, /*idleClass=*/true);
    CHILD_EXPECT(!LoweredThreadsLifted(), "lifted before anything lifted");
    CHILD_EXPECT(sched_getscheduler(idle.Tid()) == SCHED_IDLE, "a thread did not enter the idle class");

    LiftLoweredThreads();
    CHILD_EXPECT(LoweredThreadsLifted(), "the lifting not noted");
    CHILD_EXPECT(NiceOf(stranger.Tid()) == LoweredNice(own, 7), "a thread nobody recorded lost its priority");
    if (may) {
      CHILD_EXPECT(NiceOf(recorded.Tid()) == own, "a recorded thread kept its lowered nice value");
      CHILD_EXPECT(sched_getscheduler(idle.Tid()) == SCHED_OTHER && NiceOf(idle.Tid()) == own,
                   "a recorded thread in the idle class did not get its priority back whole");
    } else {
      // This process may not raise a thread's priority: the thread keeps its value.
      CHILD_EXPECT(NiceOf(recorded.Tid()) == LoweredNice(own, 10), "an unprivileged lifting changed a thread");
      CHILD_EXPECT(sched_getscheduler(idle.Tid()) == SCHED_IDLE, "an unprivileged lifting changed a thread's class");
    }
  });
}

TEST(LoweredThreads, AThreadRecordedOrLoweredAfterTheLiftingIsLiftedAtOnce) {
  SKIP_WHERE_NOTHING_CAN_BE_LOWERED();
  if (!MayRaisePriority()) GTEST_SKIP() << "this process may not raise a thread's priority: nothing to lift";
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    LiftLoweredThreads();
    std::thread late([&] {
      const pid_t tid = ThisTid();
      // Lowered, then recorded after the lifting: the record lifts it.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), LoweredNice(own, 10));
      {
        LoweredThread record = LoweredThread::Self(own);
        CHILD_EXPECT(NiceOf(tid) == own, "a thread recorded after the lifting was not lifted at once");
      }
      // Recorded, then lowered after the lifting: it has its value back when the lowering returns.
      LoweredThread record = LoweredThread::Self(own);
      CHILD_EXPECT(!record.LowerTo(LoweredNice(own, 10)), "a thread was lowered after the lifting");
      CHILD_EXPECT(NiceOf(tid) == own, "a thread lowered after the lifting was not lifted again");
      CHILD_EXPECT(!record.EnterIdleClass(), "a thread entered the idle class after the lifting");
      CHILD_EXPECT(sched_getscheduler(0) == SCHED_OTHER, "a thread stayed in the idle class after the lifting");
    });
    late.join();
  });
}

// The lifting runs in signal handlers and at exit, where a wait comes out of the host's grace: it
// is one pass of system calls, and goes to sleep for nothing, whatever the recorded threads are
// doing meanwhile (recording themselves, lowering themselves, giving their records up). Seen by
// the calling thread's voluntary context switches, which a machine's load does not add to; and
// each thread recorded at the end has its value back.
TEST(LoweredThreads, ALiftingNeverWaits) {
  SKIP_WHERE_NOTHING_CAN_BE_LOWERED();
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    const bool may = MayRaisePriority();
    std::atomic<bool> lifted{false}, keptLowered{false};
    std::atomic<int> running{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i) {
      churn.emplace_back([&] {
        ++running;
        // Records and lowers itself again and again until the lifting has run, then once more.
        for (bool last = false; !last;) {
          last = lifted.load();
          LoweredThread record = LoweredThread::Self(own);
          (void)record.LowerTo(LoweredNice(own, 10));
          if (last && may && NiceOf(ThisTid()) != own) keptLowered = true;
        }
      });
    }
    while (running.load() < static_cast<int>(churn.size())) std::this_thread::yield();
    LowThread still(/*by=*/10, /*recorded=*/true);
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    LiftLoweredThreads();
    getrusage(RUSAGE_THREAD, &after);
    lifted = true;
    CHILD_EXPECT(after.ru_nvcsw == before.ru_nvcsw, "the lifting went to sleep");
    CHILD_EXPECT(!may || NiceOf(still.Tid()) == own, "a recorded thread kept its lowered nice value");
    for (std::thread& t : churn) t.join();
    CHILD_EXPECT(!keptLowered.load(), "a thread lowered after the lifting kept its value");
  });
}

TEST(LoweredThreads, TheRecordHasNoFixedBound) {
  SKIP_WHERE_NOTHING_CAN_BE_LOWERED();
  if (!MayRaisePriority()) GTEST_SKIP() << "this process may not raise a thread's priority: nothing to lift";
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    const pid_t tid = ThisTid();
    // Far more records than the first block holds, each of this thread...
    std::vector<LoweredThread> many;
    for (int i = 0; i < 1000; ++i) many.push_back(LoweredThread(tid, own));
    const std::vector<pid_t> ids = LoweredThreadIds();
    CHILD_EXPECT(std::count(ids.begin(), ids.end(), tid) == 1000, "records beyond the first block were dropped");
    // ...and a lowered thread recorded after them is still lifted.
    LowThread last(/*by=*/10, /*recorded=*/true);
    LiftLoweredThreads();
    CHILD_EXPECT(NiceOf(last.Tid()) == own, "a thread recorded past the first block was not lifted");
  });
}

// A child process (fork) inherits the record but none of the threads in it: a lifting there (as
// its exit or a SIGTERM would do) leaves its parent's threads as they are. The child, forked from a
// process with threads, makes system calls only and ends with _exit.
TEST(LoweredThreads, AForkedChildLiftsNoneOfItsParentsThreads) {
  SKIP_WHERE_NOTHING_CAN_BE_LOWERED();
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    LowThread recorded(/*by=*/10, /*recorded=*/true);
    const pid_t child = fork();
    if (child == 0) {
      LiftLoweredThreads();
      _exit(0);
    }
    CHILD_EXPECT(child > 0, "no child");
    std::optional<int> status;
    if (child > 0) status = testing_child::WaitChild(child, std::chrono::seconds(60));
    if (child > 0 && !status) (void)testing_child::EndChild(child, std::chrono::seconds(10));
    CHILD_EXPECT(status.has_value(), "the child did not end within 60 s");
    CHILD_EXPECT(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "the child did not exit 0");
    CHILD_EXPECT(NiceOf(recorded.Tid()) == LoweredNice(own, 10), "the child's lifting raised its parent's thread");
  });
}

TEST(LoweredThreads, ARecordEndsWithItsObject) {
  const pid_t tid = ThisTid();
  {
    LoweredThread record = LoweredThread::Self(NiceOf(tid));
    LoweredThread moved(std::move(record));
    const std::vector<pid_t> ids = LoweredThreadIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tid), 1);
  }
  EXPECT_FALSE(Recorded(tid));
}

}  // namespace
}  // namespace ovrt
