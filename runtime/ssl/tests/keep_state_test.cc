#include "runtime/ssl/keep_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

// The probe's exit status; the shell gives 128 plus the signal when one ended it.
int RunProbe(const std::string& args) {
  const int status = std::system(("'" + std::string(KEEP_STATE_PROBE) + "'" + args).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A thread that ends while the process exits still finds the TLS state it uses. The probe holds
// its thread until after the exit handlers that TLS registers have run. Left to its own clean-up
// at exit, TLS fails the thread's work there or the process dies by SIGSEGV (which shows that the
// probe reaches that order).
TEST(KeepStateUntilExit, ThreadsThatEndDuringTheExitStillFindTheState) {
  EXPECT_EQ(RunProbe(""), 0);
  EXPECT_NE(RunProbe(" --plain"), 0);
}

}  // namespace
