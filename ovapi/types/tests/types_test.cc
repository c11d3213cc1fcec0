/*
 * Tests the types library: name lookup in TableMetadata and Record, the type dispatch and zero
 * values of NewDatum, the text form of each typed value, how Time64NSValue splits nanoseconds and
 * prints them in the local zone, and the byte layout of UInt128Value. DT and ST cast plain ints to
 * the enums, so cases can loop over type numbers. Col wraps a ColSchema in a shared pointer.
 * ScopedTZ sets TZ for one time case and puts it back afterwards. The second namespace block pulls
 * in the tamrikpb header for the tests that need the full Relation and UInt128 classes.
 */
#include "ovapi/types/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace ovapi::types {
namespace {

// This is a plain cast with no range check, so numbers outside the enum, such as 0, 7 and -1, can
// still reach NewDatum.
tamrikpb::DataType DT(int v) { return static_cast<tamrikpb::DataType>(v); }
tamrikpb::SemanticType ST(int v) { return static_cast<tamrikpb::SemanticType>(v); }
// The semantic type defaults to 0 and the name to "c". Tests that need other values pass them in.
std::shared_ptr<const ColSchema> Col(int type, int semantic = 0, std::string name = "c") {
  return std::make_shared<const ColSchema>(ColSchema{std::move(name), DT(type), ST(semantic)});
}

// Sets the process's local zone (a POSIX TZ rule, so no zone database is needed) for one test.
class ScopedTZ {
 public:
  // The old TZ is saved before it is overwritten. tzset makes the C library reread TZ, so later
  // localtime_r calls use the new rule.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the saved TZ, or removes TZ if none was set, then rereads it so later tests see the
  // zone they started with.
  ~ScopedTZ() {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  // Stays empty when TZ was unset, which keeps "unset" apart from "set to some value".
  std::optional<std::string> saved_;
};

// "a" sits at 0 and 2 and the later one wins, so its index is 2. Lookup is case-sensitive, so "A"
// is not found.
TEST(TableMetadata, IndexOfKeepsTheLaterOfTwoNamesakes) {
  TableMetadata md = TableMetadata::New("t", {{"a", DT(2), ST(0)}, {"b", DT(5), ST(0)}, {"a", DT(1), ST(0)}});
  EXPECT_EQ(md.IndexOf("a"), 2);
  EXPECT_EQ(md.IndexOf("b"), 1);
  EXPECT_EQ(md.IndexOf("A"), -1);
  EXPECT_EQ(md.IndexOf(""), -1);
}

TEST(Record, LooksValuesUpByNameAndIndex) {
  TableMetadata md = TableMetadata::New("t", {{"x", DT(2), ST(0)}, {"y", DT(5), ST(0)}, {"z", DT(1), ST(0)}});
  Record r;
  r.TableMetadata = &md;
  auto x = NewInt64Value(Col(2));
  auto y = NewStringValue(Col(5));
  // "z" maps to index 2, but Data has only 2 slots, so GetDatumByIdx finds no slot and returns
  // null.
  r.Data = {x, y};  // fewer values than columns
  EXPECT_EQ(r.GetDatum("x"), x);
  EXPECT_EQ(r.GetDatum("y"), y);
  EXPECT_EQ(r.GetDatum("z"), nullptr) << "index beyond the values";
  EXPECT_EQ(r.GetDatum("w"), nullptr);
  EXPECT_EQ(r.GetDatumByIdx(0), x);
  EXPECT_EQ(r.GetDatumByIdx(-1), nullptr);
  EXPECT_EQ(r.GetDatumByIdx(2), nullptr);
  // The int64 minimum is rejected by the sign check before any cast to unsigned could turn it into
  // a huge index.
  EXPECT_EQ(r.GetDatumByIdx(std::numeric_limits<int64_t>::min()), nullptr);
  Record noMetadata;
  noMetadata.Data = {x};
  // Without metadata, a name cannot be resolved, even though Data holds a value.
  EXPECT_EQ(noMetadata.GetDatum("x"), nullptr);
}

TEST(TypedValues, ConstructorsPickTheTypeAndCarryTheColumn) {
  for (int t = 1; t <= 6; ++t) {
    // Semantic types 401 to 406 differ from the data types, so each check ties the value to its
    // own column.
    auto col = Col(t, 400 + t);
    std::shared_ptr<Datum> d = NewDatum(col);
    ASSERT_NE(d, nullptr) << t;
    EXPECT_EQ(d->Type(), DT(t));
    EXPECT_EQ(d->SemanticType(), ST(400 + t));
    EXPECT_EQ(std::dynamic_pointer_cast<ValueType>(d)->ColInfo, col);
  }
  EXPECT_NE(std::dynamic_pointer_cast<BooleanValue>(NewDatum(Col(1))), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<UInt128Value>(NewDatum(Col(3))), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Time64NSValue>(NewDatum(Col(6))), nullptr);
  // Types 0, 7 and -1 fall to the default branch of NewDatum's switch.
  for (int t : {0, 7, -1}) EXPECT_EQ(NewDatum(Col(t)), nullptr) << t;
  EXPECT_EQ(NewDatum(nullptr), nullptr);

  // Zero values.
  EXPECT_FALSE(NewBooleanValue(Col(1))->Value());
  EXPECT_EQ(NewInt64Value(Col(2))->Value(), 0);
  EXPECT_EQ(NewFloat64Value(Col(4))->Value(), 0.0);
  EXPECT_EQ(NewStringValue(Col(5))->Value(), "");
  EXPECT_EQ(NewUint128Value(Col(3))->Value(), std::vector<uint8_t>(16, 0));
  // A new Time holds kZeroUnix with Local false, so the zero time prints as year one in UTC.
  EXPECT_EQ(NewTime64NSValue(Col(6))->String(), "0001-01-01 00:00:00 +0000 UTC");
  // A value without a column answers the zero types.
  BooleanValue orphan(nullptr);
  EXPECT_EQ(orphan.Type(), DT(0));
  EXPECT_EQ(orphan.SemanticType(), ST(0));
}

TEST(TypedValues, TextForms) {
  auto b = NewBooleanValue(Col(1));
  auto i = NewInt64Value(Col(2));
  auto f = NewFloat64Value(Col(4));
  auto s = NewStringValue(Col(5));
  struct Case {
    std::function<void()> set;
    const Datum* d;
    const char* want;
  };
  // Cases reuse the same four objects, so each one sets its value just before its check.
  const Case cases[] = {
      {[&] { b->ScanBool(true); }, b.get(), "true"},
      {[&] { b->ScanBool(false); }, b.get(), "false"},
      {[&] { i->ScanInt64(-42); }, i.get(), "-42"},
      {[&] { i->ScanInt64(std::numeric_limits<int64_t>::min()); }, i.get(), "-9223372036854775808"},
      {[&] { i->ScanInt64(1234567); }, i.get(), "1234567"},
      {[&] { f->ScanFloat64(0.5); }, f.get(), "0.500000"},
      {[&] { f->ScanFloat64(-1.25); }, f.get(), "-1.250000"},
      {[&] { f->ScanFloat64(2.0000005); }, f.get(), "2.000001"},
      {[&] { f->ScanFloat64(1e-7); }, f.get(), "0.000000"},
      {[&] { f->ScanFloat64(1e20); }, f.get(), "100000000000000000000.000000"},
      {[&] { f->ScanFloat64(std::nan("")); }, f.get(), "NaN"},
      {[&] { f->ScanFloat64(INFINITY); }, f.get(), "+Inf"},
      {[&] { f->ScanFloat64(-INFINITY); }, f.get(), "-Inf"},
      {[&] { s->ScanString("a b\n\"c\""); }, s.get(), "a b\n\"c\""},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(c.d->String(), c.want);
  }
  EXPECT_EQ(std::string(NewFloat64Value(Col(4))->String()), "0.000000");
  f->ScanFloat64(std::numeric_limits<double>::max());
  // The largest double has 309 integer digits. Adding the point and six decimals gives 316
  // characters, which fits the 400-byte buffer.
  EXPECT_EQ(f->String().size(), 309u + 7u);
}

TEST(Time64NSValue, SplitsNanosecondsAndPrintsInTheLocalZone) {
  auto t = NewTime64NSValue(Col(6));
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
    int64_t unix;
    int32_t nanos;
  };
  // Seconds are floored. For example, -1500000000 ns truncates to -1 s with remainder -500000000,
  // which is adjusted to -2 s and 500000000 ns.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00 +0000 UTC", 0, 0},
      {"UTC0", -1, "1969-12-31 23:59:59.999999999 +0000 UTC", -1, 999999999},
      {"UTC0", 1500000000, "1970-01-01 00:00:01.5 +0000 UTC", 1, 500000000},
      {"UTC0", -1500000000, "1969-12-31 23:59:58.5 +0000 UTC", -2, 500000000},
      {"UTC0", 1700000000000000100, "2023-11-14 22:13:20.0000001 +0000 UTC", 1700000000, 100},
      {"UTC0", std::numeric_limits<int64_t>::min(), "1677-09-21 00:12:43.145224192 +0000 UTC", -9223372037, 145224192},
      // The first second before the int64 limit, and the times just after the limit in its second.
      {"UTC0", std::numeric_limits<int64_t>::min() + 1, "1677-09-21 00:12:43.145224193 +0000 UTC", -9223372037,
       145224193},
      {"UTC0", -9223372036000000001, "1677-09-21 00:12:43.999999999 +0000 UTC", -9223372037, 999999999},
      {"UTC0", -9223372036000000000, "1677-09-21 00:12:44 +0000 UTC", -9223372036, 0},
      {"UTC0", std::numeric_limits<int64_t>::max(), "2262-04-11 23:47:16.854775807 +0000 UTC", 9223372036, 854775807},
      {"IST-5:30", 0, "1970-01-01 05:30:00 +0530 IST", 0, 0},
      {"XYZ+3", 86400000000123, "1970-01-01 21:00:00.000000123 -0300 XYZ", 86400, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // ScopedTZ is declared inside the loop, so each case sets its own zone and restores the
    // previous one at the end of the iteration.
    ScopedTZ tz(c.tz);
    t->ScanInt64(c.ns);
    EXPECT_EQ(t->String(), c.want);
    EXPECT_EQ(t->Value().Unix, c.unix);
    EXPECT_EQ(t->Value().Nanos, c.nanos);
    EXPECT_TRUE(t->Value().Local);
    EXPECT_EQ(t->Value().UnixNano(), c.ns);
  }
  // kZeroUnix times 1e9 overflows int64. Unix is negative, so UnixNano saturates at the minimum.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min()) << "the zero time saturates";
}

TEST(UInt128Value, ScansHighThenLowAndPrintsAsUUID) {
  auto u = NewUint128Value(Col(3));
  // The data pointer is taken before the scans, to show that ScanUInt128 writes into the same
  // 16-byte buffer.
  const uint8_t* buffer = u->Value().data();
  u->ScanUInt128(1, 0);
  EXPECT_EQ(u->String(), "00000000-0000-0001-0000-000000000000");
  u->ScanUInt128(0, 1);
  EXPECT_EQ(u->String(), "00000000-0000-0000-0000-000000000001");
  // high fills bytes 0 to 7 and low fills bytes 8 to 15, most significant byte first, which
  // matches the UUID text order.
  u->ScanUInt128(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  EXPECT_EQ(u->String(), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(u->Value().data(), buffer) << "Value gives the buffer itself";

  // A buffer of 8 bytes, or an empty one, prints as the all-zero UUID. The next scan resizes it to
  // 16 bytes before writing.
  UInt128Value eight(Col(3), std::vector<uint8_t>(8, 0xff));
  EXPECT_EQ(eight.String(), "00000000-0000-0000-0000-000000000000");
  UInt128Value none(Col(3), {});
  EXPECT_EQ(none.String(), "00000000-0000-0000-0000-000000000000");
  eight.ScanUInt128(0, 2);
  EXPECT_EQ(eight.String(), "00000000-0000-0000-0000-000000000002") << "a short buffer is made 16 bytes first";
}

}  // namespace
}  // namespace ovapi::types

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"

namespace ovapi::types {
namespace {

TEST(NewTableMetadata, TakesNameTypeAndSemanticTypeOfEachColumn) {
  auto col = [](std::string name, tamrikpb::DataType t, tamrikpb::SemanticType st) {
    auto ci = std::make_shared<tamrikpb::Relation_ColumnInfo>();
    ci->ColumnName = std::move(name);
    ci->ColumnType = t;
    // The description is set only to show that NewTableMetadata does not copy it.
    ci->ColumnDesc = "ignored";
    ci->ColumnSemanticType = st;
    return ci;
  };
  tamrikpb::Relation rel;
  rel.Columns.emplace();
  rel.Columns->push_back(col("time_", tamrikpb::DataType::TIME64NS, tamrikpb::SemanticType::ST_TIME_NS));
  rel.Columns->push_back(col("pod", tamrikpb::DataType::STRING, tamrikpb::SemanticType::ST_POD_NAME));
  // There are two "pod" columns. ColInfo keeps both, but the index map holds the later one, so
  // IndexOf("pod") is 2.
  rel.Columns->push_back(col("pod", tamrikpb::DataType::INT64, tamrikpb::SemanticType::ST_NONE));

  TableMetadata md = NewTableMetadata("http_events", &rel);
  EXPECT_EQ(md.Name, "http_events");
  ASSERT_EQ(md.ColInfo.size(), 3u);
  EXPECT_EQ(md.ColInfo[1].Name, "pod");
  EXPECT_EQ(md.ColInfo[1].Type, tamrikpb::DataType::STRING);
  EXPECT_EQ(md.ColInfo[1].SemanticType, tamrikpb::SemanticType::ST_POD_NAME);
  EXPECT_EQ(md.IndexOf("pod"), 2);
  EXPECT_EQ(md.IndexOf("time_"), 0);

  // A null relation gives metadata with no columns.
  TableMetadata none = NewTableMetadata("t", nullptr);
  EXPECT_TRUE(none.ColInfo.empty());
  EXPECT_TRUE(none.ColIdxByName.empty());
}

TEST(UInt128Value, ScansTheSchemaUInt128) {
  tamrikpb::UInt128 u;
  u.High = 1;
  u.Low = 0;
  // A value without a column can still be scanned and printed.
  auto v = NewUint128Value(nullptr);
  v->ScanUInt128(u);
  EXPECT_EQ(v->String(), "00000000-0000-0001-0000-000000000000");
  u.High = 0;
  u.Low = 1;
  v->ScanUInt128(u);
  EXPECT_EQ(v->String(), "00000000-0000-0000-0000-000000000001");
}

}  // namespace
}  // namespace ovapi::types
