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

// A packed varint run read without a room and under one: the same values either way (an enum's
// through int32, negative ones ten bytes long; 8-byte values whole), and the room holds exactly
// the list's buffer, whether the list grew by doubling (enums) or was reserved for the run up front
// (int64). A run cut inside its last value keeps the values before it, with the same error both
// ways; a room that refuses a doubling leaves the list full of the values that fitted, and
// ErrNoRoom.
TEST(Reader, APackedRunIsTheSameUnderARoomWhichCountsTheListsBuffer) {
  const Error negative = New("negative length"), overflow = New("overflow"), endGroup = New("end group");
  const Errors errs{&negative, &overflow, &endGroup};
  enum class Kind : int32_t {};
  auto check = [&]<class T>(bool reserve, const char* name) {
    SCOPED_TRACE(name);
    std::vector<T> want;
    std::vector<uint8_t> payload;
    for (int64_t i = 0; i < 300; i++) {
      const int64_t x = i % 7 == 3 ? -i * 1000003 : i * i * i;  // 1 to 10 bytes
      want.push_back(static_cast<T>(x));
      for (uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(want.back()));; v >>= 7) {
        payload.push_back(static_cast<uint8_t>(v < 0x80 ? v : (v & 0x7f) | 0x80));
        if (v < 0x80) break;
      }
    }
    auto encode = [](const std::vector<uint8_t>& p) {
      std::vector<uint8_t> b = p;  // field 1, length-delimited; a two-byte length
      const uint8_t head[] = {0x0a, static_cast<uint8_t>(0x80 | (p.size() & 0x7f)), static_cast<uint8_t>(p.size() >> 7)};
      b.insert(b.begin(), std::begin(head), std::end(head));
      return b;
    };
    auto read = [&](const std::vector<uint8_t>& b, std::optional<std::vector<T>>& list) -> Error {
      Reader r(b, errs);
      int32_t num = 0;
      int wt = 0;
      if (Error err = r.Tag("M", &num, &wt)) return err;
      return r.PackedVarints(list, reserve);
    };
    for (bool cut : {false, true}) {
      SCOPED_TRACE(cut ? "cut inside the last value" : "whole");
      std::vector<uint8_t> p = payload;
      if (cut) p.pop_back();  // the last value is several bytes long: it stays continued
      const std::vector<uint8_t> b = encode(p);
      const std::vector<T> kept(want.begin(), want.end() - (cut ? 1 : 0));
      const Error wantErr = cut ? ErrUnexpectedEnd : nullptr;

      std::optional<std::vector<T>> plain;
      EXPECT_EQ(read(b, plain), wantErr);
      EXPECT_EQ(plain, kept);

      Room room;
      std::optional<std::vector<T>> counted;
      {
        Room::Scope scope(room);
        EXPECT_EQ(read(b, counted), wantErr);
      }
      ASSERT_TRUE(counted.has_value());
      EXPECT_EQ(*counted, kept);
      EXPECT_EQ(room.Held(), ListBlock<T>(counted->capacity()));
    }
    if (!reserve) {
      // Room for the list of 128 values, not for it and its doubled buffer at once.
      Room room(ListBlock<T>(128) + ListBlock<T>(256) - 1);
      std::optional<std::vector<T>> counted;
      {
        Room::Scope scope(room);
        EXPECT_EQ(read(encode(payload), counted), ErrNoRoom);
      }
      ASSERT_TRUE(counted.has_value());
      EXPECT_EQ(*counted, std::vector<T>(want.begin(), want.begin() + 128));
      EXPECT_EQ(room.Held(), ListBlock<T>(counted->capacity()));
    }
  };
  check.operator()<Kind>(false, "enum, grown by doubling");
  check.operator()<int64_t>(true, "int64, reserved for the run");
}

}  // namespace
}  // namespace ovrt::wire
