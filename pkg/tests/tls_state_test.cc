#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

// The plugin keeps the TLS library's state until it exits whichever of its two first uses comes
// first, KeepStateUntilExit or the key supply: a thread that ends while a process exits still
// finds the state when the key supply initialised TLS first (see keep_state_probe.h).
TEST(PluginStart, KeySupplyKeepsTheTLSStateUntilExit) {
  const int status = std::system(("'" + std::string(KEY_SUPPLY_TLS_PROBE) + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the thread failed to use TLS; 128 + N: killed by signal N";
}

}  // namespace
