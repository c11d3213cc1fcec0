/*
 * Tests the conversion of long time series frames, with one row per time and combination of text
 * or bool factors, into wide frames with one labelled field per combination and value field.
 * LongToWide runs through its copying and its taking overloads; the taking one must empty the
 * given frame on success and leave it whole on failure. The size check is shown to be told the
 * wide frame's rows and fields before any row error. Dump turns each result into one string to
 * compare, and the large cases check that series stay apart as their number grows.
 */
#include "host/data/time_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace host::data {
namespace {

using Bools = std::vector<bool>;
using Ints = std::vector<int64_t>;
using Floats = std::vector<double>;
using Strings = StringColumn;
using Times = std::vector<Time>;
using NBools = NullableColumn<bool>;
using NInts = NullableColumn<int64_t>;
using NFloats = NullableColumn<double>;
using NStrings = NullableColumn<std::string>;
using NTimes = NullableColumn<Time>;

// A time s whole seconds after the Unix epoch; Dump divides back by 10^9, so T(7) prints as 7.
Time T(int64_t s) { return TimeFromUnixNano(s * 1'000'000'000); }
Field F(std::string name, Field::Values v, std::optional<Labels> labels = std::nullopt) {
  return Field(std::move(name), std::move(labels), std::move(v));
}

TEST(FrameTimeSeriesSchema, Shapes) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    TimeSeriesType type;
    int timeIndex;
    bool timeIsNullable;
    std::vector<int> values, factors;
  };
  // The first time-typed field is the time field, and any later one is a value. Strings and bools
  // are factors, and every other kind is a value. A schema is Not without a time or a value field,
  // Wide with no factors and Long otherwise, whatever the names, as "string named time_" shows.
  const Case cases[] = {
      {"no fields", {}, TimeSeriesType::Not, 0, false, {}, {}},
      {"no time field", {F("v", Floats{}), F("s", Strings{})}, TimeSeriesType::Not, 0, false, {0}, {1}},
      {"time only", {F("t", Times{})}, TimeSeriesType::Not, 0, false, {}, {}},
      {"time and factors only", {F("t", Times{}), F("s", Strings{}), F("b", Bools{})}, TimeSeriesType::Not, 0, false,
       {}, {1, 2}},
      {"time and numbers", {F("v", Ints{}), F("t", Times{}), F("w", NFloats{})}, TimeSeriesType::Wide, 1, false,
       {0, 2}, {}},
      {"second time field is a value", {F("t", Times{}), F("t2", Times{})}, TimeSeriesType::Wide, 0, false, {1}, {}},
      {"time, number and string", {F("t", Times{}), F("s", Strings{}), F("v", Ints{})}, TimeSeriesType::Long, 0, false,
       {2}, {1}},
      {"nullable time and nullable factors", {F("s", NStrings{}), F("t", NTimes{}), F("b", NBools{}), F("v", NInts{})},
       TimeSeriesType::Long, 1, true, {3}, {0, 2}},
      {"first time field wins", {F("a", NTimes{}), F("b", Times{}), F("s", Strings{})}, TimeSeriesType::Long, 0, true,
       {1}, {2}},
      {"string named time_ without time field", {F("time_", Strings{}), F("v", Ints{})}, TimeSeriesType::Not, 0,
       false, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeSeriesSchema s = Frame("f", c.fields).TimeSeriesSchema();
    EXPECT_EQ(s.Type, c.type);
    // These are checked only for series: "time only" finds its time field at 0 yet stays Not for
    // lack of a value field.
    if (c.type != TimeSeriesType::Not) {
      EXPECT_EQ(s.TimeIndex, c.timeIndex);
      EXPECT_EQ(s.TimeIsNullable, c.timeIsNullable);
    }
    // The indices are listed even for Not schemas, so "no time field" still puts v among the
    // values and s among the factors.
    EXPECT_EQ(s.ValueIndices, c.values);
    EXPECT_EQ(s.FactorIndices, c.factors);
  }
  EXPECT_EQ(TimeSeriesTypeString(TimeSeriesType::Not), "not");
  EXPECT_EQ(TimeSeriesTypeString(TimeSeriesType::Long), "long");
  EXPECT_EQ(TimeSeriesTypeString(TimeSeriesType::Wide), "wide");
}

// A compact text of a wide frame: one line per field, "name{labels} type: v1 v2 ...", nulls as "null".
std::string Dump(const Frame& f) {
  std::string out;
  for (const Field& field : f.Fields) {
    out += field.Name;
    // Labels go through LabelsString, so they appear sorted by key whatever order a label set was
    // built in.
    if (field.Labels) out += "{" + LabelsString(*field.Labels) + "}";
    out += " ";
    out += FieldTypeString(field.Type());
    out += ":";
    for (size_t i = 0; i < field.Len(); ++i) {
      out += " ";
      Value v = field.At(i);
      // Cells are told apart by the Value alternative. Doubles go through %g, so 3.0 prints as 3
      // and 1.5 as 1.5. Times print as whole seconds, and the division drops any fraction.
      if (std::holds_alternative<std::monostate>(v)) out += "null";
      else if (auto* b = std::get_if<bool>(&v)) out += *b ? "true" : "false";
      else if (auto* n = std::get_if<int64_t>(&v)) out += std::to_string(*n);
      else if (auto* d = std::get_if<double>(&v)) out += ovrt::Sprintf("%g", *d);
      else if (auto* s = std::get_if<std::string>(&v)) out += "\"" + *s + "\"";
      else out += std::to_string(UnixNano(std::get<Time>(v)) / 1'000'000'000);
    }
    out += "\n";
  }
  return out;
}

// With Null and Previous, GetMissing never reads the number, so the 0 has no effect; kValue fills
// with -1.
const FillMissing kNulls{FillMode::Null, 0};
const FillMissing kPrevious{FillMode::Previous, 0};
const FillMissing kValue{FillMode::Value, -1};

TEST(LongToWide, Conversions) {
  struct Case {
    const char* name;
    Frame in;
    const FillMissing* fill;
    std::string want;
  };
  // Wide fields sort by name, then by factor values in the order the factor fields stand in the
  // long frame. In "two factors", pod comes before ns, so pod=a's series precede pod=b's. Without
  // a fill mode, value fields keep plain kinds and missing cells hold zero. Null and Previous make
  // them nullable. Value keeps the kinds, and a time field, having no number, keeps zero. Two rows
  // with one time and combination write one cell, so the later row stays.
  const Case cases[] = {
      {"host example: fields by name, then by factor value",
       Frame("f", {F("Time", Times{T(1), T(1), T(2), T(2)}), F("Values Floats", Floats{1, 2, 3, 4}),
                   F("Values Int64", Ints{10, 20, 30, 40}),
                   F("Animal Factor", Strings{"sloth", "cat", "sloth", "cat"})}),
       nullptr,
       "Time time.Time: 1 2\n"
       "Values Floats{Animal Factor=cat} float64: 2 4\n"
       "Values Floats{Animal Factor=sloth} float64: 1 3\n"
       "Values Int64{Animal Factor=cat} int64: 20 40\n"
       "Values Int64{Animal Factor=sloth} int64: 10 30\n"},
      {"two factors: ordered by the first factor, then the second",
       Frame("f", {F("time_", Times{T(1), T(1), T(1), T(2)}), F("pod", Strings{"b", "a", "a", "a"}),
                   F("cpu", Floats{1, 2, 3, 4}), F("ns", Strings{"x", "y", "x", "y"})}),
       &kNulls,
       "time_ time.Time: 1 2\n"
       "cpu{ns=x, pod=a} *float64: 3 null\n"
       "cpu{ns=y, pod=a} *float64: 2 4\n"
       "cpu{ns=x, pod=b} *float64: 1 null\n"},
      {"missing points are null with fill mode null",
       Frame("f", {F("t", Times{T(1), T(2), T(3), T(3)}), F("host", Strings{"a", "b", "a", "b"}),
                   F("v", Ints{1, 2, 3, 4})}),
       &kNulls,
       "t time.Time: 1 2 3\n"
       "v{host=a} *int64: 1 null 3\n"
       "v{host=b} *int64: null 2 4\n"},
      {"missing points keep the zero value without fill",
       Frame("f", {F("t", Times{T(1), T(2), T(3)}), F("host", Strings{"a", "b", "a"}), F("v", Ints{1, 2, 3}),
                   F("s", Bools{true, true, true})}),
       nullptr,
       "t time.Time: 1 2 3\n"
       "v{host=a, s=true} int64: 1 0 3\n"
       "v{host=b, s=true} int64: 0 2 0\n"},
      {"fill previous repeats the last value, null before the first",
       Frame("f", {F("t", Times{T(1), T(2), T(3)}), F("host", Strings{"a", "b", "a"}), F("v", Ints{1, 2, 3})}), &kPrevious,
       "t time.Time: 1 2 3\n"
       "v{host=a} *int64: 1 1 3\n"
       "v{host=b} *int64: null 2 2\n"},
      {"fill value keeps the kinds and fills numbers only",
       Frame("f", {F("t", Times{T(1), T(2)}), F("host", Strings{"a", "b"}), F("v", Floats{1.5, 2.5}),
                   F("when", Times{T(7), T(8)})}),
       &kValue,
       "t time.Time: 1 2\n"
       "v{host=a} float64: 1.5 -1\n"
       "v{host=b} float64: -1 2.5\n"
       "when{host=a} time.Time: 7 0\n"
       "when{host=b} time.Time: 0 8\n"},
      {"equal time and factors: the later row wins",
       Frame("f", {F("t", Times{T(1), T(1)}), F("k", Strings{"a", "a"}), F("v", Ints{1, 2})}), &kNulls,
       "t time.Time: 1\n"
       "v{k=a} *int64: 2\n"},
      {"bool and null factors: null string is empty, null bool is false; ordered by the first factor",
       Frame("f", {F("t", NTimes{T(1), T(1), T(1)}), F("up", NBools{true, std::nullopt, false}),
                   F("s", NStrings{std::nullopt, "x", std::nullopt}), F("v", NFloats{1, std::nullopt, 3})}),
       &kNulls,
       "t time.Time: 1\n"
       "v{s=, up=false} *float64: 3\n"
       "v{s=x, up=false} *float64: null\n"
       "v{s=, up=true} *float64: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [wide, err] = LongToWide(c.in, c.fill);
    ASSERT_FALSE(err) << err->Message();
    // The whole text is compared. With fill previous, host b has no row before time 2, so its
    // first cell stays null. Its time 3 cell takes 2, because filling runs on to the end of each
    // field after its last row.
    EXPECT_EQ(Dump(wide), c.want);
    // With its factor fields gone into labels, the result classes as Wide.
    EXPECT_EQ(wide.TimeSeriesSchema().Type, TimeSeriesType::Wide);
    // Taking the long frame over gives the same frame and releases the long one's fields.
    Frame taken = c.in;
    auto [wide2, err2] = LongToWide(std::move(taken), c.fill, nullptr);
    ASSERT_FALSE(err2) << err2->Message();
    EXPECT_EQ(Dump(wide2), c.want);
    // Success leaves the taken frame with no fields at all, not merely emptied ones.
    EXPECT_TRUE(taken.Fields.empty());
  }
}

// Past 256 and past 65,536 series, each row still lands in its own series' field: n series, the
// first time's rows in series order, the second time's in reverse; series s holds s, then 2n-1-s.
TEST(LongToWide, ManySeries) {
  for (const int64_t n : {300, 70'000}) {
    // Interned keys are compared by their codes and plain ones by hashed text, so both ways of
    // telling series apart run at each size.
    for (const bool interned : {false, true}) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(interned ? "interned keys" : "plain keys");
      Times times;
      StringColumn keys = interned ? StringColumn::Interned() : StringColumn();
      Ints values;
      // Row r is at time r / n with value r; keys run 0 to n-1 at time 0 and back down at time 1.
      // For n = 300, series 5 gets 5, then 594.
      for (int64_t r = 0; r < 2 * n; ++r) {
        times.push_back(T(r / n));
        keys.push_back(std::to_string(r < n ? r : 2 * n - 1 - r));
        values.push_back(r);
      }
      for (const FillMissing* fill : {&kNulls, &kPrevious}) {
        if (n > 300 && fill == &kPrevious) continue;  // the fill modes differ only for a few series
        Frame in("f", {F("t", times), F("k", keys), F("v", values)});
        auto [wide, err] = LongToWide(std::move(in), fill, nullptr);
        ASSERT_FALSE(err) << err->Message();
        ASSERT_EQ(wide.Fields.size(), static_cast<size_t>(n + 1));
        size_t wrong = 0;
        for (size_t i = 1; i < wide.Fields.size(); ++i) {
          const Field& f = wide.Fields[i];
          // The series is read from its label, not the field's position, because fields sort by
          // label text, where "10" comes before "9".
          const int64_t series = std::stoll(f.Labels->at("k"));
          // Both fill modes make the value field nullable, so a null from Vec means the field got
          // another kind.
          const auto* got = f.Vec<std::optional<int64_t>>();
          // Mismatches are counted rather than asserted, so thousands of bad fields give one
          // failure.
          wrong += got == nullptr || got->size() != 2 || (*got)[0] != series || (*got)[1] != 2 * n - 1 - series;
        }
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

// Series that first appear after many rows: 10,000 rows of two series, then 300 new series and the
// first two again over three more times, so that the count of series passes 256 only near the end.
// Every long row's value is in its own series' field at its own time, and every other cell is null.
TEST(LongToWide, SeriesPast256AfterManyRows) {
  constexpr int64_t kEarlyTimes = 5'000;
  constexpr int64_t kLate = 300;
  Times times;
  StringColumn keys;
  Ints values;
  std::map<std::string, std::map<int64_t, int64_t>> want;  // by series, wide row: value
  // Each row's value is its own row number, unique in the frame, and is recorded as the cell its
  // series must hold at that wide row.
  auto row = [&](int64_t wideRow, const std::string& series) {
    const int64_t v = static_cast<int64_t>(values.size());
    times.push_back(T(wideRow));
    keys.push_back(series);
    values.push_back(v);
    want[series][wideRow] = v;
  };
  // 5,000 times with one row each of a and b: 10,000 rows and only two series.
  for (int64_t t = 0; t < kEarlyTimes; ++t) {
    row(t, "a");
    row(t, "b");
  }
  // The 300 late series spread over times 5,000 to 5,002, a hundred each. b opens and a closes
  // each hundred, so a and b have a row at every time and times stay ascending.
  for (int64_t j = 0; j < kLate; ++j) {
    const int64_t t = kEarlyTimes + j / 100;
    if (j % 100 == 0) row(t, "b");
    row(t, "late" + std::to_string(j));
    if (j % 100 == 99) row(t, "a");
  }
  Frame in("f", {F("t", times), F("k", keys), F("v", values)});
  auto [wide, err] = LongToWide(std::move(in), &kNulls, nullptr);
  ASSERT_FALSE(err) << err->Message();
  // 300 late series, plus a, b and the time field.
  ASSERT_EQ(wide.Fields.size(), static_cast<size_t>(kLate + 3));
  ASSERT_EQ(wide.Fields[0].Len(), static_cast<size_t>(kEarlyTimes + 3));
  std::set<std::string> seen;
  size_t wrong = 0;
  for (size_t i = 1; i < wide.Fields.size(); ++i) {
    const Field& f = wide.Fields[i];
    const std::string series = f.Labels->at("k");
    seen.insert(series);
    const auto* got = f.Vec<std::optional<int64_t>>();
    ASSERT_NE(got, nullptr) << series;
    ASSERT_EQ(got->size(), static_cast<size_t>(kEarlyTimes + 3)) << series;
    const std::map<int64_t, int64_t>& cells = want[series];
    for (int64_t r = 0; r < kEarlyTimes + 3; ++r) {
      const auto it = cells.find(r);
      // With kNulls, a cell with no long row must be null, and any other must hold its row's
      // value.
      wrong += it == cells.end() ? (*got)[r].has_value() : (*got)[r] != it->second;
    }
  }
  // Equal counts mean no series was merged into another's field or lost.
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_EQ(wrong, 0u);
}

// Series told apart by their second interned text factor alone stay apart: a row's key is every
// interned factor's code, taken and compared. Sixteen namespaces of one pod, so that keys which
// share their first code meet in the index; the first time's rows in namespace order, the second
// time's in reverse. Namespace i holds i, then 31 - i.
TEST(LongToWide, SeriesDifferingInTheSecondInternedFactor) {
  const std::string namespaces = "abcdefghijklmnop";
  const int64_t n = static_cast<int64_t>(namespaces.size());
  Times times;
  // Both factors are interned, so keys are built from codes alone. pod is "web" on every row, so
  // every key shares its first code and only ns tells series apart.
  StringColumn pod = StringColumn::Interned();
  StringColumn ns = StringColumn::Interned();
  Floats cpu;
  for (int64_t r = 0; r < 2 * n; ++r) {
    // Times 1 and 2, n rows each. ns runs a to p, then p back to a, and cpu is the row number.
    times.push_back(T(1 + r / n));
    pod.push_back("web");
    ns.push_back(std::string(1, namespaces[r < n ? r : 2 * n - 1 - r]));
    cpu.push_back(static_cast<double>(r));
  }
  Frame in("f", {F("t", times), F("pod", pod), F("ns", ns), F("cpu", cpu)});
  // Makes sure the columns stayed interned inside the frame, so the interned path is the one under
  // test.
  ASSERT_TRUE(in.Fields[1].Vec<std::string>()->IsInterned());
  ASSERT_TRUE(in.Fields[2].Vec<std::string>()->IsInterned());
  // Labels sort by pod, then ns. With a single pod, fields go a to p, and namespace i holds i and
  // 2n-1-i, which %g prints as whole numbers.
  std::string want = "t time.Time: 1 2\n";
  for (int64_t i = 0; i < n; ++i) {
    want += ovrt::Sprintf("cpu{ns=%c, pod=web} *float64: %lld %lld\n", namespaces[i], static_cast<long long>(i),
                          static_cast<long long>(2 * n - 1 - i));
  }
  auto [wide, err] = LongToWide(std::move(in), &kNulls, nullptr);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(Dump(wide), want) << "one field per (pod, ns) series, each with its own two values";
}

TEST(LongToWide, KeepsNameAndMetaAndMarksWide) {
  // The wide time field is built afresh from the distinct times, so it is plain and unlabelled
  // even though this one is nullable and labelled.
  Frame in("cpu by pod", {F("t", NTimes{T(1)}, Labels{{"x", "y"}}), F("pod", Strings{"a"}), F("v", Ints{1})});
  in.RefID = "A";
  // The conversion sets only the type and its version; the third member must come through
  // unchanged.
  in.Meta = FrameMeta{"", {0, 0}, "select 1"};
  auto [wide, err] = LongToWide(in, &kNulls);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(wide.Name, "cpu by pod");
  // RefID is not carried over: the wide frame takes only the long one's name and meta.
  EXPECT_EQ(wide.RefID, "");
  ASSERT_TRUE(wide.Meta);
  EXPECT_EQ(*wide.Meta, (FrameMeta{"timeseries-wide", {0, 1}, "select 1"}));
  EXPECT_EQ(in.Meta->Type, "") << "the input frame is not changed";
  EXPECT_EQ(wide.Fields[0].Type(), FieldType::Time) << "the wide time field is never nullable";
  EXPECT_FALSE(wide.Fields[0].Labels);

  in.Meta.reset();
  // With no meta on the input, a default one is made before type and version are set, so the third
  // member is empty.
  auto [wide2, err2] = LongToWide(in, nullptr);
  ASSERT_FALSE(err2);
  ASSERT_TRUE(wide2.Meta);
  EXPECT_EQ(*wide2.Meta, (FrameMeta{"timeseries-wide", {0, 1}, ""}));
}

TEST(LongToWide, Errors) {
  struct Case {
    const char* name;
    Frame in;
    std::string error;
    ovrt::Error is;  // the predefined error, when there is one
  };
  // Checks run in order: the schema must be Long, the fields equal in length and with rows. Then
  // rows are walked until the first null time, a time lower than the row before, or a new
  // combination whose factors share a name. That message lists every factor of the row as [name
  // value] pairs.
  const Case cases[] = {
      {"wide input", Frame("f", {F("t", Times{T(1)}), F("v", Ints{1})}),
       "can not convert to wide series, expected long format series input but got wide series", nullptr},
      {"not a series", Frame("f", {F("s", Strings{"a"}), F("v", Ints{1})}),
       "can not convert to wide series, expected long format series input but got not series", nullptr},
      {"no rows", Frame("f", {F("t", Times{}), F("s", Strings{}), F("v", Ints{})}),
       "can not convert to wide series, input fields have no rows", ErrorInputFieldsWithoutRowsWideSeries},
      {"unequal lengths", Frame("f", {F("t", Times{T(1)}), F("s", Strings{"a", "b"}), F("v", Ints{1})}),
       "frame has different field lengths, field 0 is len 1 but field 1 is len 2", nullptr},
      {"null first time", Frame("f", {F("t", NTimes{std::nullopt, T(1)}), F("s", Strings{"a", "b"}), F("v", Ints{1, 2})}),
       "unable to process the data to wide series because input has null time values, make sure all time values are "
       "not null",
       ErrorNullTimeValues},
      {"null later time", Frame("f", {F("t", NTimes{T(1), std::nullopt}), F("s", Strings{"a", "b"}), F("v", Ints{1, 2})}),
       ErrorNullTimeValues->Message(), ErrorNullTimeValues},
      {"unsorted", Frame("f", {F("t", Times{T(2), T(3), T(1)}), F("s", Strings{"a", "b", "c"}), F("v", Ints{1, 2, 3})}),
       "unable to process the data because it is not sorted in ascending order by time, please updated your query to "
       "sort the data by time if possible",
       ErrorSeriesUnsorted},
      {"two factors with one name",
       Frame("f", {F("t", Times{T(1)}), F("k", Strings{"a"}), F("v", Ints{1}), F("k", Bools{true})}),
       "duplicate key 'k' in lables: [[k a] [k true]]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [wide, err] = LongToWide(c.in, &kNulls);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.error);
    Frame taken = c.in;
    auto [wide2, err2] = LongToWide(std::move(taken), &kNulls, nullptr);
    EXPECT_EQ(ovrt::Text(err2), c.error);
    // Every error is found before any long field is released, so the taken frame still dumps the
    // same.
    EXPECT_EQ(Dump(taken), Dump(c.in)) << "a frame that fails is left as it was";
    // Only the predefined errors are matched by identity; the others by text alone.
    if (c.is) {
      EXPECT_TRUE(ovrt::Is(err, c.is));
    }
  }
}

// The size check is told the wide frame's rows and fields from counts alone, before the rows'
// own errors: distinct combinations of a text and a bool factor; an interned factor holding a
// text that no row uses any more, beside a nullable text whose null counts as ""; rows out of
// order and a null time, counted past them (a row counts when later than every row before it).
// A refusal is returned as the check gave it, the frame left whole; a frame that passes widens
// to the size told.
TEST(LongToWide, SizeCheckToldTheWideSize) {
  // After the two Sets, the column holds x, x, x, z, while y stays held with no row using it. The
  // numbering sees only the rows' codes, so y adds no combination.
  StringColumn interned = StringColumn::Interned();
  for (const char* s : {"x", "y", "x", "x"}) interned.push_back(s);
  interned.Set(1, "x");
  interned.Set(3, "z");  // "y" stays held, used by no row
  struct Case {
    const char* name;
    Frame in;
    int64_t rows, fields;
    ovrt::Error rowErr;  // what widening gives once the check passes
  };
  // First case: (a,true), (b,true) and (a,false) are 3 combinations over times 1 to 3, so 1 + 3
  // fields. Second: the null in n reads as "" like rows 0 and 2, leaving (x,"") and (z,q) over 4
  // times and two value fields. Third: only the rows at 2 and 3 are later than all before them,
  // with 3 combinations.
  const Case cases[] = {
      {"text and bool factors",
       Frame("f", {F("t", Times{T(1), T(1), T(2), T(2), T(3)}), F("s", Strings{"a", "b", "a", "b", "a"}),
                   F("b", Bools{true, true, false, true, true}), F("v", Ints{1, 2, 3, 4, 5})}),
       3, 1 + 3, nullptr},
      {"interned factor with an unused text, null text as empty",
       Frame("f", {F("t", Times{T(1), T(2), T(3), T(4)}), F("s", interned),
                   F("n", NStrings{"", std::nullopt, "", "q"}), F("v", Ints{1, 2, 3, 4}), F("w", Floats{1, 2, 3, 4})}),
       4, 1 + 2 * 2, nullptr},
      {"unsorted rows and a null time",
       Frame("f", {F("t", NTimes{T(2), T(1), std::nullopt, T(3)}), F("s", Strings{"a", "b", "c", "a"}),
                   F("v", Ints{1, 2, 3, 4})}),
       2, 1 + 3, ErrorSeriesUnsorted},
  };
  const ovrt::Error refused = ovrt::New("too large");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -1, so that a check that is never called shows as a mismatch.
    int64_t rows = -1, fields = -1;
    auto refuse = [&](int64_t r, int64_t f) {
      rows = r;
      fields = f;
      return refused;
    };
    Frame taken = c.in;
    auto [none, err] = LongToWide(std::move(taken), &kNulls, refuse);
    // The refusal comes back as the very error the check gave.
    EXPECT_EQ(err, refused);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(fields, c.fields);
    // The check runs before any field is released, so a refused frame keeps all its cells.
    EXPECT_EQ(Dump(taken), Dump(c.in)) << "a refused frame is left as it was";

    // With a passing check, the third case reaches the second pass, which stops at time 1 after
    // time 2, before reaching its null time.
    auto [wide, wideErr] = LongToWide(c.in, &kNulls, [](int64_t, int64_t) { return ovrt::Error(); });
    EXPECT_EQ(wideErr, c.rowErr) << ovrt::Text(wideErr);
    if (c.rowErr) continue;
    EXPECT_EQ(wide.Fields.size(), static_cast<size_t>(c.fields));
    EXPECT_EQ(wide.Fields[0].Len(), static_cast<size_t>(c.rows));
  }
}

TEST(GetMissing, Modes) {
  Field ints("v", std::nullopt, NInts{5, std::nullopt});
  Field strs("s", std::nullopt, Strings{"x"});
  // With no fill mode, GetMissing gives Null along with ErrFillMissingDisabled.
  EXPECT_TRUE(ovrt::Is(GetMissing(nullptr, ints, 0).second, ErrFillMissingDisabled));
  // Previous reads the field at the given row; -1 means no row before and gives Null.
  EXPECT_EQ(GetMissing(&kPrevious, ints, 0).first, Value(int64_t{5}));
  EXPECT_EQ(GetMissing(&kPrevious, ints, -1).first, Value(Null));
  EXPECT_EQ(GetMissing(&kNulls, ints, 0).first, Value(Null));
  // Value converts the double fill to the field's kind, int64 here; a string field has no numeric
  // kind and is refused.
  EXPECT_EQ(GetMissing(&kValue, ints, 0).first, Value(int64_t{-1}));
  EXPECT_EQ(ovrt::Text(GetMissing(&kValue, strs, 0).second), "no numeric value");
  // NaN, like any double outside the int64 range, converts to the int64 minimum.
  const FillMissing nan{FillMode::Value, std::nan("")};
  EXPECT_EQ(GetMissing(&nan, ints, 0).first, Value(std::numeric_limits<int64_t>::min()))
      << "a float that has no int64 value converts without undefined behaviour";
}

TEST(SortWideFrameFields, Order) {
  // The time field goes first, and the rest sort by name. Fields without labels come before
  // labelled ones, then the given keys' values are compared as text, so k=10 precedes k=2; j plays
  // no part.
  Frame f("f", {F("b", Ints{}, Labels{{"k", "2"}}), F("t", Times{}), F("b", Ints{}), F("a", Ints{}, Labels{{"k", "9"}}),
                F("b", Ints{}, Labels{{"k", "10"}, {"j", "z"}})});
  ASSERT_FALSE(SortWideFrameFields(f, {"k"}));
  EXPECT_EQ(Dump(f),
            "t time.Time:\n"
            "a{k=9} int64:\n"
            "b int64:\n"
            "b{j=z, k=10} int64:\n"
            "b{k=2} int64:\n");

  Frame g("g", {F("t", Times{}), F("v", Ints{}, Labels{{"k", "b"}}), F("v", Ints{}, Labels{{"j", "a"}})});
  // "j=a" is less than "k=b", so the field labelled j comes first even though it stood second.
  ASSERT_FALSE(SortWideFrameFields(g, {}));
  EXPECT_EQ(Dump(g), "t time.Time:\nv{j=a} int64:\nv{k=b} int64:\n") << "without keys the label texts decide";

  // A frame with a factor field is Long, so sorting is refused.
  Frame notWide("n", {F("t", Times{}), F("s", Strings{}), F("v", Ints{})});
  EXPECT_EQ(ovrt::Text(SortWideFrameFields(notWide, {})),
            "field sorting for a wide time series frame called on a series that is not a wide frame");
}

}  // namespace
}  // namespace host::data
