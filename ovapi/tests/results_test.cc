// ScriptResults against a scripted response stream: what reaches the muxer and the handlers, the
// errors that end a run, the counters, and Stream / Close.
#include "ovapi/results.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <sstream>

#include "ovapi/errdefs/errdefs.h"
#include "ovapi/proto/register.h"
#include "ovapi/tests/list_stream.h"
#include "runtime/grpc/status.h"

namespace {

using namespace tamrikpb;
using ovapi::ScriptResults;
using ovapi::types::Record;
using ovapi::types::TableMetadata;

using fakeStream = ovapi_testing::ListStream;

// Logs every call as text; fails the operations named in `fail`.
struct recorder {
  // Each entry is one line of text appended by the muxer or a handler in call order; the tests
  // join them with " | " and compare the result against an expected string.
  std::vector<std::string> log;
  std::map<std::string, ovrt::Error> fail;  // "accept", "init", "record", "done"
  // When set, and no "accept" failure is configured, AcceptTable returns no handler and no error;
  // TableWithoutHandler shows that the batches of such a table are then dropped.
  bool noHandler = false;
  // Runs after the row is logged and before the "record" failure is returned, so a test can act
  // from inside a handler, as CancellingTheCallStopsALongBatch does when it cancels the call.
  std::function<void()> onRecord;  // runs at every HandleRecord
};

// One handler per accepted table, named after it. Each callback logs first and then returns the
// configured failure, so a failing step still shows in the log.
class logHandler final : public ovapi::TableRecordHandler {
 public:
  logHandler(recorder* r, std::string name) : r_(r), name_(std::move(name)) {}
  ovrt::Error HandleInit(const ovrt::Context&, TableMetadata md) override {
    // The count comes from ColInfo, so meta("a", {}) logs "init tbl_a cols=0".
    r_->log.push_back("init " + name_ + " cols=" + std::to_string(md.ColInfo.size()));
    return failure("init");
  }
  ovrt::Error HandleRecord(const ovrt::Context&, const Record& rec) override {
    std::string row = "row " + name_ + ":";
    // A null value prints as "-". Every value is prefixed with a space, so an empty string leaves
    // a trailing space, as in "-1.000000 " in the every-type test.
    for (const auto& d : rec.Data) row.append(" ").append(d ? d->String() : "-");
    r_->log.push_back(row);
    if (r_->onRecord) r_->onRecord();
    return failure("record");
  }
  ovrt::Error HandleDone(const ovrt::Context&) override {
    r_->log.push_back("done " + name_);
    return failure("done");
  }

 private:
  // Returns nullptr, meaning success, for any operation not named in fail.
  ovrt::Error failure(const std::string& op) { return r_->fail.count(op) ? r_->fail[op] : nullptr; }
  recorder* r_;
  std::string name_;
};

// Records every AcceptTable and hands out a fresh logHandler sharing the same recorder, so all
// tables write to one log.
class logMuxer final : public ovapi::TableMuxer {
 public:
  explicit logMuxer(recorder* r) : r_(r) {}
  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context&, TableMetadata md) override {
    r_->log.push_back("accept " + md.Name);
    // The accept failure is checked before noHandler, so a configured failure wins when both are
    // set.
    if (r_->fail.count("accept")) return {nullptr, r_->fail["accept"]};
    if (r_->noHandler) return {nullptr, nullptr};
    return {std::make_shared<logHandler>(r_, md.Name), nullptr};
  }

 private:
  recorder* r_;
};

// --- response builders ---

using Resp = std::shared_ptr<ExecuteScriptResponse>;

// The table name is "tbl_" plus the id, so id "a" shows in the logs as "tbl_a". With withRelation
// false, Relation stays null and the table has no column list at all.
Resp meta(const std::string& id, std::vector<std::pair<std::string, DataType>> cols, bool withRelation = true) {
  auto md = std::make_shared<QueryMetadata>();
  md->ID = id;
  md->Name = "tbl_" + id;
  if (withRelation) {
    md->Relation = std::make_shared<Relation>();
    // Engages the column list even when cols is empty, so meta("a", {}) carries a present but
    // empty relation.
    md->Relation->Columns.emplace();
    for (auto& [name, type] : cols) {
      auto ci = std::make_shared<Relation_ColumnInfo>();
      ci->ColumnName = name;
      ci->ColumnType = type;
      md->Relation->Columns->push_back(ci);
    }
  }
  auto r = std::make_shared<ExecuteScriptResponse>();
  r->Result = std::make_shared<ExecuteScriptResponse_MetaData>(md);
  return r;
}

// Unlike meta, wraps whatever record it is given, including nullptr, so a test can send a metadata
// member that holds nothing.
Resp metaMember(std::shared_ptr<QueryMetadata> md) {
  auto r = std::make_shared<ExecuteScriptResponse>();
  r->Result = std::make_shared<ExecuteScriptResponse_MetaData>(std::move(md));
  return r;
}

// Wraps the given QueryData, possibly null, as the data member of a fresh response.
Resp withData(std::shared_ptr<QueryData> d) {
  auto r = std::make_shared<ExecuteScriptResponse>();
  r->Result = std::make_shared<ExecuteScriptResponse_Data>(std::move(d));
  return r;
}

// ints, strs and bools each wrap their values in the matching typed column and set it as the
// Column's variant member.
std::shared_ptr<Column> ints(std::vector<int64_t> v) {
  auto c = std::make_shared<Int64Column>();
  c->Data = std::move(v);
  auto col = std::make_shared<Column>();
  col->ColData = std::make_shared<Column_Int64Data>(c);
  return col;
}

std::shared_ptr<Column> strs(std::vector<std::string> v) {
  auto c = std::make_shared<StringColumn>();
  c->Data = std::move(v);
  auto col = std::make_shared<Column>();
  col->ColData = std::make_shared<Column_StringData>(c);
  return col;
}

std::shared_ptr<Column> bools(std::vector<bool> v) {
  auto c = std::make_shared<BooleanColumn>();
  c->Data = std::move(v);
  auto col = std::make_shared<Column>();
  col->ColData = std::make_shared<Column_BooleanData>(c);
  return col;
}

// A Column with no ColData member set at all.
std::shared_ptr<Column> noMember() { return std::make_shared<Column>(); }

// The Int64 member is set but holds a null column, which the run reports as ErrTypeMismatch rather
// than ErrUnimplementedType.
std::shared_ptr<Column> memberWithoutColumn() {
  auto col = std::make_shared<Column>();
  col->ColData = std::make_shared<Column_Int64Data>(nullptr);
  return col;
}

// NumRows is stored independently of the column lengths, so tests can make it exceed them. For
// example, 3 rows over a two-value string column yields two rows and then ErrTypeMismatch.
Resp batch(const std::string& id, int64_t rows, bool eos, std::vector<std::shared_ptr<Column>> cols) {
  auto b = std::make_shared<RowBatchData>();
  b->TableID = id;
  b->NumRows = rows;
  b->Eos = eos;
  b->Cols = std::move(cols);
  auto d = std::make_shared<QueryData>();
  d->Batch = b;
  return withData(d);
}

// Only EncryptedBatch is set; an empty payload with no decryption options gives
// ErrMissingDecryptionKey.
Resp encrypted(ovrt::Bytes payload) {
  auto d = std::make_shared<QueryData>();
  d->EncryptedBatch = std::move(payload);
  return withData(d);
}

// With std::nullopt, Timing stays null, so that stats response carries byte and record counts but
// no times.
Resp stats(int64_t bytes, int64_t records, std::optional<std::pair<int64_t, int64_t>> execCompile) {
  auto s = std::make_shared<QueryExecutionStats>();
  s->BytesProcessed = bytes;
  s->RecordsProcessed = records;
  if (execCompile) {
    s->Timing = std::make_shared<QueryTimingInfo>();
    s->Timing->ExecutionTimeNs = execCompile->first;
    s->Timing->CompilationTimeNs = execCompile->second;
  }
  auto d = std::make_shared<QueryData>();
  d->ExecutionStats = s;
  return withData(d);
}

// Attaches a status to an existing response, or to a bare response when r is null, which gives a
// response with no Result member.
Resp withStatus(Resp r, int32_t code, const std::string& msg) {
  if (!r) r = std::make_shared<ExecuteScriptResponse>();
  r->Status = std::make_shared<Status>();
  r->Status->Code = code;
  r->Status->Message = msg;
  return r;
}

// For example, {"a", "b"} gives "a | b", and an empty vector gives "", which is what the expected
// logs of runs with no calls hold.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

class ResultsTest : public ::testing::Test {
 protected:
  // Proto registration is done once for the whole suite, before any response is built.
  static void SetUpTestSuite() { ovproto::RegisterAll(); }

  // Results over the items; `callDone` tells whether the call's context was cancelled.
  std::unique_ptr<ScriptResults> make(std::deque<fakeStream::Item> items,
                                      std::shared_ptr<const ovapi::utils::DecryptionOptions> dec = nullptr,
                                      bool withMuxer = true) {
    // Each make creates a fresh cancellable context and overwrites call_ and cancelCall_, so they
    // always refer to the most recent ScriptResults.
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    call_ = call;
    cancelCall_ = cancel;
    auto stream = std::make_shared<fakeStream>(call, std::move(items));
    // With withMuxer false, a null muxer is passed; NoMuxer shows that a run still completes and
    // still counts AcceptedBytes.
    return std::make_unique<ScriptResults>(stream, call, cancel, withMuxer ? &mux_ : nullptr, std::move(dec));
  }

  // mux_ keeps a pointer to rec_, so assigning rec_ = recorder{} between cases resets what the
  // muxer and its handlers see without rebuilding mux_.
  recorder rec_;
  logMuxer mux_{&rec_};
  ovrt::Context call_;
  ovrt::CancelFunc cancelCall_;
};

// Pairs each response with a null error, so the stream yields the responses in order.
std::deque<fakeStream::Item> items(std::vector<Resp> rs) {
  std::deque<fakeStream::Item> out;
  for (auto& r : rs) out.push_back({r, nullptr});
  return out;
}

const auto I64 = DataType::INT64;
const auto STR = DataType::STRING;

TEST_F(ResultsTest, RunsEndingInAnError) {
  const ovrt::Error handlerErr = ovrt::New("handler failed");
  struct Case {
    std::string name;
    std::vector<Resp> resps;
    std::vector<std::string> fail;  // operations of the handlers that fail with handlerErr
    ovrt::Error want;               // compared by identity
    std::string log;
  } cases[] = {
      {"status only, code 0", {withStatus(nullptr, 0, "")}, {}, ovapi::errdefs::ErrUnimplementedType(), ""},
      {"no member", {std::make_shared<ExecuteScriptResponse>()}, {}, ovapi::errdefs::ErrUnimplementedType(), ""},
      {"data without fields", {withData(std::make_shared<QueryData>())}, {}, ovapi::errdefs::ErrUnimplementedType(), ""},
      {"data member holding no record", {withData(nullptr)}, {}, ovapi::errdefs::ErrUnimplementedType(), ""},
      {"metadata member holding no record", {metaMember(nullptr)}, {}, ovapi::errdefs::ErrUnimplementedType(), ""},
      {"empty encrypted batch, no key", {encrypted({})}, {}, ovapi::errdefs::ErrMissingDecryptionKey(), ""},
      {"duplicate metadata", {meta("a", {}), meta("a", {})}, {}, ovapi::errdefs::ErrDuplicateTableMetadata(),
       "accept tbl_a | init tbl_a cols=0"},
      {"batch of an unannounced table", {batch("x", 1, false, {ints({1})})}, {},
       ovapi::errdefs::ErrMissingTableMetadata(), ""},
      {"more columns than metadata", {meta("a", {{"n", I64}}), batch("a", 1, false, {ints({1}), ints({2})})}, {},
       ovapi::errdefs::ErrTypeMismatch(), "accept tbl_a | init tbl_a cols=1"},
      {"slot of another kind", {meta("a", {{"n", I64}}), batch("a", 1, false, {strs({"x"})})}, {},
       ovapi::errdefs::ErrTypeMismatch(), "accept tbl_a | init tbl_a cols=1"},
      {"column shorter than num_rows",
       {meta("a", {{"n", I64}, {"s", STR}}), batch("a", 3, false, {ints({1, 2, 3}), strs({"x", "y"})})},
       {},
       ovapi::errdefs::ErrTypeMismatch(),
       "accept tbl_a | init tbl_a cols=2 | row tbl_a: 1 x | row tbl_a: 2 y"},
      {"unknown type with data", {meta("a", {{"u", DataType::DATA_TYPE_UNKNOWN}}), batch("a", 1, false, {ints({1})})},
       {}, ovapi::errdefs::ErrTypeMismatch(), "accept tbl_a | init tbl_a cols=1"},
      {"column member holding no column",
       {meta("a", {{"n", I64}}), batch("a", 1, false, {memberWithoutColumn()})},
       {},
       ovapi::errdefs::ErrTypeMismatch(),
       "accept tbl_a | init tbl_a cols=1"},
      {"unknown type without member",
       {meta("a", {{"u", DataType::DATA_TYPE_UNKNOWN}}), batch("a", 1, false, {noMember()})},
       {},
       ovapi::errdefs::ErrUnimplementedType(),
       "accept tbl_a | init tbl_a cols=1"},
      {"data after eos",
       {meta("a", {{"n", I64}}), batch("a", 0, true, {}), batch("a", 1, false, {ints({1})})},
       {},
       ovapi::errdefs::ErrDataAfterEOS(),
       "accept tbl_a | init tbl_a cols=1 | done tbl_a"},
      {"AcceptTable fails", {meta("a", {})}, {"accept"}, handlerErr, "accept tbl_a"},
      {"HandleInit fails", {meta("a", {})}, {"init"}, handlerErr, "accept tbl_a | init tbl_a cols=0"},
      {"HandleRecord fails", {meta("a", {{"n", I64}}), batch("a", 2, true, {ints({1, 2})})}, {"record"}, handlerErr,
       "accept tbl_a | init tbl_a cols=1 | row tbl_a: 1"},
      {"HandleDone fails", {meta("a", {{"n", I64}}), batch("a", 1, true, {ints({1})})}, {"done"}, handlerErr,
       "accept tbl_a | init tbl_a cols=1 | row tbl_a: 1 | done tbl_a"},
  };
  // Each case starts from a clean recorder and a fresh results object; only the operations listed
  // in c.fail return handlerErr.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = recorder{};
    for (const auto& op : c.fail) rec_.fail[op] = handlerErr;
    auto res = make(items(c.resps));
    ovrt::Error err = res->Stream();
    // Errors are compared by pointer, so the run must return the very sentinel or handler error,
    // not a wrapped copy.
    EXPECT_EQ(err.get(), c.want.get()) << ovrt::Text(err);
    EXPECT_EQ(join(rec_.log), c.log);
    // Close returns no error even after a run that ended in an error.
    EXPECT_EQ(res->Close(), nullptr);
  }
}

// Status code 3 becomes ErrInvalidArguments with the message appended. The metadata in the same
// response is ignored, so the next batch finds no table.
TEST_F(ResultsTest, StatusErrorWinsOverMetadataAndTheStreamStaysOpen) {
  auto res = make(items({withStatus(meta("a", {}), 3, "bad"), batch("a", 0, true, {})}));
  ovrt::Error err = res->Stream();
  EXPECT_EQ(ovrt::Text(err), "invalid/missing arguments: bad");
  EXPECT_TRUE(ovrt::Is(err, ovapi::errdefs::ErrInvalidArguments()));
  // The table was not registered; a further Stream reads on from the next response.
  EXPECT_EQ(res->Stream().get(), ovapi::errdefs::ErrMissingTableMetadata().get());
  EXPECT_TRUE(rec_.log.empty());
}

TEST_F(ResultsTest, RowsOfEveryTypeReachTheHandler) {
  auto md = meta("a", {{"b", DataType::BOOLEAN}, {"i", I64}, {"u", DataType::UINT128}, {"f", DataType::FLOAT64},
                       {"s", STR}, {"t", DataType::TIME64NS}});
  auto u = std::make_shared<UInt128Column>();
  u->Data.emplace();
  // The pair {1, 0} prints as 00000000-0000-0001-0000-000000000000: High fills the first half of
  // the text and Low the second.
  for (auto [h, l] : {std::pair<uint64_t, uint64_t>{1, 0}, {0, 1}}) {
    auto x = std::make_shared<UInt128>();
    x->High = h;
    x->Low = l;
    u->Data->push_back(x);
  }
  auto f = std::make_shared<Float64Column>();
  f->Data = std::vector<double>{0.5, -1};
  auto t = std::make_shared<Time64NSColumn>();
  t->Data = std::vector<int64_t>{0, 0};
  std::vector<std::shared_ptr<Column>> cols(6);
  // Default Columns give slots 2, 3 and 5 an object whose ColData is set below; slots 0, 1 and 4
  // are replaced by the helpers.
  for (auto& c : cols) c = std::make_shared<Column>();
  cols[0] = bools({true, false});
  cols[1] = ints({7, -7});
  cols[2]->ColData = std::make_shared<Column_Uint128Data>(u);
  cols[3]->ColData = std::make_shared<Column_Float64Data>(f);
  cols[4] = strs({"x", ""});
  cols[5]->ColData = std::make_shared<Column_Time64NsData>(t);
  // The time column is left out of the text (its zone depends on the machine).
  auto res = make(items({md, batch("a", 2, false, {cols[0], cols[1], cols[2], cols[3], cols[4]}),
                         batch("a", 1, true, {bools({false})})}));
  // A batch with fewer columns than the metadata gives records with fewer values.
  EXPECT_EQ(res->Stream(), nullptr);
  // The second batch has only the boolean column, so its one record holds a single value, "false",
  // although the metadata declares six columns.
  EXPECT_EQ(join(rec_.log),
            "accept tbl_a | init tbl_a cols=6 | "
            "row tbl_a: true 7 00000000-0000-0001-0000-000000000000 0.500000 x | "
            "row tbl_a: false -7 00000000-0000-0000-0000-000000000001 -1.000000  | "
            "row tbl_a: false | done tbl_a");
}

// num_rows sizes no work by itself: rows without columns are not materialised, and rows with
// columns end at the first short column.
TEST_F(ResultsTest, NumRowsIsBoundedByTheColumns) {
  // With no columns to read, this row count must not lead to any per-row work or allocation.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::vector<Resp> resps;
    ovrt::Error want;
    std::string log;
  } cases[] = {
      {"no columns in metadata or batch", {meta("a", {}), batch("a", kHuge, true, {})}, nullptr,
       "accept tbl_a | init tbl_a cols=0 | done tbl_a"},
      {"columns in metadata, none in the batch",
       {meta("a", {{"n", I64}}), batch("a", kHuge, false, {}), batch("a", 1, true, {ints({5})})},
       nullptr,
       "accept tbl_a | init tbl_a cols=1 | row tbl_a: 5 | done tbl_a"},
      {"huge num_rows over a short column", {meta("a", {{"n", I64}}), batch("a", kHuge, true, {ints({1, 2})})},
       ovapi::errdefs::ErrTypeMismatch(), "accept tbl_a | init tbl_a cols=1 | row tbl_a: 1 | row tbl_a: 2"},
  };
  // Each case resets the recorder so that its log holds only that case's calls.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = recorder{};
    auto res = make(items(c.resps));
    EXPECT_EQ(res->Stream().get(), c.want.get());
    EXPECT_EQ(join(rec_.log), c.log);
  }
}

TEST_F(ResultsTest, CancellingTheCallStopsALongBatch) {
  constexpr int64_t kRows = 100000;
  std::vector<int64_t> values(kRows, 1);
  size_t rows = 0;
  // Cancels on the first row. rows keeps counting, so the later assertions show that the remaining
  // 99,999 rows were not all handed on.
  rec_.onRecord = [&] {
    if (++rows == 1) cancelCall_();
  };
  auto res = make(items({meta("a", {{"n", I64}}), batch("a", kRows, true, {ints(values)})}));
  // The call's status, as a cancelled Recv gives it.
  const ovrt::Error err = res->Stream();
  // The run returns the call's CANCELLED status, which also matches ovrt::ContextCanceled.
  EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::CANCELLED) << ovrt::Text(err);
  EXPECT_TRUE(ovrt::Is(err, ovrt::ContextCanceled())) << ovrt::Text(err);
  EXPECT_GE(rows, 1u);
  EXPECT_LT(rows, static_cast<size_t>(kRows));
  // The last log entry is still a row; rfind(..., 0) == 0 checks that it starts with the prefix.
  EXPECT_EQ(rec_.log.back().rfind("row tbl_a:", 0), 0u);  // no HandleDone after the cancellation
}

// Bytes sum to 10+5+1 = 16 and records to 1+2+1 = 4. The times are not summed (100+300 would be
// 400); they equal the last timed stats, 300 and 40, and the untimed stats leaves them unchanged.
TEST_F(ResultsTest, Counters) {
  auto res = make(items({meta("a", {{"n", I64}}), batch("a", 1, false, {ints({1})}), stats(10, 1, {{100, 20}}),
                         stats(5, 2, {{300, 40}}), stats(1, 1, std::nullopt)}));
  EXPECT_EQ(res->Stream(), nullptr);
  const auto& s = res->Stats();
  EXPECT_EQ(s.BytesProcessed, 16);
  EXPECT_EQ(s.RecordsProcessed, 4);
  EXPECT_EQ(s.ExecutionTime, 300);
  EXPECT_EQ(s.CompilationTime, 40);
  EXPECT_GT(s.AcceptedBytes, 0);
  // Every table here has a handler, so everything accepted is also counted in TotalBytes.
  EXPECT_EQ(s.TotalBytes, s.AcceptedBytes);

  // Sums past the range wrap around (the figures come from the cloud).
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Sums wrap around: kMax+1 gives min for the bytes, and kMax+2 gives min+1 for the records.
  auto wrap = make(items({stats(kMax, kMax, std::nullopt), stats(1, 2, std::nullopt)}));
  EXPECT_EQ(wrap->Stream(), nullptr);
  EXPECT_EQ(wrap->Stats().BytesProcessed, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(wrap->Stats().RecordsProcessed, std::numeric_limits<int64_t>::min() + 1);
}

// With no relation and no handler, no init or done is logged and no rows reach a handler.
TEST_F(ResultsTest, TableWithoutHandler) {
  rec_.noHandler = true;
  auto res = make(items({meta("a", {{"n", I64}}, /*withRelation=*/false), batch("a", 1, true, {ints({1})}),
                         batch("a", 1, true, {ints({2})})}));
  EXPECT_EQ(res->Stream(), nullptr);  // its eos does not make it done: later batches are dropped too
  EXPECT_EQ(join(rec_.log), "accept tbl_a");
  EXPECT_GT(res->Stats().AcceptedBytes, 0);
  // The dropped batches still count in AcceptedBytes but add nothing to TotalBytes.
  EXPECT_EQ(res->Stats().TotalBytes, 0);
}

TEST_F(ResultsTest, NoMuxer) {
  auto res = make(items({meta("a", {{"n", I64}}), batch("a", 1, true, {ints({1})})}), nullptr, /*withMuxer=*/false);
  EXPECT_EQ(res->Stream(), nullptr);
  EXPECT_GT(res->Stats().AcceptedBytes, 0);
}

// A key that is present but cannot be read fails with some error, which must differ from the
// missing-key error that a run without decryption options gives.
TEST_F(ResultsTest, EncryptedBatchWithAnUnreadableKeyFails) {
  auto dec = ovapi::utils::DecryptionOptions::New("{}", "RSA-OAEP-256", "A256GCM", "DEF");
  auto res = make(items({meta("a", {}), encrypted({})}), dec);
  ovrt::Error err = res->Stream();
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(ovrt::Is(err, ovapi::errdefs::ErrMissingDecryptionKey()));
}

TEST_F(ResultsTest, RecvErrorsArePassedOnUnchanged) {
  const ovrt::Error broken = ovrt::StatusErrorf(grpc::StatusCode::UNAVAILABLE, "connection reset");
  const ovrt::Error wrappedEOF = ovrt::Wrapf(ovrt::EndOfStream(), "%s", "EOF");
  for (const ovrt::Error& e : {broken, wrappedEOF}) {
    rec_ = recorder{};
    std::deque<fakeStream::Item> it = items({meta("a", {})});
    // A Recv error follows the metadata, so the table has been accepted and initialised before the
    // run fails.
    it.push_back({nullptr, e});
    auto res = make(std::move(it));
    // Both the gRPC error and a wrapped end-of-stream come back as the same object; a wrapped EOF
    // does not end the run normally.
    EXPECT_EQ(res->Stream().get(), e.get());
    EXPECT_EQ(join(rec_.log), "accept tbl_a | init tbl_a cols=0");
    // The stream has failed: its context is done.
    EXPECT_EQ(res->Stream().get(), ovapi::errdefs::ErrStreamClosed().get());
  }
  // Neither a response nor an error ends the run normally.
  rec_ = recorder{};
  // The first item has neither a response nor an error, which ends Stream with no error before the
  // metadata is read, so nothing is logged.
  auto res = make({{nullptr, nullptr}, {meta("a", {}), nullptr}});
  EXPECT_EQ(res->Stream(), nullptr);
  EXPECT_TRUE(rec_.log.empty());
}

// Two results objects check what Close does to the call depending on whether a run has finished.
TEST_F(ResultsTest, StreamAndClose) {
  // Close after a complete run: no cancel; then Stream gives ErrStreamClosed.
  auto res = make(items({meta("a", {})}));
  EXPECT_EQ(res->Stream(), nullptr);
  EXPECT_EQ(res->Stream().get(), ovapi::errdefs::ErrStreamClosed().get());
  EXPECT_EQ(res->Close(), nullptr);
  // After a complete run, Close leaves the call's context uncancelled.
  EXPECT_FALSE(call_.Done());
  EXPECT_EQ(res->Stream().get(), ovapi::errdefs::ErrStreamClosed().get());

  // Close before any Stream cancels the call.
  auto res2 = make(items({meta("a", {})}));
  EXPECT_EQ(res2->Close(), nullptr);
  // Close before any Stream cancels the call's context, and every later Stream gives
  // ErrStreamClosed.
  EXPECT_TRUE(call_.Done());
  EXPECT_EQ(res2->Stream().get(), ovapi::errdefs::ErrStreamClosed().get());
}

}  // namespace
