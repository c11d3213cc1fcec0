#include "host/backend/call_workers.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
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

// Polls `pred` for up to 10 s (the machine may be busy).
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A worker that releases itself is handed the next task, even before its own task has returned;
// it is named after what it does.
TEST(CallWorkers, ReleasedWorkerTakesTheNextTask) {
  CallWorkers workers;
  std::promise<void> nextRun;
  std::future<void> nextRunDone = nextRun.get_future();
  std::atomic<pid_t> first{0}, second{0};
  std::atomic<bool> released{false};
  std::string busyName, releasedName;
  ASSERT_TRUE(workers.Run([&](const CallWorkers::Release& release) {
    first = ThisThreadID();
    busyName = ThreadName(first);
    release();
    releasedName = ThreadName(first);
    released = true;
    nextRunDone.wait();  // the next task is handed over while this one still runs
  }));
  ASSERT_TRUE(Eventually([&] { return released.load(); }));
  EXPECT_EQ(workers.Idle(), 1);
  std::promise<void> secondDone;
  ASSERT_TRUE(workers.Run([&](const CallWorkers::Release&) {
    second = ThisThreadID();
    secondDone.set_value();
  }));
  nextRun.set_value();
  secondDone.get_future().wait();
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
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(workers.Run([&, gate](const CallWorkers::Release&) {
      ++running;
      gate.wait();
    }));
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == kTasks; }));
  EXPECT_EQ(workers.Alive(), kTasks);
  go.set_value();
  EXPECT_TRUE(Eventually([&] { return workers.Idle() == kTasks; }));
  EXPECT_EQ(workers.Alive(), kTasks);
}

TEST(CallWorkers, IdleWorkersEndAfterTheIdleLimit) {
  CallWorkers workers(50ms);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.Run([gate](const CallWorkers::Release&) { gate.wait(); }));
  go.set_value();
  EXPECT_TRUE(Eventually([&] { return workers.Alive() == 0; }));
  EXPECT_EQ(workers.Idle(), 0);
  // A new task after they ended gets a new worker.
  std::promise<void> ran;
  ASSERT_TRUE(workers.Run([&](const CallWorkers::Release&) { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// A worker past the point where it gives its allocator cache back still takes the next task, and
// ends at the idle limit counted from the end of its last task.
TEST(CallWorkers, WorkerPastItsCacheReleaseTakesTheNextTask) {
  CallWorkers workers(/*idleLimit=*/600ms, /*releaseCacheAfter=*/50ms);
  ASSERT_TRUE(workers.Run([](const CallWorkers::Release&) {}));
  ASSERT_TRUE(Eventually([&] { return workers.Idle() == 1; }));
  std::this_thread::sleep_for(150ms);
  std::promise<void> ran;
  ASSERT_TRUE(workers.Run([&](const CallWorkers::Release&) { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(workers.Alive(), 1);  // the same worker, or (on a stalled machine) one that replaced it
  EXPECT_TRUE(Eventually([&] { return workers.Alive() == 0; }));
}

// At the end of serving the idle workers end, and a call that still runs keeps its worker until
// it returns.
TEST(CallWorkers, DestroyedPoolEndsIdleWorkersAndLetsBusyOnesFinish) {
  // Workers of pools destroyed before this test may still be ending.
  ASSERT_TRUE(Eventually([] { return ThreadsNamed("ov-call") + ThreadsNamed("ov-call-idle") == 0; }));
  auto workers = std::make_unique<CallWorkers>();
  std::promise<void> first, go, busyStarted, busyDone;
  std::shared_future<void> firstGate = first.get_future().share(), gate = go.get_future().share();
  // Two workers that become idle.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(workers->Run([firstGate](const CallWorkers::Release&) { firstGate.wait(); }));
  first.set_value();
  ASSERT_TRUE(Eventually([&] { return workers->Idle() == 2; }));
  ASSERT_TRUE(workers->Run([&, gate](const CallWorkers::Release&) {
    busyStarted.set_value();
    gate.wait();
    busyDone.set_value();
  }));
  busyStarted.get_future().wait();
  workers.reset();
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("ov-call-idle") == 0; }));
  EXPECT_EQ(ThreadsNamed("ov-call"), 1);
  go.set_value();
  EXPECT_EQ(busyDone.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("ov-call") + ThreadsNamed("ov-call-idle") == 0; }));
}

}  // namespace
}  // namespace host::backend::internal
