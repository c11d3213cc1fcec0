#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/data/arrow.h"
#include "host/data/time_series.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "pkg/grafana_table_mux.h"
#include "pkg/orvane_queries.h"
#include "pkg/tests/large_text.h"

namespace pkg {
namespace {

using host::data::FieldType;
using ovapi::types::ColSchema;
using tamrikpb::DataType;

// Values that keep their own type when the table announced another one for their column.
struct OwnFloat {
  double v;
};
struct OwnInt {
  int64_t v;
};

// Feeds one table through the muxer the way the result stream does.
class TableFeed {
 public:
  explicit TableFeed(std::vector<ColSchema> cols, std::string name = "t")
      : md_(ovapi::types::TableMetadata::New(std::move(name), std::move(cols))) {
    auto [handler, err] = mux_.AcceptTable(ctx_, md_);
    EXPECT_EQ(err, nullptr);
    handler_ = handler;
    EXPECT_EQ(handler_->HandleInit(ctx_, md_), nullptr);
  }

  // One row; each value goes into the typed value of its column.
  template <class... V>
  void Row(V... values) {
    ovapi::types::Record record;
    record.TableMetadata = &md_;
    size_t i = 0;
    (record.Data.push_back(Make(i++, values)), ...);
    EXPECT_EQ(handler_->HandleRecord(ctx_, record), nullptr);
  }

  const host::data::Frame& Done() {
    EXPECT_EQ(handler_->HandleDone(ctx_), nullptr);
    const auto* frame = mux_.Printers().back()->Frame();
    EXPECT_NE(frame, nullptr);
    return *frame;
  }

  // Ends the table, giving HandleDone's error.
  ovrt::Error Finish() { return handler_->HandleDone(ctx_); }

  OrvaneToGrafanaTableMux& Mux() { return mux_; }

 private:
  std::shared_ptr<ovapi::types::Datum> Make(size_t i, int64_t v) {
    auto col = std::make_shared<const ColSchema>(md_.ColInfo[i]);
    if (col->Type == DataType::TIME64NS) {
      auto d = std::make_shared<ovapi::types::Time64NSValue>(col);
      d->ScanInt64(v);
      return d;
    }
    auto d = std::make_shared<ovapi::types::Int64Value>(col);
    d->ScanInt64(v);
    return d;
  }
  std::shared_ptr<ovapi::types::Datum> Make(size_t i, int v) { return Make(i, static_cast<int64_t>(v)); }
  std::shared_ptr<ovapi::types::Datum> Make(size_t i, const char* v) {
    auto col = std::make_shared<const ColSchema>(md_.ColInfo[i]);
    if (col->Type == DataType::UINT128) {
      auto d = std::make_shared<ovapi::types::UInt128Value>(col);
      d->ScanUInt128(0, std::stoull(v));
      return d;
    }
    auto d = std::make_shared<ovapi::types::StringValue>(col);
    d->ScanString(v);
    return d;
  }
  std::shared_ptr<ovapi::types::Datum> Make(size_t i, double v) {
    auto d = std::make_shared<ovapi::types::Float64Value>(std::make_shared<const ColSchema>(md_.ColInfo[i]));
    d->ScanFloat64(v);
    return d;
  }
  // A value of its own column type, whatever the table announced for its column.
  template <class Value, DataType kType, class V>
  std::shared_ptr<ovapi::types::Datum> MakeOwn(size_t i, V v) {
    auto d = std::make_shared<Value>(std::make_shared<const ColSchema>(ColSchema{md_.ColInfo[i].Name, kType, {}}));
    if constexpr (kType == DataType::FLOAT64) d->ScanFloat64(v); else d->ScanInt64(v);
    return d;
  }
  std::shared_ptr<ovapi::types::Datum> Make(size_t i, OwnFloat v) {
    return MakeOwn<ovapi::types::Float64Value, DataType::FLOAT64>(i, v.v);
  }
  std::shared_ptr<ovapi::types::Datum> Make(size_t i, OwnInt v) {
    return MakeOwn<ovapi::types::Int64Value, DataType::INT64>(i, v.v);
  }
  std::shared_ptr<ovapi::types::Datum> Make(size_t i, bool v) {
    auto d = std::make_shared<ovapi::types::BooleanValue>(std::make_shared<const ColSchema>(md_.ColInfo[i]));
    d->ScanBool(v);
    return d;
  }

  ovrt::Context ctx_;
  ovapi::types::TableMetadata md_;
  OrvaneToGrafanaTableMux mux_;
  std::shared_ptr<ovapi::TableRecordHandler> handler_;
};

ColSchema Col(std::string name, DataType type) { return ColSchema{std::move(name), type, {}}; }

TEST(TableMux, EmptyTableGivesOneFieldPerKnownColumn) {
  TableFeed feed({Col("b", DataType::BOOLEAN), Col("i", DataType::INT64), Col("u", DataType::UINT128),
                  Col("x", DataType::DATA_TYPE_UNKNOWN), Col("f", DataType::FLOAT64), Col("s", DataType::STRING),
                  Col("t", DataType::TIME64NS)},
                 "empty");
  const host::data::Frame& frame = feed.Done();
  EXPECT_EQ(frame.Name, "empty");
  std::vector<std::pair<std::string, FieldType>> got;
  for (const auto& f : frame.Fields) {
    got.emplace_back(f.Name, f.Type());
    EXPECT_FALSE(f.Labels.has_value());
    EXPECT_EQ(f.Len(), 0u);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FieldType>>{{"b", FieldType::Bool},
                                                                  {"i", FieldType::Int64},
                                                                  {"u", FieldType::String},
                                                                  {"f", FieldType::Float64},
                                                                  {"s", FieldType::String},
                                                                  {"t", FieldType::Time}}));
}

TEST(TableMux, RowsSortedByFirstTimeColumn) {
  TableFeed feed({Col("n", DataType::INT64), Col("t1", DataType::TIME64NS), Col("t2", DataType::TIME64NS)});
  feed.Row(int64_t{30}, int64_t{3}, int64_t{1});
  feed.Row(int64_t{10}, int64_t{1}, int64_t{3});
  feed.Row(int64_t{20}, int64_t{2}, int64_t{2});
  const host::data::Frame& frame = feed.Done();
  EXPECT_EQ(*frame.Fields[0].Vec<int64_t>(), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(host::data::UnixNano(frame.Fields[2].Vec<host::data::Time>()->front()), 3);
}

// Rows out of time order, many of them at equal times: the frame holds them in the order that
// sorting whole rows by their time gives.
TEST(TableMux, UnsortedRowsWithEqualTimesOrderedAsWholeRows) {
  TableFeed feed({Col("t", DataType::TIME64NS), Col("n", DataType::INT64), Col("s", DataType::STRING)});
  std::vector<std::pair<int64_t, int64_t>> rows;
  uint32_t x = 12345;
  for (int64_t n = 0; n < 200; ++n) {
    x = x * 1103515245u + 12345u;
    rows.emplace_back((x >> 16) % 7, n);
    feed.Row(rows.back().first, rows.back().second, std::to_string(n).c_str());
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const host::data::Frame& frame = feed.Done();
  ASSERT_EQ(frame.Fields[1].Len(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(host::data::UnixNano((*frame.Fields[0].Vec<host::data::Time>())[r]), rows[r].first);
    EXPECT_EQ((*frame.Fields[1].Vec<int64_t>())[r], rows[r].second);
    EXPECT_EQ((*frame.Fields[2].Vec<std::string>())[r], std::to_string(rows[r].second));
  }
}

// A row with fewer cells than columns fills only the fields it has cells for; sorting moves it
// whole.
TEST(TableMux, ShortRowsKeepTheirCellsTogether) {
  TableFeed feed({Col("t", DataType::TIME64NS), Col("n", DataType::INT64), Col("m", DataType::INT64)});
  feed.Row(int64_t{3}, int64_t{30}, int64_t{300});
  feed.Row(int64_t{1}, int64_t{10});
  feed.Row(int64_t{2});
  const host::data::Frame& frame = feed.Done();
  std::vector<int64_t> times;
  for (host::data::Time t : *frame.Fields[0].Vec<host::data::Time>()) times.push_back(host::data::UnixNano(t));
  EXPECT_EQ(times, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(*frame.Fields[1].Vec<int64_t>(), (std::vector<int64_t>{10, 30}));
  EXPECT_EQ(*frame.Fields[2].Vec<int64_t>(), (std::vector<int64_t>{300}));
}

// A table of more rows than the printer fills in one go, arriving in reverse time order, with
// short rows among them: every cell ends up in its row, and a refused cell late in the table
// still fails it.
TEST(TableMux, LargeTableKeepsEveryCell) {
  const std::vector<ColSchema> cols{Col("t", DataType::TIME64NS), Col("s", DataType::STRING),
                                    Col("n", DataType::INT64)};
  constexpr int64_t kRows = 150000;
  auto isShort = [](int64_t n) { return n % 1000 == 7; };  // a row with its time only
  TableFeed feed(cols);
  for (int64_t n = 0; n < kRows; ++n) {
    if (isShort(n)) feed.Row(kRows - n); else feed.Row(kRows - n, std::to_string(n).c_str(), n);
  }
  const host::data::Frame& frame = feed.Done();
  const auto& times = *frame.Fields[0].Vec<host::data::Time>();
  const auto& texts = *frame.Fields[1].Vec<std::string>();
  const auto& numbers = *frame.Fields[2].Vec<int64_t>();
  ASSERT_EQ(times.size(), static_cast<size_t>(kRows));
  ASSERT_EQ(texts.size(), numbers.size());
  size_t cell = 0;
  for (int64_t r = 0; r < kRows; ++r) {
    const int64_t n = kRows - 1 - r;  // the row that arrived n-th has time kRows - n
    ASSERT_EQ(host::data::UnixNano(times[r]), kRows - n);
    if (isShort(n)) continue;
    ASSERT_LT(cell, numbers.size());
    ASSERT_EQ(numbers[cell], n);
    ASSERT_EQ(texts[cell], std::to_string(n));
    ++cell;
  }
  EXPECT_EQ(cell, numbers.size());

  TableFeed refused(cols);
  for (int64_t n = 0; n < kRows; ++n) {
    if (n == kRows - 2) refused.Row(n, "x", OwnFloat{0.5}); else refused.Row(n, "x", n);
  }
  EXPECT_EQ(ovrt::Text(refused.Finish()), R"(can not append a value of type float64 to field "n" of type int64)");
}

// Every int64 time, both ends of the range included, reaches the frame as it came, and the rows
// are sorted by those numbers.
TEST(TableMux, TimesAtBothEndsOfInt64KeepTheirValueAndOrder) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<int64_t> times{kMax,          -9223372036000000000, kMin + 1, 0, -9223372036000000001,
                                   kMin + 854775807, kMin,              kMax - 1, -1};
  TableFeed feed({Col("t", DataType::TIME64NS), Col("n", DataType::INT64)});
  for (int64_t t : times) feed.Row(t, t);
  const host::data::Frame& frame = feed.Done();
  std::vector<int64_t> want = times;
  std::sort(want.begin(), want.end());
  std::vector<int64_t> got;
  for (host::data::Time t : *frame.Fields[0].Vec<host::data::Time>()) got.push_back(host::data::UnixNano(t));
  EXPECT_EQ(got, want);
  EXPECT_EQ(*frame.Fields[1].Vec<int64_t>(), want);
}

// The typed values of one kind that a column of another kind may receive, each with the type its
// own column has.
std::shared_ptr<ovapi::types::Datum> OwnValue(DataType type) {
  auto col = std::make_shared<const ColSchema>(ColSchema{"own", type, {}});
  switch (type) {
    case DataType::BOOLEAN: return std::make_shared<ovapi::types::BooleanValue>(col);
    case DataType::INT64: return std::make_shared<ovapi::types::Int64Value>(col);
    case DataType::UINT128: return std::make_shared<ovapi::types::UInt128Value>(col);
    case DataType::FLOAT64: return std::make_shared<ovapi::types::Float64Value>(col);
    case DataType::STRING: return std::make_shared<ovapi::types::StringValue>(col);
    default: return std::make_shared<ovapi::types::Time64NSValue>(col);
  }
}

// A value that its column's field does not hold fails the table with the text in which the field
// refuses it; text and UINT128 values go into either kind of text column.
TEST(TableMux, EachKindOfValueRefusedByAFieldOfAnother) {
  struct Case {
    DataType column;
    DataType value;
    const char* want;  // "<nil>": the value is taken
  } cases[] = {
      {DataType::INT64, DataType::BOOLEAN, R"(can not append a value of type bool to field "c" of type int64)"},
      {DataType::BOOLEAN, DataType::INT64, R"(can not append a value of type int64 to field "c" of type bool)"},
      {DataType::STRING, DataType::FLOAT64, R"(can not append a value of type float64 to field "c" of type string)"},
      {DataType::FLOAT64, DataType::STRING, R"(can not append a value of type string to field "c" of type float64)"},
      {DataType::TIME64NS, DataType::UINT128,
       R"(can not append a value of type string to field "c" of type time.Time)"},
      {DataType::INT64, DataType::TIME64NS, R"(can not append a value of type time.Time to field "c" of type int64)"},
      {DataType::UINT128, DataType::STRING, "<nil>"},
      {DataType::STRING, DataType::UINT128, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tamrikpb::DataType_name.at(static_cast<int32_t>(c.value))) + " into " +
                 tamrikpb::DataType_name.at(static_cast<int32_t>(c.column)));
    OrvaneToGrafanaTableMux mux;
    ovrt::Context ctx;
    auto md = ovapi::types::TableMetadata::New("t", {Col("c", c.column)});
    auto [printer, acceptErr] = mux.AcceptTable(ctx, md);
    EXPECT_EQ(printer->HandleInit(ctx, md), nullptr);
    ovapi::types::Record record;
    record.TableMetadata = &md;
    record.Data = {OwnValue(c.value)};
    EXPECT_EQ(printer->HandleRecord(ctx, record), nullptr);
    EXPECT_EQ(ovrt::Text(printer->HandleDone(ctx)), c.want);
  }
}

// A cell of another kind than its field's fails the table with the field's refusal; of several,
// the one met first when the rows are taken in the frame's (time) order.
TEST(TableMux, RefusedCellFirstInTimeOrder) {
  const std::vector<ColSchema> cols{Col("t", DataType::TIME64NS), Col("n", DataType::INT64),
                                    Col("f", DataType::FLOAT64)};
  struct Case {
    const char* name;
    void (*rows)(TableFeed&);
    const char* want;
  } cases[] = {
      {"arrival order kept",
       [](TableFeed& f) {
         f.Row(int64_t{1}, OwnFloat{1.5}, 2.0);
         f.Row(int64_t{2}, int64_t{1}, OwnInt{2});
       },
       R"(can not append a value of type float64 to field "n" of type int64)"},
      {"earlier row arrives later",
       [](TableFeed& f) {
         f.Row(int64_t{3}, OwnFloat{1.5}, 2.0);
         f.Row(int64_t{1}, int64_t{1}, OwnInt{2});
       },
       R"(can not append a value of type int64 to field "f" of type float64)"},
      // A row whose time cell is refused has no time and sorts after the others.
      {"refused time sorts last",
       [](TableFeed& f) {
         f.Row(OwnFloat{0.5}, int64_t{1}, 1.0);
         f.Row(int64_t{5}, OwnFloat{2.5}, 1.0);
       },
       R"(can not append a value of type float64 to field "n" of type int64)"},
      {"first refusal of a row", [](TableFeed& f) { f.Row(int64_t{1}, OwnFloat{1.5}, OwnInt{2}); },
       R"(can not append a value of type float64 to field "n" of type int64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFeed feed(cols);
    c.rows(feed);
    EXPECT_EQ(ovrt::Text(feed.Finish()), c.want);
    EXPECT_EQ(feed.Mux().Printers().back()->Frame(), nullptr);
  }
}

TEST(TableMux, NoTimeColumnKeepsArrivalOrderAndConvertsCells) {
  TableFeed feed({Col("s", DataType::STRING), Col("u", DataType::UINT128), Col("f", DataType::FLOAT64),
                  Col("b", DataType::BOOLEAN)});
  feed.Row("z", "1", 0.5, true);
  feed.Row("a", "2", -1.0, false);
  const host::data::Frame& frame = feed.Done();
  EXPECT_EQ(*frame.Fields[0].Vec<std::string>(), (host::data::StringColumn{"z", "a"}));
  EXPECT_EQ((*frame.Fields[1].Vec<std::string>())[0], "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(*frame.Fields[2].Vec<double>(), (std::vector<double>{0.5, -1.0}));
  EXPECT_EQ(*frame.Fields[3].Vec<bool>(), (std::vector<bool>{true, false}));
}

TEST(TableMux, FormatGrafanaTimeFrame) {
  struct Case {
    const char* name;
    std::vector<ColSchema> cols;
    bool want;
  } cases[] = {
      {"int64 time_", {Col("time_", DataType::INT64)}, true},
      {"string time_", {Col("x", DataType::STRING), Col("time_", DataType::STRING)}, true},
      {"case differs", {Col("Time_", DataType::TIME64NS)}, false},
      {"no columns", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFeed feed(c.cols);
    feed.Done();
    EXPECT_EQ(feed.Mux().Printers().back()->FormatGrafanaTimeFrame(), c.want);
  }
}

// A table that will be widened (a "time_" column, the shape of a long series) holds each of its
// text factors' texts once; any other table's texts are its Arrow buffers.
TEST(TableMux, WidenedTablesInternTheirTextFactors) {
  struct Case {
    const char* name;
    std::vector<ColSchema> cols;
    bool widens;
  } cases[] = {
      {"long series", {Col("time_", DataType::TIME64NS), Col("pod", DataType::STRING), Col("n", DataType::INT64)}, true},
      {"no time_ column", {Col("t", DataType::TIME64NS), Col("pod", DataType::STRING), Col("n", DataType::INT64)}, false},
      {"no value", {Col("time_", DataType::TIME64NS), Col("pod", DataType::STRING)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFeed feed(c.cols);
    if (c.cols.size() == 3) {
      feed.Row(int64_t{2}, "a", int64_t{1});
      feed.Row(int64_t{1}, "b", int64_t{2});
    } else {
      feed.Row(int64_t{2}, "a");
      feed.Row(int64_t{1}, "b");
    }
    const host::data::Frame& frame = feed.Done();
    EXPECT_EQ(feed.Mux().Printers().back()->Widens(), c.widens);
    const host::data::StringColumn& pods = *frame.Fields[1].Vec<std::string>();
    EXPECT_EQ(pods.IsInterned(), c.widens);
    EXPECT_EQ(pods, (host::data::StringColumn{"b", "a"})) << "in time order";
  }
}

TEST(TableMux, PrintersInAnnouncementOrderAndUnfinishedTablesHaveNoFrame) {
  OrvaneToGrafanaTableMux mux;
  ovrt::Context ctx;
  auto md = ovapi::types::TableMetadata::New("same", {Col("i", DataType::INT64)});
  auto [first, e1] = mux.AcceptTable(ctx, md);
  auto [second, e2] = mux.AcceptTable(ctx, md);
  EXPECT_EQ(first->HandleInit(ctx, md), nullptr);
  EXPECT_EQ(second->HandleInit(ctx, md), nullptr);
  EXPECT_EQ(second->HandleDone(ctx), nullptr);
  ASSERT_EQ(mux.Printers().size(), 2u);
  EXPECT_EQ(mux.Printers()[0]->Frame(), nullptr);
  ASSERT_NE(mux.Printers()[1]->Frame(), nullptr);
  EXPECT_EQ(mux.Printers()[1]->Frame()->Name, "same");
}

// Rows of one table as the result stream hands them: one record, its values refilled for each row.
class RowStream {
 public:
  explicit RowStream(std::vector<ColSchema> cols) : md_(ovapi::types::TableMetadata::New("t", std::move(cols))) {
    record_.TableMetadata = &md_;
    for (const ColSchema& col : md_.ColInfo) {
      record_.Data.push_back(ovapi::types::NewDatum(std::make_shared<const ColSchema>(col)));
    }
    auto [printer, err] = mux_.AcceptTable(ctx_, md_);
    printer_ = printer;
    EXPECT_EQ(printer_->HandleInit(ctx_, md_), nullptr);
  }

  template <class V>
  V& Value(size_t i) {
    return static_cast<V&>(*record_.Data[i]);
  }
  void Send() { EXPECT_EQ(printer_->HandleRecord(ctx_, record_), nullptr); }
  // Ends the table; its frame, or null when it failed.
  const host::data::Frame* Done() {
    EXPECT_EQ(printer_->HandleDone(ctx_), nullptr);
    return mux_.Printers().front()->Frame();
  }
  std::optional<host::data::Frame> TakeFrame() { return mux_.Printers().front()->TakeFrame(); }

 private:
  ovrt::Context ctx_;
  ovapi::types::TableMetadata md_;
  ovapi::types::Record record_;
  OrvaneToGrafanaTableMux mux_;
  std::shared_ptr<ovapi::TableRecordHandler> printer_;
};

// Each field's writer points into the printer's own fields, so a copy or a moved-to printer would
// write into the original's: neither can be made.
TEST(TableMux, PrinterIsNeitherCopiedNorMoved) {
  using Printer = OrvaneToGrafanaTablePrinter;
  EXPECT_FALSE(std::is_copy_constructible_v<Printer>);
  EXPECT_FALSE(std::is_move_constructible_v<Printer>);
  EXPECT_FALSE(std::is_copy_assignable_v<Printer>);
  EXPECT_FALSE(std::is_move_assignable_v<Printer>);
}

// A table just past the row count at which lists used to get room for millions of rows at once:
// each of its lists, the text of a string column included, has room for at most four times what
// it holds.
TEST(TableMux, ListsHaveRoomForAFewTimesWhatTheyHold) {
  RowStream rows({Col("t", DataType::TIME64NS), Col("s", DataType::STRING), Col("n", DataType::INT64),
                  Col("f", DataType::FLOAT64), Col("b", DataType::BOOLEAN)});
  const std::string text(1024, 'x');
  constexpr int64_t kRows = 65537;
  for (int64_t r = 0; r < kRows; ++r) {
    rows.Value<ovapi::types::Time64NSValue>(0).ScanInt64(r);
    rows.Value<ovapi::types::StringValue>(1).ScanString(text);
    rows.Value<ovapi::types::Int64Value>(2).ScanInt64(r);
    rows.Value<ovapi::types::Float64Value>(3).ScanFloat64(0.5);
    rows.Value<ovapi::types::BooleanValue>(4).ScanBool(true);
    rows.Send();
  }
  const host::data::Frame* frame = rows.Done();
  ASSERT_NE(frame, nullptr);
  const host::data::StringColumn& texts = *frame->Fields[1].Vec<std::string>();
  ASSERT_EQ(texts.data().size(), kRows * text.size());
  EXPECT_LE(texts.data().capacity(), 4 * texts.data().size()) << "text";
  EXPECT_LE(texts.offsets().capacity(), 4 * texts.offsets().size()) << "text offsets";
  EXPECT_LE(frame->Fields[0].Vec<host::data::Time>()->capacity(), 4 * kRows) << "times";
  EXPECT_LE(frame->Fields[2].Vec<int64_t>()->capacity(), 4 * kRows) << "integers";
  EXPECT_LE(frame->Fields[3].Vec<double>()->capacity(), 4 * kRows) << "floats";
  EXPECT_LE(frame->Fields[4].Vec<bool>()->capacity(), 4 * kRows) << "booleans";
}

// 65,537 rows of 6 KiB texts (384 MiB), their times out of order, are printed and encoded for the
// host in a process whose address space is limited to 2,000,000,000 bytes (1.86 GiB), with the C
// library's allocator (the plugin's own: tests/allocator).
TEST(TableMuxDeathTest, LargeTextUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer maps terabytes of shadow memory, so its builds cannot run under an "
                  "address-space limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PrintLargeTextUnderLimit(2'000'000'000, 65537, 6 * 1024), ::testing::ExitedWithCode(0), "");
}

// A frame's cell as text, times as their Unix nanoseconds.
std::string CellText(const host::data::Value& v) {
  if (const auto* t = std::get_if<host::data::Time>(&v)) return "time " + std::to_string(host::data::UnixNano(*t));
  if (const auto* n = std::get_if<int64_t>(&v)) return "int64 " + std::to_string(*n);
  if (const auto* f = std::get_if<double>(&v)) return "float64 " + std::to_string(*f);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  return "null";
}

// Random long tables, their times drawn mostly near both ends of int64, through the printer and
// widening, against the frames that the description of both gives: rows sorted by time, and one
// wide row per distinct time with one nullable field per value column and combination of factor
// values, ordered by name and then by label values in factor order.
TEST(TableMux, RandomTablesPrintedAndWidenedAsDescribed) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::mt19937_64 rng(12345);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  // Times: the ends, the first second inside the lower end and the last inside the upper one, and
  // anywhere.
  auto randomTime = [&]() -> int64_t {
    switch (pick(0, 5)) {
      case 0: return pick(0, 1) ? kMin + pick(0, 3) : kMax - pick(0, 3);
      case 1: return pick(kMin, -9223372036000000001);
      case 2: return -9223372036000000000 + pick(-2, 2);
      case 3: return pick(9223372036000000000, kMax);
      case 4: return pick(-2, 2);
      default: return pick(kMin, kMax);
    }
  };
  using Cell = host::data::Value;
  for (int table = 0; table < 300; ++table) {
    SCOPED_TRACE("table " + std::to_string(table));
    // time_, one or two text factors (the second sometimes boolean), values: an integer, a float
    // and sometimes a second time.
    std::vector<ColSchema> cols{Col("time_", DataType::TIME64NS), Col("pod", DataType::STRING)};
    const bool twoFactors = pick(0, 1) == 1;
    const bool boolFactor = pick(0, 1) == 1;
    if (twoFactors) cols.push_back(Col("ok", boolFactor ? DataType::BOOLEAN : DataType::STRING));
    cols.push_back(Col("n", DataType::INT64));
    cols.push_back(Col("f", DataType::FLOAT64));
    const bool timeValue = pick(0, 1) == 1;
    if (timeValue) cols.push_back(Col("at", DataType::TIME64NS));
    const size_t factors = twoFactors ? 2 : 1;

    // Distinct (time, factors) pairs, so that neither the order of rows at equal times nor a
    // later row overwriting an earlier one matters.
    struct Row {
      int64_t time;
      std::vector<std::string> labels;  // factor values as label texts
      std::vector<Cell> values;         // n, f[, at]
    };
    std::vector<int64_t> times(static_cast<size_t>(pick(1, 8)));
    for (int64_t& t : times) t = randomTime();
    std::vector<Row> rowsIn;
    std::set<std::pair<int64_t, std::vector<std::string>>> seen;
    // Every tenth table has hundreds of pods, so that their codes in the printer pass a byte.
    const bool manyPods = table % 10 == 0;
    const int64_t n = pick(1, manyPods ? 800 : 30);
    for (int64_t i = 0; i < n; ++i) {
      Row row;
      row.time = times[static_cast<size_t>(pick(0, static_cast<int64_t>(times.size()) - 1))];
      row.labels.push_back("pod-" + std::to_string(pick(0, manyPods ? 400 : 2)));
      if (twoFactors) {
        row.labels.push_back(boolFactor ? (pick(0, 1) ? "true" : "false") : "ns-" + std::to_string(pick(0, 1)));
      }
      if (!seen.insert({row.time, row.labels}).second) continue;
      row.values.push_back(Cell(pick(0, 1) ? randomTime() : pick(-100, 100)));
      row.values.push_back(Cell(static_cast<double>(pick(-1000, 1000)) / 8));
      if (timeValue) row.values.push_back(Cell(host::data::TimeFromUnixNano(randomTime())));
      rowsIn.push_back(std::move(row));
    }

    RowStream stream(cols);
    for (const Row& row : rowsIn) {
      stream.Value<ovapi::types::Time64NSValue>(0).ScanInt64(row.time);
      stream.Value<ovapi::types::StringValue>(1).ScanString(row.labels[0]);
      size_t c = 2;
      if (twoFactors) {
        if (boolFactor) stream.Value<ovapi::types::BooleanValue>(c++).ScanBool(row.labels[1] == "true");
        else stream.Value<ovapi::types::StringValue>(c++).ScanString(row.labels[1]);
      }
      stream.Value<ovapi::types::Int64Value>(c++).ScanInt64(std::get<int64_t>(row.values[0]));
      stream.Value<ovapi::types::Float64Value>(c++).ScanFloat64(std::get<double>(row.values[1]));
      if (timeValue) {
        const host::data::Time at = std::get<host::data::Time>(row.values[2]);
        stream.Value<ovapi::types::Time64NSValue>(c).ScanInt64(host::data::UnixNano(at));
      }
      stream.Send();
    }
    ASSERT_NE(stream.Done(), nullptr);
    std::optional<host::data::Frame> frame = stream.TakeFrame();

    // The printer: the same rows, in time order.
    auto texts = [](const std::vector<Cell>& cells) {
      std::vector<std::string> out;
      for (const Cell& c : cells) out.push_back(CellText(c));
      return out;
    };
    std::vector<std::tuple<int64_t, std::vector<std::string>, std::vector<std::string>>> want, got;
    for (const Row& row : rowsIn) want.emplace_back(row.time, row.labels, texts(row.values));
    for (size_t r = 0; r < rowsIn.size(); ++r) {
      std::vector<std::string> labels{std::string(std::get<std::string>(frame->Fields[1].At(r)))};
      size_t c = 2;
      if (twoFactors) {
        const Cell v = frame->Fields[c++].At(r);
        labels.push_back(boolFactor ? (std::get<bool>(v) ? "true" : "false") : std::get<std::string>(v));
      }
      std::vector<Cell> values;
      for (; c < frame->Fields.size(); ++c) values.push_back(frame->Fields[c].At(r));
      got.emplace_back(host::data::UnixNano(std::get<host::data::Time>(frame->Fields[0].At(r))), labels, texts(values));
    }
    for (size_t r = 1; r < got.size(); ++r) ASSERT_LE(std::get<0>(got[r - 1]), std::get<0>(got[r])) << "row " << r;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);

    // Widening, as a script query widens.
    host::data::FillMissing nulls{host::data::FillMode::Null};
    const host::data::WideSizeCheck limit = wideSizeLimit(*frame, kWideCellsFloor);
    auto [wide, err] = host::data::LongToWide(std::move(*frame), &nulls, limit);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    std::set<int64_t> distinct;
    for (const Row& row : rowsIn) distinct.insert(row.time);
    const std::vector<int64_t> wideTimes(distinct.begin(), distinct.end());
    std::set<std::vector<std::string>> combinations;
    for (const Row& row : rowsIn) combinations.insert(row.labels);
    std::vector<std::string> valueNames{"f", "n"};
    if (timeValue) valueNames.insert(valueNames.begin(), "at");
    const std::map<std::string, size_t> valueAt{{"n", 0}, {"f", 1}, {"at", 2}};
    const std::vector<std::string> factorNames{"pod", "ok"};

    ASSERT_EQ(wide.Fields.size(), 1 + valueNames.size() * combinations.size());
    std::vector<int64_t> gotTimes;
    for (host::data::Time t : *wide.Fields[0].Vec<host::data::Time>()) gotTimes.push_back(host::data::UnixNano(t));
    ASSERT_EQ(gotTimes, wideTimes);
    size_t f = 1;
    for (const std::string& name : valueNames) {
      for (const std::vector<std::string>& combination : combinations) {
        const host::data::Field& field = wide.Fields[f++];
        host::data::Labels labels;
        for (size_t k = 0; k < factors; ++k) labels[factorNames[k]] = combination[k];
        ASSERT_EQ(field.Name, name);
        ASSERT_EQ(field.Labels, labels);
        std::vector<Cell> cells(wideTimes.size(), host::data::Null);
        for (const Row& row : rowsIn) {
          if (row.labels != combination) continue;
          const auto at = std::lower_bound(wideTimes.begin(), wideTimes.end(), row.time) - wideTimes.begin();
          cells[static_cast<size_t>(at)] = row.values[valueAt.at(name)];
        }
        for (size_t r = 0; r < cells.size(); ++r) {
          ASSERT_EQ(CellText(field.At(r)), CellText(cells[r]))
              << name << " " << host::data::LabelsString(labels) << " row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pkg
