/*
 * Checks the text helpers of runtime/text.h against fixed tables of inputs and the exact strings
 * they must produce. Most tests loop over a case table and tag each failure with the case name.
 * The cases sit on the edges of each rule: where double notation switches, where UTF-8 stops being
 * valid, which code points count as printable, and where a Timestamp leaves its valid range. A
 * last test pushes pseudo-random bit patterns through FormatDouble and std::strtod to check that
 * every finite value reads back exactly.
 */
#include "runtime/text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ovrt {
namespace {

TEST(FormatDouble, ShortestDigitsAndNotation) {
  struct Case {
    const char* name;
    double v;
    const char* want;
  };
  // The pairs straddle the notation rule: 100000 has decimal exponent 5 and stays plain, while
  // 1000000 has exponent 6 and switches to exponent form. 0.0001 (exponent -4) stays plain, while
  // 0.00001 (exponent -5) does not. The 0.1 + 0.2 case shows that the shortest digits that
  // round-trip can still be many.
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"two", 2.0, "2"},
      {"one and a half", 1.5, "1.5"},
      {"last plain integer", 100000.0, "100000"},
      {"six digits with fraction", 123456.5, "123456.5"},
      {"first exponent", 1000000.0, "1e+06"},
      {"exponent with fraction", 1234567.0, "1.234567e+06"},
      {"smallest plain", 0.0001, "0.0001"},
      {"first negative exponent", 0.00001, "1e-05"},
      {"three-digit exponent", 1e100, "1e+100"},
      {"negative plain", -2.25, "-2.25"},
      {"negative exponent form", -1.5e-7, "-1.5e-07"},
      {"shortest round trip", 0.1, "0.1"},
      {"no float noise", 0.1 + 0.2, "0.30000000000000004"},
      {"plain with zeros after point", 0.00123, "0.00123"},
      {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"min subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"NaN", std::nan(""), "NaN"},
      {"+Inf", std::numeric_limits<double>::infinity(), "+Inf"},
      {"-Inf", -std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // The case name is streamed into the failure message so that a failing row can be identified
  // inside the loop.
  for (const Case& c : cases) EXPECT_EQ(FormatDouble(c.v), c.want) << c.name;
}

TEST(FormatHex, LowerCaseWithoutLeadingZeros) {
  EXPECT_EQ(FormatHex(0), "0x0");
  EXPECT_EQ(FormatHex(1), "0x1");
  EXPECT_EQ(FormatHex(255), "0xff");
  EXPECT_EQ(FormatHex(18446744073709551615ull), "0xffffffffffffffff");
  EXPECT_EQ(FormatUint(18446744073709551615ull), "18446744073709551615");
  // The most negative int64 has no positive counterpart in int64, so its decimal text is an edge
  // case on its own.
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(QuoteString, EscapesLikeSourceText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "t1", R"("t1")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"space is printable", "a b", R"("a b")"},
      {"letters kept in UTF-8", "h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\""},
      {"symbol above BMP kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement char is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"soft hyphen (format)", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"format char above BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"unassigned above BMP", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"invalid lone byte", "a\xff" "b", R"("a\xffb")"},
      {"lone continuation", "\x80", R"("\x80")"},
      {"truncated sequence", "\xe6\x97", R"("\xe6\x97")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"invalid then valid", "\xe6" "\xc3\xa9", "\"\\xe6\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteString(c.in), c.want) << c.name;
}

// Reading backward must agree with reading forward: the last character is valid only when the
// forward decoder accepts it and it ends exactly at the end.
TEST(DecodeLastUTF8, AgreesWithTheForwardDecoder) {
  struct Case {
    const char* name;
    std::string in;
    char32_t code;
    size_t len;  // 0: the last byte ends no valid character
  };
  // A bad byte before the last character does not spoil that character: "\xff\xc3\xa9" still ends
  // with a two-byte U+00E9. In "extra continuation byte" a fourth 0x80 after a complete character
  // is a stray, so the length is 0.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "ab", U'b', 1},
      {"two bytes", "a\xc2\xa0", 0xa0, 2},
      {"three bytes", "\xe3\x80\x80", 0x3000, 3},
      {"four bytes", "x\xf0\x9f\x98\x80", 0x1f600, 4},
      {"only continuation bytes", "\x80\x80", 0, 0},
      {"lead byte last", "a\xe3", 0, 0},
      {"sequence cut short", "a\xe3\x80", 0, 0},
      {"extra continuation byte", "\xe3\x80\x80\x80", 0, 0},
      {"stray continuation after ASCII", "a\x80", 0, 0},
      {"overlong two bytes", "a\xc0\xa0", 0, 0},
      {"overlong three bytes", "a\xe0\x80\xa0", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"invalid byte then valid character", "\xff\xc3\xa9", 0xe9, 2},
  };
  for (const Case& c : cases) {
    const UTF8Char got = DecodeLastUTF8(c.in);
    EXPECT_EQ(got.len, c.len) << c.name;
    // The code point is compared only for valid endings, since the test sets no required code when
    // the length is 0.
    if (c.len != 0) {
      EXPECT_EQ(got.code, c.code) << c.name;
    }
  }
}

TEST(IsPrint, Categories) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(U'\u007f'));
  EXPECT_TRUE(IsPrint(U'\u00a1'));   // punctuation
  EXPECT_TRUE(IsPrint(U'\u0301'));   // combining mark
  EXPECT_TRUE(IsPrint(U'\u0660'));   // Arabic-Indic digit zero
  EXPECT_TRUE(IsPrint(U'\u20ac'));   // euro sign
  // U+3000 is in Zs, outside L, M, N, P and S, and U+0020 is the only space the rule admits.
  EXPECT_FALSE(IsPrint(U'\u3000'));  // ideographic space (Zs)
  EXPECT_FALSE(IsPrint(0xD800));     // surrogate
  EXPECT_TRUE(IsPrint(U'\U0001F600'));
  // 0x110000 is one past the last Unicode code point.
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(ReplaceFirst, OnlyTheFirstOccurrence) {
  EXPECT_EQ(ReplaceFirst("&UUID{HighBits:1,LowBits:2,}", "UUID", "uuidpb.UUID"),
            "&uuidpb.UUID{HighBits:1,LowBits:2,}");
  // Only the outer type name is qualified; the nested "&Timestamp{}" stays as it was.
  EXPECT_EQ(ReplaceFirst("&Timestamp{&Timestamp{}}", "Timestamp", "types.Timestamp"),
            "&types.Timestamp{&Timestamp{}}");
  EXPECT_EQ(ReplaceFirst("nil", "UUID", "uuidpb.UUID"), "nil");
}

TEST(Bytes, BothForms) {
  // Absent and empty lists differ only in the source-like form: both print "[]" compactly, but
  // "[]byte(nil)" and "[]byte{}" in the source-like form.
  const std::optional<Bytes> absent;
  const std::optional<Bytes> empty = Bytes{};
  const std::optional<Bytes> two = Bytes{1, 255};
  EXPECT_EQ(BytesString(absent), "[]");
  EXPECT_EQ(BytesString(empty), "[]");
  EXPECT_EQ(BytesString(two), "[1 255]");
  EXPECT_EQ(BytesSourceString(absent), "[]byte(nil)");
  EXPECT_EQ(BytesSourceString(empty), "[]byte{}");
  EXPECT_EQ(BytesSourceString(two), "[]byte{0x1, 0xff}");
  EXPECT_EQ(BytesSourceString(Bytes{0}), "[]byte{0x0}");
}

TEST(Timestamp, CompactText) {
  // Builds, for each case, a callable giving the record's source-like text. Its text appears only
  // in the messages of invalid cases.
  const auto src = [](int64_t s, int32_t n) {
    return [s, n] {
      return "&types.Timestamp{Seconds: " + std::to_string(s) + ",\nNanos: " + std::to_string(n) +
             ",\n}";
    };
  };
  struct Case {
    const char* name;
    bool present;
    int64_t seconds;
    int32_t nanos;
    std::string want;
  };
  // 951782400 seconds is 11016 days, which is 10957 days to 2000-01-01 plus 59, so Feb 29 of a
  // year divisible by 400. One past kTimestampMaxSeconds is the first instant of year 10000, hence
  // "after 10000-01-01". Fractions drop trailing zeros (".5") but keep leading ones
  // (".000000001").
  const Case cases[] = {
      {"epoch", true, 0, 0, "1970-01-01T00:00:00Z"},
      {"one and a half seconds", true, 1, 500000000, "1970-01-01T00:00:01.5Z"},
      {"one nanosecond", true, 0, 1, "1970-01-01T00:00:00.000000001Z"},
      {"all nine digits", true, 0, 123456789, "1970-01-01T00:00:00.123456789Z"},
      {"before the epoch", true, -1, 0, "1969-12-31T23:59:59Z"},
      {"leap day", true, 951782400, 0, "2000-02-29T00:00:00Z"},
      {"first valid", true, kTimestampMinSeconds, 0, "0001-01-01T00:00:00Z"},
      {"last valid", true, kTimestampMaxSeconds, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {"null", false, 0, 0, "(timestamp: nil Timestamp)"},
      {"too early", true, kTimestampMinSeconds - 1, 0,
       "(timestamp: &types.Timestamp{Seconds: -62135596801,\nNanos: 0,\n} before 0001-01-01)"},
      {"too late", true, kTimestampMaxSeconds + 1, 0,
       "(timestamp: &types.Timestamp{Seconds: 253402300800,\nNanos: 0,\n} after 10000-01-01)"},
      {"negative nanos", true, 0, -1,
       "(timestamp: &types.Timestamp{Seconds: 0,\nNanos: -1,\n}: nanos not in range [0, 1e9))"},
      {"nanos too large", true, 0, 1000000000,
       "(timestamp: &types.Timestamp{Seconds: 0,\nNanos: 1000000000,\n}: nanos not in range [0, "
       "1e9))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimestampString(c.present, c.seconds, c.nanos, src(c.seconds, c.nanos)), c.want)
        << c.name;
  }
  // In a holding record's compact form the first "Timestamp" is qualified.
  EXPECT_EQ(ReplaceFirst(TimestampString(false, 0, 0, nullptr), "Timestamp", "types.Timestamp"),
            "(timestamp: nil types.Timestamp)");
}

// The call counter shows that the text is built lazily: a valid record never calls source_text,
// and an invalid one calls it exactly once.
TEST(Timestamp, SourceTextOnlyMadeWhenInvalid) {
  int calls = 0;
  const auto src = [&calls] {
    calls++;
    return std::string("X");
  };
  EXPECT_EQ(ValidateTimestamp(5, 0, src), nullptr);
  EXPECT_EQ(calls, 0);
  Error err = ValidateTimestamp(0, -5, src);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "timestamp: X: nanos not in range [0, 1e9)");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ovrt

namespace ovrt {
namespace {

// Every finite double prints as digits that read back as the same value.
TEST(FormatDouble, RoundTripsRandomValues) {
  // An xorshift generator with a fixed nonzero seed gives the same sequence on every run. Copying
  // its 64 bits into a double reaches every exponent, subnormals included.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v;
    std::memcpy(&v, &state, sizeof v);
    // Non-finite patterns are skipped: NaN never compares equal to itself, and the round-trip
    // property is stated for finite values.
    if (!std::isfinite(v)) continue;
    const std::string text = FormatDouble(v);
    // Exact equality requires a bit-exact round trip. -0.0 == 0.0 compares true, though, so the
    // sign of zero is checked only by the table test.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
}  // namespace ovrt
