#include "runtime/lowered_threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace ovrt {
namespace {

pid_t ThisTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int NiceOf(pid_t tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : -100;
}

bool Recorded(pid_t tid) {
  const std::vector<pid_t> ids = LoweredThreadIds();
  return std::find(ids.begin(), ids.end(), tid) != ids.end();
}

// A thread that lowers itself by `by` (and enters the idle class where `idle` is asked and the
// process may leave it again), recorded before it lowers itself when asked, and that starts a
// child at its lowered priority, which it records as soon as it exists (as the key supply's
// threads do); both wait to be let go.
class LowThread {
 public:
  LowThread(int by, bool idle, bool recorded) {
    thread_ = std::thread([=, this] {
      tid_ = ThisTid();
      const int own = NiceOf(tid_);
      std::optional<LoweredThread> record;
      if (recorded) record.emplace(LoweredThread::Self(own));
      if (record) {
        (void)record->LowerTo(own + by);
      } else {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), own + by);
      }
      if (idle) {
        sched_param none{};
        (void)sched_setscheduler(tid_, SCHED_IDLE, &none);
      }
      if (record) record->AfterLowering();
      inherited_ = LoweredThread::InheritedNice();
      std::optional<LoweredThread> childRecord;
      if (inherited_) childRecord.emplace(LoweredThread::Starting(*inherited_));
      std::thread child([this] {
        childStarted_.acquire();
        childTid_ = ThisTid();
        childInherited_ = LoweredThread::InheritedNice();
        childReady_.release();
        childGo_.acquire();
      });
      if (childRecord) childRecord->Started(child.native_handle());
      childKernelId_ = KernelThreadId(child.native_handle());
      childRecordedBeforeItRan_ = Recorded(childKernelId_) || !inherited_;
      childStarted_.release();
      childReady_.acquire();
      ready_.release();
      go_.acquire();
      childGo_.release();
      child.join();
    });
    ready_.acquire();
  }
  ~LowThread() {
    go_.release();
    thread_.join();
  }
  pid_t Tid() const { return tid_; }
  pid_t ChildTid() const { return childTid_; }
  pid_t ChildKernelId() const { return childKernelId_; }
  bool ChildRecordedBeforeItRan() const { return childRecordedBeforeItRan_; }
  std::optional<int> Inherited() const { return inherited_; }
  std::optional<int> ChildInherited() const { return childInherited_; }

 private:
  std::binary_semaphore ready_{0}, go_{0}, childStarted_{0}, childReady_{0}, childGo_{0};
  pid_t tid_ = 0, childTid_ = 0, childKernelId_ = 0;
  bool childRecordedBeforeItRan_ = false;
  std::optional<int> inherited_, childInherited_;
  std::thread thread_;
};

// Whether this process may give a thread a lower nice value than it has (root, CAP_SYS_NICE or an
// RLIMIT_NICE that allows nice 0).
bool MayRaisePriority() {
  const int own = NiceOf(ThisTid());
  bool may = false;
  std::thread probe([&] {
    const pid_t tid = ThisTid();
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), own + 1) != 0) return;
    may = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), own) == 0;
  });
  probe.join();
  return may;
}

// Lifting is for good in a process (the process is leaving): each case that lifts runs `body` in
// a child process, which reports what it found wrong on stderr and exits 1, or exits 0.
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

#define CHILD_EXPECT(cond, what)                              \
  do {                                                        \
    if (!(cond)) failures.push_back(std::string(what) + " (" #cond ")"); \
  } while (0)

TEST(LoweredThreads, ThreadsAreRecordedByThisProcessOnlyWhenAsked) {
  const int own = NiceOf(ThisTid());
  LowThread recorded(/*by=*/10, /*idle=*/false, /*recorded=*/true);
  LowThread stranger(/*by=*/7, /*idle=*/false, /*recorded=*/false);  // lowered by the program itself

  EXPECT_TRUE(Recorded(recorded.Tid()));
  EXPECT_TRUE(Recorded(recorded.ChildTid())) << "a thread it started";
  EXPECT_TRUE(recorded.ChildRecordedBeforeItRan()) << "in the record as soon as its parent had started it";
  EXPECT_EQ(recorded.ChildKernelId(), recorded.ChildTid()) << "the kernel's id, known to the parent";
  EXPECT_FALSE(Recorded(stranger.Tid()));
  EXPECT_FALSE(Recorded(stranger.ChildTid()));
  EXPECT_EQ(stranger.ChildKernelId(), stranger.ChildTid());
  EXPECT_EQ(recorded.Inherited(), own);
  EXPECT_EQ(recorded.ChildInherited(), own);
  EXPECT_EQ(stranger.Inherited(), std::nullopt);
  EXPECT_EQ(stranger.ChildInherited(), std::nullopt);
}

TEST(LoweredThreads, LiftingGivesRecordedThreadsTheirValueBackAndTouchesNoOther) {
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    const bool may = MayRaisePriority();
    LowThread recorded(/*by=*/10, /*idle=*/may, /*recorded=*/true);
    LowThread stranger(/*by=*/7, /*idle=*/false, /*recorded=*/false);
    CHILD_EXPECT(!LoweredThreadsLifted(), "lifted before anything lifted");

    LiftLoweredThreads();
    CHILD_EXPECT(LoweredThreadsLifted(), "the lifting not noted");
    CHILD_EXPECT(NiceOf(stranger.Tid()) == own + 7, "a thread nobody recorded lost its priority");
    CHILD_EXPECT(NiceOf(stranger.ChildTid()) == own + 7, "a thread nobody recorded lost its priority");
    if (!may) return;  // this process may not raise a thread's priority: nothing to lift
    for (pid_t tid : {recorded.Tid(), recorded.ChildTid()}) {
      CHILD_EXPECT(NiceOf(tid) == own, "a recorded thread kept its lowered nice value");
      CHILD_EXPECT(sched_getscheduler(tid) == SCHED_OTHER, "a recorded thread stayed in the idle class");
    }
  });
}

TEST(LoweredThreads, AThreadRecordedOrLoweredAfterTheLiftingIsLiftedAtOnce) {
  if (!MayRaisePriority()) GTEST_SKIP() << "this process may not raise a thread's priority: nothing to lift";
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    LiftLoweredThreads();
    std::thread late([&] {
      const pid_t tid = ThisTid();
      // Lowered, then recorded after the lifting: the record lifts it.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), own + 10);
      {
        LoweredThread record = LoweredThread::Self(own);
        CHILD_EXPECT(NiceOf(tid) == own, "a thread recorded after the lifting was not lifted at once");
      }
      // Recorded, then lowered after the lifting: it keeps its priority.
      LoweredThread record = LoweredThread::Self(own);
      CHILD_EXPECT(!record.LowerTo(own + 10), "a thread was lowered after the lifting");
      CHILD_EXPECT(NiceOf(tid) == own, "a thread lowered after the lifting was not lifted again");
      // Lowered otherwise (here: as a lowering that missed the flag would leave it), then checked.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), own + 10);
      record.AfterLowering();
      CHILD_EXPECT(NiceOf(tid) == own, "a thread lowered after the lifting was not lifted again");
    });
    late.join();
  });
}

// A lowered thread has started a child (at its own lowered priority) and not yet named it when
// the lifting runs: the lifting waits for the name, so that when it returns the child is lifted.
TEST(LoweredThreads, ALiftingWaitsForAThreadBeingStartedToBeNamed) {
  if (!MayRaisePriority()) GTEST_SKIP() << "this process may not raise a thread's priority: nothing to lift";
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    std::binary_semaphore created{0}, name{0}, end{0}, childGo{0};
    std::atomic<pid_t> childTid{0};
    std::thread parent([&] {
      LoweredThread self = LoweredThread::Self(own);
      (void)self.LowerTo(own + 10);
      LoweredThread record = LoweredThread::Starting(own);
      std::thread child([&] { childGo.acquire(); });
      childTid = KernelThreadId(child.native_handle());
      created.release();
      name.acquire();
      record.Started(child.native_handle());
      end.acquire();
      childGo.release();
      child.join();
    });
    created.acquire();
    CHILD_EXPECT(NiceOf(childTid) == own + 10, "the child did not start at its parent's priority");
    std::atomic<pid_t> lifterTid{0};
    std::atomic<bool> lifted{false};
    std::thread lifter([&] {
      lifterTid = ThisTid();
      LiftLoweredThreads();
      lifted = true;
    });
    // The child is named only once the lifting waits (its only sleep), or has returned.
    for (;;) {
      if (lifted.load()) break;
      if (const pid_t tid = lifterTid.load(); tid != 0) {
        char state = 0;
        if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r")) {
          (void)std::fscanf(f, "%*d (%*[^)]) %c", &state);
          std::fclose(f);
        }
        if (state == 'S') break;
      }
      std::this_thread::yield();
    }
    CHILD_EXPECT(!lifted.load(), "the lifting returned before the child being started was named");
    name.release();
    lifter.join();
    CHILD_EXPECT(NiceOf(childTid) == own, "the lifting returned with a child being started still lowered");
    end.release();
    parent.join();
  });
}

TEST(LoweredThreads, TheRecordHasNoFixedBound) {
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
    LowThread last(/*by=*/10, /*idle=*/false, /*recorded=*/true);
    LiftLoweredThreads();
    CHILD_EXPECT(NiceOf(last.Tid()) == own, "a thread recorded past the first block was not lifted");
    CHILD_EXPECT(NiceOf(last.ChildTid()) == own, "a thread recorded past the first block was not lifted");
  });
}

TEST(LoweredThreads, AForkedChildLiftsNoneOfItsParentsThreads) {
  InChild([](Failures& failures) {
    const int own = NiceOf(ThisTid());
    const bool may = MayRaisePriority();
    LowThread recorded(/*by=*/10, /*idle=*/may, /*recorded=*/true);
    const pid_t child = fork();
    if (child == 0) {
      // What a child's exit or SIGTERM does; it holds none of the parent's threads.
      const bool sees = !LoweredThreadIds().empty();
      LiftLoweredThreads();
      std::_Exit(sees ? 1 : 0);
    }
    int status = 0;
    CHILD_EXPECT(child > 0 && waitpid(child, &status, 0) == child, "no child");
    CHILD_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child saw its parent's records as its own");
    CHILD_EXPECT(NiceOf(recorded.Tid()) == own + 10, "the child's lifting raised its parent's thread");
    CHILD_EXPECT(NiceOf(recorded.ChildTid()) == own + 10, "the child's lifting raised its parent's thread");
    if (may) {
      CHILD_EXPECT(sched_getscheduler(recorded.Tid()) == SCHED_IDLE,
                   "the child's lifting took its parent's thread out of the idle class");
    }
  });
}

TEST(LoweredThreads, ARecordEndsWithItsObject) {
  const pid_t tid = ThisTid();
  {
    LoweredThread record = LoweredThread::Self(NiceOf(tid));
    LoweredThread moved(std::move(record));
    const std::vector<pid_t> ids = LoweredThreadIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tid), 1);
    EXPECT_EQ(LoweredThread::InheritedNice(), NiceOf(tid));
  }
  EXPECT_FALSE(Recorded(tid));
  EXPECT_FALSE(LoweredThread::InheritedNice().has_value());
}

}  // namespace
}  // namespace ovrt
