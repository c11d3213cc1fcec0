// The room keeps what its `more` grants: the takes within a grant ask nothing.
#include "runtime/room.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

TEST(Room, AGrantIsKeptAsTheLimitSoTheTakesWithinItAskNothing) {
  std::vector<size_t> asked;
  bool refuse = false;
  ovrt::Room room(1024, [&](size_t total) -> size_t {
    asked.push_back(total);
    return refuse ? 0 : 2 * total;
  });
  // One byte at a time to 64 KiB past the first limit: a few asks, each past the last grant.
  for (size_t i = 0; i < (size_t{64} << 10) + 1024; ++i) ASSERT_TRUE(room.Take(1));
  EXPECT_LE(asked.size(), 7u);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GT(asked[i], 2 * asked[i - 1] - 1);
  EXPECT_GE(room.Limit(), room.Held());
  EXPECT_EQ(room.Limit(), 2 * asked.back());

  // Refused, the limit stays, the take is refused, and the need says what it needed.
  refuse = true;
  const size_t limit = room.Limit();
  EXPECT_FALSE(room.Take(limit));
  EXPECT_EQ(room.Limit(), limit);
  EXPECT_EQ(room.Need(), room.Held() + limit);

  // Reached ahead: granted, the takes up to it ask nothing; refused, nothing changes.
  EXPECT_FALSE(room.Reach(limit + 1));
  EXPECT_EQ(room.Limit(), limit);
  refuse = false;
  asked.clear();
  EXPECT_TRUE(room.Reach(limit + 100));
  EXPECT_EQ(asked, std::vector<size_t>{limit + 100});
  EXPECT_TRUE(room.Reach(limit));
  EXPECT_EQ(asked.size(), 1u);
}

TEST(Room, UnreservingLowersThePeakNeverBelowWhatIsHeld) {
  ovrt::Room room;
  ASSERT_TRUE(room.Take(1000));
  room.Give(600);
  room.Unreserve(100);
  EXPECT_EQ(room.Peak(), 900u);
  room.Unreserve(10000);
  EXPECT_EQ(room.Peak(), 400u);
  EXPECT_EQ(room.Held(), 400u);
}

}  // namespace
