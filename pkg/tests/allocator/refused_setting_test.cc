// The plugin's allocator settings (pkg/malloc_conf.cc) before an allocator that refuses the one it
// sets at start, as a build of jemalloc without the property does: the refusal is logged.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/log/log.h"
#include "pkg/malloc_conf.h"

// The allocator's control interface, answering every name as one it does not know.
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) { return ENOENT; }

namespace pkg {
namespace {

TEST(PluginAllocatorSetUp, RefusedSettingIsLogged) {
  std::vector<std::string> lines;
  host::log::Logger log(host::log::Level::Debug, [&](std::string_view line) { lines.emplace_back(line); });
  LogAllocatorSetUp(log);
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["@level"], "warn");
  EXPECT_EQ(line["@message"], "Allocator setting refused: arena.0.oversize_threshold = 4194304: " +
                                  std::string(std::strerror(ENOENT)) +
                                  "; freed runs of 4 MiB and more decay instead of going back at once");
  // The line carries its message and nothing beside it.
  EXPECT_EQ(line.size(), 3u) << line.dump();
}

}  // namespace
}  // namespace pkg
