#include "runtime/no_destructor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

#include "runtime/error.h"

namespace ovrt {
namespace {

// Whatever the value, the wrapper is trivially destructible: a static one registers nothing to run
// at exit, and nothing of it changes there.
static_assert(std::is_trivially_destructible_v<NoDestructor<std::atomic<bool>>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<std::array<int, 2>>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<std::mutex>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<std::map<int, std::string>>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<Error>>);

// A trivially destructible value is made at compile time (these do not compile otherwise).
constinit NoDestructor<std::atomic<int>> counter(7);
constinit NoDestructor<std::array<int, 2>> pair(std::array<int, 2>{-1, -1});
constinit const NoDestructor<const char*> text("kept");

// Any other value is made by the wrapper's initialiser, at an address fixed before it runs.
const NoDestructor<std::map<int, std::string>> names(std::map<int, std::string>{{1, "one"}, {2, "two"}});
constinit const void* namesAt = &names;

TEST(NoDestructor, HoldsItsValue) {
  EXPECT_EQ(counter->fetch_add(1) + 1, 8);
  EXPECT_EQ((*pair)[0], -1);
  EXPECT_STREQ(*text, "kept");
  EXPECT_EQ(namesAt, static_cast<const void*>(names.get()));
  EXPECT_EQ(names->at(2), "two");
  static NoDestructor<std::mutex> mu;
  std::lock_guard<std::mutex> lock(*mu);
  static const NoDestructor<std::string> local(3, 'x');
  EXPECT_EQ(*local, "xxx");
}

}  // namespace
}  // namespace ovrt
