#include "host/backend/call_workers.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host::backend::internal {
namespace {

using namespace std::chrono_literals;

pid_t ThisThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string ThreadName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && ThreadName(std::stoi(e->d_name)) == name) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Polls `pred` for up to 20 s: the event ends the wait, the bound only a worker that never comes
// (the machine may be busy).
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate that tasks wait at until it is opened; opened at the latest when it goes.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard lock(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }
  // What a task calls to wait at the gate.
  std::function<void()> Wait() const {
    return [s = s_] {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->open; });
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The tasks a case hands to the workers, each counted until it is gone (run and returned, or
// dropped unrun); when this goes, it waits until none is left, so that no task outlives what its
// case made on any way out of it. Declare it after what the tasks touch, and the gates they wait
// at after it (they open first). The wait is bounded: a task still there after a minute (one that
// never ran, or never returned) ends the process with a message naming what it waited for, since
// the case cannot leave while a task may still touch what it made.
class Tasks {
 public:
  static constexpr auto kWait = 60s;
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() {
    std::unique_lock lock(s_->mu);
    if (s_->cv.wait_for(lock, kWait, [&] { return s_->alive == 0; })) return;
    std::fprintf(stderr,
                 "%s: %d of the %d tasks handed to the workers neither ran and returned nor were dropped within "
                 "%lld s of the case's end; ending the process\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(), s_->alive, s_->handed,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWait).count()));
    std::fflush(stderr);
    std::abort();
  }
  std::function<void(const CallWorkers::Release&)> operator()(std::function<void(const CallWorkers::Release&)> task) {
    {
      std::lock_guard lock(s_->mu);
      ++s_->alive;
      ++s_->handed;
    }
    return [token = std::make_shared<Token>(s_), task = std::move(task)](const CallWorkers::Release& release) {
      task(release);
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int alive = 0;
    int handed = 0;
  };
  struct Token {
    explicit Token(std::shared_ptr<State> s) : s(std::move(s)) {}
    ~Token() {
      std::lock_guard lock(s->mu);
      --s->alive;
      s->cv.notify_all();
    }
    std::shared_ptr<State> s;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A worker that releases itself is handed the next task, even before its own task has returned;
// it is named after what it does.
TEST(CallWorkers, ReleasedWorkerTakesTheNextTask) {
  CallWorkers workers;
  std::atomic<pid_t> first{0}, second{0};
  std::atomic<bool> released{false}, secondRan{false};
  std::string busyName, releasedName;
  Tasks tasks;
  Gate nextRun;  // the next task is handed over while the first one still runs
  ASSERT_TRUE(workers.Run(tasks([&, wait = nextRun.Wait()](const CallWorkers::Release& release) {
    first = ThisThreadID();
    busyName = ThreadName(first);
    release();
    releasedName = ThreadName(first);
    released = true;
    wait();
  })));
  ASSERT_TRUE(Eventually([&] { return released.load(); }));
  EXPECT_EQ(workers.Idle(), 1);
  ASSERT_TRUE(workers.Run(tasks([&](const CallWorkers::Release&) {
    second = ThisThreadID();
    secondRan = true;
  })));
  nextRun.Open();
  ASSERT_TRUE(Eventually([&] { return secondRan.load(); }));
  EXPECT_EQ(second.load(), first.load());
  EXPECT_EQ(workers.Alive(), 1);
  EXPECT_EQ(busyName, "ov-call");
  EXPECT_EQ(releasedName, "ov-call-idle");
  EXPECT_TRUE(Eventually([&] { return workers.Idle() == 1 && ThreadName(first) == "ov-call-idle"; }));
}

// Calls that block do not hold up others: each task gets a worker of its own at once, however
// many are busy, and the workers are kept for reuse afterwards.
TEST(CallWorkers, BlockedTasksDoNotQueueOthers) {
  constexpr int kTasks = 12;
  CallWorkers workers;
  std::atomic<int> running{0};
  Tasks tasks;
  Gate go;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(workers.Run(tasks([&, wait = go.Wait()](const CallWorkers::Release&) {
      ++running;
      wait();
    })));
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == kTasks; }));
  EXPECT_EQ(workers.Alive(), kTasks);
  go.Open();
  EXPECT_TRUE(Eventually([&] { return workers.Idle() == kTasks; }));
  EXPECT_EQ(workers.Alive(), kTasks);
}

TEST(CallWorkers, IdleWorkersEndAfterTheIdleLimit) {
  CallWorkers workers(50ms);
  std::atomic<bool> ran{false};
  Tasks tasks;
  Gate go;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.Run(tasks([wait = go.Wait()](const CallWorkers::Release&) { wait(); })));
  go.Open();
  EXPECT_TRUE(Eventually([&] { return workers.Alive() == 0; }));
  EXPECT_EQ(workers.Idle(), 0);
  // A new task after they ended gets a new worker.
  ASSERT_TRUE(workers.Run(tasks([&](const CallWorkers::Release&) { ran = true; })));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// A worker past the point where it gives its allocator cache back still takes the next task, and
// ends at the idle limit counted from the end of its last task.
TEST(CallWorkers, WorkerPastItsCacheReleaseTakesTheNextTask) {
  CallWorkers workers(/*idleLimit=*/600ms, /*releaseCacheAfter=*/50ms);
  std::atomic<bool> ran{false};
  Tasks tasks;
  ASSERT_TRUE(workers.Run(tasks([](const CallWorkers::Release&) {})));
  ASSERT_TRUE(Eventually([&] { return workers.Idle() == 1; }));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(workers.Run(tasks([&](const CallWorkers::Release&) { ran = true; })));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_LE(workers.Alive(), 1);  // the same worker, or (on a stalled machine) one that replaced it
  EXPECT_TRUE(Eventually([&] { return workers.Alive() == 0; }));
}

// At the end of serving the idle workers end, and a call that still runs keeps its worker until
// it returns.
TEST(CallWorkers, DestroyedPoolEndsIdleWorkersAndLetsBusyOnesFinish) {
  // Workers of pools destroyed before this test may still be ending.
  ASSERT_TRUE(Eventually([] { return ThreadsNamed("ov-call") + ThreadsNamed("ov-call-idle") == 0; }));
  auto workers = std::make_unique<CallWorkers>();
  std::atomic<bool> busyStarted{false}, busyDone{false};
  Tasks tasks;
  Gate first, go;
  // Two workers that become idle.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(workers->Run(tasks([wait = first.Wait()](const CallWorkers::Release&) { wait(); })));
  }
  first.Open();
  ASSERT_TRUE(Eventually([&] { return workers->Idle() == 2; }));
  ASSERT_TRUE(workers->Run(tasks([&, wait = go.Wait()](const CallWorkers::Release&) {
    busyStarted = true;
    wait();
    busyDone = true;
  })));
  ASSERT_TRUE(Eventually([&] { return busyStarted.load(); }));
  workers.reset();
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("ov-call-idle") == 0; }));
  EXPECT_EQ(ThreadsNamed("ov-call"), 1);
  go.Open();
  EXPECT_TRUE(Eventually([&] { return busyDone.load(); }));
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("ov-call") + ThreadsNamed("ov-call-idle") == 0; }));
}

}  // namespace
}  // namespace host::backend::internal
