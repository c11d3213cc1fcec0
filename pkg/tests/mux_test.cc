#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "pkg/grafana_table_mux.h"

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

}  // namespace
}  // namespace pkg
