#include "runtime/lowered_threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <semaphore>
#include <thread>

namespace ovrt {
namespace {

pid_t ThisTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int NiceOf(pid_t tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : -100;
}

// A thread that lowers itself by `by` (and enters the idle class where `idle` is asked and the
// process may leave it again), records itself as lowered when asked, and waits to be let go.
class LowThread {
 public:
  LowThread(int by, bool idle, bool recorded) {
    thread_ = std::thread([=, this] {
      tid_ = ThisTid();
      const int own = NiceOf(tid_);
      std::optional<LoweredThread> record;
      if (recorded) record.emplace(LoweredThread::Self(own));
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), own + by);
      if (idle) {
        sched_param none{};
        (void)sched_setscheduler(tid_, SCHED_IDLE, &none);
      }
      inherited_ = LoweredThread::InheritedNice();
      // A thread this one starts records itself with the value this one passes on, as the key
      // supply's threads do.
      std::thread child([this, passed = inherited_] {
        std::optional<LoweredThread> childRecord;
        if (passed) childRecord.emplace(LoweredThread::Self(*passed));
        childTid_ = ThisTid();
        childInherited_ = LoweredThread::InheritedNice();
        childReady_.release();
        childGo_.acquire();
      });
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
  std::optional<int> Inherited() const { return inherited_; }
  std::optional<int> ChildInherited() const { return childInherited_; }

 private:
  std::binary_semaphore ready_{0}, go_{0}, childReady_{0}, childGo_{0};
  pid_t tid_ = 0, childTid_ = 0;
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

TEST(LoweredThreads, LiftingGivesRecordedThreadsTheirValueBackAndTouchesNoOther) {
  const int own = NiceOf(ThisTid());
  const bool may = MayRaisePriority();
  LowThread recorded(/*by=*/10, /*idle=*/may, /*recorded=*/true);
  LowThread stranger(/*by=*/7, /*idle=*/false, /*recorded=*/false);  // lowered by the program itself

  const std::vector<pid_t> ids = LoweredThreadIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), recorded.Tid()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), recorded.ChildTid()), ids.end()) << "a thread it started";
  EXPECT_EQ(std::find(ids.begin(), ids.end(), stranger.Tid()), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), stranger.ChildTid()), ids.end());
  EXPECT_EQ(recorded.Inherited(), own);
  EXPECT_EQ(recorded.ChildInherited(), own);
  EXPECT_EQ(stranger.ChildInherited(), std::nullopt);
  EXPECT_FALSE(LoweredThreadsLifted());

  LiftLoweredThreads();
  EXPECT_TRUE(LoweredThreadsLifted());
  EXPECT_EQ(NiceOf(stranger.Tid()), own + 7) << "a thread nobody recorded keeps its priority";
  EXPECT_EQ(NiceOf(stranger.ChildTid()), own + 7);
  if (!may) GTEST_SKIP() << "this process may not raise a thread's priority: nothing to lift";
  for (pid_t tid : {recorded.Tid(), recorded.ChildTid()}) {
    EXPECT_EQ(NiceOf(tid), own) << tid;
    EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER) << tid;
  }
}

TEST(LoweredThreads, ARecordEndsWithItsObject) {
  const pid_t tid = ThisTid();
  {
    LoweredThread record = LoweredThread::Self(NiceOf(tid));
    LoweredThread moved(std::move(record));
    const std::vector<pid_t> ids = LoweredThreadIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tid), 1);
    EXPECT_TRUE(LoweredThread::InheritedNice().has_value());
  }
  const std::vector<pid_t> ids = LoweredThreadIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tid), 0);
  EXPECT_FALSE(LoweredThread::InheritedNice().has_value());
}

}  // namespace
}  // namespace ovrt
