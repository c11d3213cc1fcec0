// Kept threads: tasks that wait run at once side by side, each on a thread of its own, and the
// threads rest afterwards for the next tasks instead of ending.
#include "ovapi/utils/kept_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ovapi/utils/tests/threads.h"

namespace {

using ovapi::utils::KeptThreads;
using ovapi_testing::Eventually;
using ovapi_testing::ThreadsNamed;

// Starts `n` tasks that each wait until all `n` have started, and waits until they have ended.
void RunTogether(int n) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int ended = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(KeptThreads::Shared().Start([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == n; });
      ++ended;
      cv.notify_all();
    }));
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ended == n; });
}

TEST(KeptThreads, TasksThatWaitRunSideBySideAndTheirThreadsAreKept) {
  KeptThreads& threads = KeptThreads::Shared();
  RunTogether(6);  // would never end if a task waited for another's thread
  ASSERT_TRUE(Eventually([&] {
    return threads.Resting() >= 6 && static_cast<size_t>(ThreadsNamed("ov-recv")) == threads.Resting();
  }));
  const size_t resting = threads.Resting();
  const int kept = ThreadsNamed("ov-recv");
  // The next tasks go to the threads at rest: no thread is started for them.
  for (int round = 0; round < 20; ++round) {
    RunTogether(3);
    ASSERT_TRUE(Eventually([&] { return threads.Resting() == resting; }));
  }
  EXPECT_EQ(ThreadsNamed("ov-recv"), kept);
}

TEST(KeptThreads, AtMostSixteenRestAfterABurst) {
  RunTogether(24);
  // A thread that finds sixteen at rest ends instead of resting.
  EXPECT_TRUE(Eventually([&] { return ThreadsNamed("ov-recv") <= 16; }));
  EXPECT_LE(KeptThreads::Shared().Resting(), 16u);
}

}  // namespace
