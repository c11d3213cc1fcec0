#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/wire.h"

namespace ovrt::wire {
namespace {

// The one varint decoder: its value, where it stops, and what a failed read leaves behind (the
// bits read so far, which decoders store in the field).
TEST(ReadVarint, ValuesEndsAndFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int64_t start, limit;
    VarintStatus status;
    uint64_t v;
    int64_t pos;
  };
  const std::vector<uint8_t> ten_ff = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto with = [&](uint8_t last) {
    std::vector<uint8_t> b(ten_ff.begin(), ten_ff.end() - 1);
    b.push_back(last);
    return b;
  };
  std::vector<uint8_t> eleven = ten_ff;
  eleven.push_back(0x01);
  const Case cases[] = {
      {"one byte", {0x05}, 0, 1, VarintStatus::kOk, 5, 1},
      {"two bytes", {0xac, 0x02}, 0, 2, VarintStatus::kOk, 300, 2},
      {"2^32 + 5", {0x85, 0x80, 0x80, 0x80, 0x10}, 0, 5, VarintStatus::kOk, 4294967301u, 5},
      {"largest value", with(0x01), 0, 10, VarintStatus::kOk, UINT64_MAX, 10},
      {"tenth byte's high bits dropped", with(0x7f), 0, 10, VarintStatus::kOk, UINT64_MAX, 10},
      {"starts at pos, stops before the rest", {0xff, 0x01, 0x02}, 1, 3, VarintStatus::kOk, 1, 2},
      {"eleven bytes overflow", eleven, 0, 11, VarintStatus::kOverflow, UINT64_MAX, 10},
      {"ten bytes all continued", ten_ff, 0, 10, VarintStatus::kOverflow, UINT64_MAX, 10},
      {"cut short", {0x85, 0x80}, 0, 2, VarintStatus::kTruncated, 5, 2},
      {"limit before the buffer's end", {0x85, 0x80, 0x80, 0x01}, 0, 2, VarintStatus::kTruncated, 5, 2},
      {"nothing left", {0x01}, 1, 1, VarintStatus::kTruncated, 0, 1},
  };
  for (const Case& c : cases) {
    int64_t pos = c.start;
    uint64_t v = 99;
    EXPECT_EQ(ReadVarint(c.in.data(), pos, c.limit, v), c.status) << c.name;
    EXPECT_EQ(v, c.v) << c.name;
    EXPECT_EQ(pos, c.pos) << c.name;
  }
}

}  // namespace
}  // namespace ovrt::wire
