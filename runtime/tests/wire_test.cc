#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/room.h"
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

// A repeated string field's run of elements of every size about a string's inline room, read
// without a room and under one: the same strings either way, and the room holds exactly the list's
// buffer and each string's own (what it gives back when a value goes). An encoding cut inside an
// element keeps the elements before it, and gives the same error both ways.
TEST(Reader, AStringListIsTheSameUnderARoomWhichCountsWhatItsStringsHold) {
  const Error negative = New("negative length"), overflow = New("overflow"), endGroup = New("end group");
  const Errors errs{&negative, &overflow, &endGroup};
  std::vector<uint8_t> b;
  std::vector<std::string> want;
  for (size_t n : {0, 1, 15, 16, 17, 29, 30, 31, 100, 1000}) {
    want.emplace_back(n, static_cast<char>('a' + want.size()));
    b.push_back(0x0a);  // field 1, length-delimited
    for (uint64_t v = n; ; v >>= 7) {
      b.push_back(static_cast<uint8_t>(v < 0x80 ? v : (v & 0x7f) | 0x80));
      if (v < 0x80) break;
    }
    b.insert(b.end(), want.back().begin(), want.back().end());
  }
  auto read = [&](std::span<const uint8_t> data, std::optional<std::vector<std::string>>& list) -> Error {
    Reader r(data, errs);
    while (r.More()) {
      int32_t num = 0;
      int wt = 0;
      if (Error err = r.Tag("M", &num, &wt)) return err;
      if (Error err = r.AppendString(list)) return err;
    }
    return nullptr;
  };
  for (size_t cut : {size_t{0}, size_t{500}}) {
    SCOPED_TRACE(cut == 0 ? "whole" : "cut inside the last element");
    const std::span<const uint8_t> data(b.data(), b.size() - cut);
    const std::vector<std::string> kept(want.begin(), want.end() - (cut == 0 ? 0 : 1));
    const Error wantErr = cut == 0 ? nullptr : ErrUnexpectedEnd;

    std::optional<std::vector<std::string>> plain;
    EXPECT_EQ(read(data, plain), wantErr);
    EXPECT_EQ(plain, kept);

    Room room;
    std::optional<std::vector<std::string>> counted;
    {
      Room::Scope scope(room);
      EXPECT_EQ(read(data, counted), wantErr);
    }
    EXPECT_EQ(counted, kept);
    size_t held = ListBlock<std::string>(counted->capacity());
    for (const std::string& s : *counted) held += StringBlock(s);
    EXPECT_EQ(room.Held(), held);
  }
}

}  // namespace
}  // namespace ovrt::wire
