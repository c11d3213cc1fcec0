// The plugin executable's allocator, linked into this test with the plugin's own settings
// (pkg/malloc_conf.cc) as the plugin executable links it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "host/log/log.h"
#include "pkg/malloc_conf.h"
#include "pkg/tests/large_text.h"

extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

namespace pkg {
namespace {

template <class T>
T Read(const char* name) {
  T value{};
  size_t len = sizeof value;
  EXPECT_EQ(mallctl(name, &value, &len, nullptr, 0), 0) << name;
  return value;
}

// The settings hold (this test is linked as the plugin is): one arena, and the arena's property set
// at start, of which nothing is logged.
TEST(PluginAllocator, SettingsHold) {
  EXPECT_EQ(Read<unsigned>("opt.narenas"), 1u);
  EXPECT_EQ(Read<size_t>("arena.0.oversize_threshold"), size_t{4} << 20);
  std::string lines;
  host::log::Logger log(host::log::Level::Trace, [&](std::string_view line) { lines += line; });
  LogAllocatorSetUp(log);
  EXPECT_EQ(lines, "");
}

// 70,000 rows of 6 KiB texts (410 MiB), their times out of order, are printed and encoded for the
// host in a process whose address space is limited to 2,500,000,000 bytes (2.33 GiB). The allocator
// keeps the address space of the blocks it frees, so a table of large text needs about five times
// its text in address space (docs/memory.md): this one 2.00 GiB, where the C library's allocator
// needs 1.17 GiB.
TEST(PluginAllocatorDeathTest, LargeTextUnderAnAddressSpaceLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PrintLargeTextUnderLimit(2'500'000'000, 70'000, 6 * 1024), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pkg
