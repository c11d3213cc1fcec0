#include "host/backend/signals.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/backend/lifecycle.h"
#include "runtime/lowered_threads.h"

namespace host::backend::internal {
namespace {

// The process whose priority the child records as lowered: the child, ended by SIGTERM, leaves no
// thread of its own to look at, so the thread it lifts as it ends is another process's (a sleeper
// made by the parent at nice +10, in the idle class), named to the child in the environment (a
// death-test child runs the test again from its start).
constexpr const char* kSleeperVar = "OV_SIGNALS_TEST_SLEEPER";

int NiceOf(pid_t pid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  return errno == 0 ? nice : -100;
}

pid_t StartSleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();  // lowered by the parent, which alone changes its priority
  }
  return pid;
}

// How the child is ended: by a SIGTERM before serving started (the handler is installed first
// thing, as the plugin's main does, before anything is lowered), while the stop that the first one
// started is under way, or by one after the watcher has stopped (Serve has returned, the process is
// on its way out).
enum class When { kBeforeServing, kStopUnderWay, kWatcherStopped };

// The child: records the sleeper as lowered, then ends as a plugin does under a storm of SIGTERM.
[[noreturn]] void EndBySignals(pid_t sleeper, int nice, When when) {
  alarm(60);
  EndBySigtermUntilWatched();
  ovrt::LoweredThread record(sleeper, nice);
  if (when == When::kBeforeServing) {
    ::kill(::getpid(), SIGTERM);
    for (;;) pause();
  }
  StopEvent stop;
  SignalWatcher watcher(&stop);
  if (watcher.Start()) std::_Exit(2);
  ::kill(::getpid(), SIGTERM);  // the first starts the stop
  (void)stop.Wait();
  std::fprintf(stderr, "stopping\n");
  watcher.StopUnderWay();
  if (when == When::kWatcherStopped) watcher.Stop();
  ::kill(::getpid(), SIGTERM);  // the next ends the process
  for (;;) pause();
}

TEST(SignalWatcherDeathTest, ASigtermThatEndsTheProcessLiftsTheLoweredThreadsFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int own = NiceOf(0);
  pid_t sleeper = 0;
  if (const char* named = std::getenv(kSleeperVar)) {
    sleeper = static_cast<pid_t>(std::atoi(named));  // the death-test child: the parent's sleeper
  } else {
    sleeper = StartSleeper();
    ASSERT_GT(sleeper, 0);
    ASSERT_EQ(setenv(kSleeperVar, std::to_string(sleeper).c_str(), 1), 0);
  }
  const int lowered = std::min(own + 10, 19);
  auto lower = [&] {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(sleeper), lowered);
    sched_param none{};
    (void)sched_setscheduler(sleeper, SCHED_IDLE, &none);
  };
  lower();
  const bool mayRaise = lowered > own && NiceOf(sleeper) == lowered &&
                        setpriority(PRIO_PROCESS, static_cast<id_t>(sleeper), own) == 0;
  struct Case {
    const char* name;
    When when;
    const char* says;  // on stderr before the end
  };
  for (const Case& c : {Case{"before serving started", When::kBeforeServing, ""},
                        Case{"while the stop is under way", When::kStopUnderWay, "stopping"},
                        Case{"after the watcher stopped", When::kWatcherStopped, "stopping"}}) {
    if (!mayRaise) break;
    SCOPED_TRACE(c.name);
    lower();
    EXPECT_EXIT(EndBySignals(sleeper, own, c.when), ::testing::KilledBySignal(SIGTERM), c.says);
    EXPECT_EQ(NiceOf(sleeper), own) << "the recorded thread kept its lowered priority";
    EXPECT_NE(sched_getscheduler(sleeper), SCHED_IDLE) << "the recorded thread stayed in the idle class";
  }
  ::kill(sleeper, SIGKILL);
  (void)waitpid(sleeper, nullptr, 0);
  (void)unsetenv(kSleeperVar);
  if (!mayRaise) GTEST_SKIP() << "this process may not lower and raise a thread's priority: nothing to lift";
}

}  // namespace
}  // namespace host::backend::internal
