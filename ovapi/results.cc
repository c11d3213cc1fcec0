#include "ovapi/results.h"

#include <algorithm>

#include "ovapi/errdefs/errdefs.h"
#include "ovapi/utils/key_supply.h"
#include "runtime/grpc/status.h"

namespace ovapi {

ScriptResults::ScriptResults(std::shared_ptr<Stream_t> c, ovrt::Context call, ovrt::CancelFunc cancel,
                             TableMuxer* tm, std::shared_ptr<const utils::DecryptionOptions> decOpts)
    : c(std::move(c)),
      call_(std::move(call)),
      cancel(std::move(cancel)),
      tm(tm),
      decOpts(std::move(decOpts)),
      decryptWorkers_(std::min<size_t>(utils::UsableCores(), utils::kMaxDecryptWorkers)),
      reader_(*this->c, call_, this->decOpts) {}

ScriptResults::~ScriptResults() {
  // An unfinished call is cancelled so that the connection does not carry it on, and a Recv in
  // flight ends. No Stream runs here.
  if (cancel) cancel();
  reader_.WaitNoRecv();
}

ovrt::Error ScriptResults::Stream() {
  // One Stream at a time, registered under the lock that Close takes, and no lock held while it
  // runs.
  {
    std::unique_lock lock(runMu_);
    runIdle_.wait(lock, [&] { return wg == 0; });
    if (closed || call_.Done() || reader_.Ended()) return errdefs::ErrStreamClosed();
    wg = 1;
  }
  // Taking itself off `wg` is the last thing a Stream does with the results: Close may return,
  // and the results go, at once.
  struct Leaving {
    ScriptResults& r;
    ~Leaving() {
      std::lock_guard lock(r.runMu_);
      r.wg = 0;
      r.runIdle_.notify_all();
    }
  } leaving{*this};
  return run();
}

ovrt::Error ScriptResults::Close() {
  // As reading in turn: the call is cancelled unless the stream has ended.
  if (!reader_.Ended()) cancel();
  {
    std::unique_lock lock(runMu_);
    closed = true;
    runIdle_.wait(lock, [&] { return wg == 0; });
  }
  reader_.WaitNoRecv();
  return nullptr;
}

// What a run stopped by the call's end gives: the call's status (CANCELLED, or DEADLINE_EXCEEDED),
// caused by the context's error, as Recv gives it once the call is done.
ovrt::Error ScriptResults::Stopped() const {
  ovrt::Error err = call_.Err();
  if (!err) err = ovrt::ContextDeadlineExceeded();  // the clock went back since the deadline was seen
  const grpc::StatusCode code = ovrt::Is(err, ovrt::ContextDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                               : grpc::StatusCode::CANCELLED;
  return std::make_shared<const ovrt::StatusError>(code, err->Message(), err);
}

ovrt::Error ScriptResults::run() {
  // Owns what this run hands the workers, and takes it back on every way out.
  ReadAhead::Run ahead(reader_, decryptWorkers_);
  for (;;) {
    const ReadAhead::Item item = ahead.Next();
    switch (item.kind) {
      case ReadAhead::Item::Kind::Stopped:
        return Stopped();
      case ReadAhead::Item::Kind::End:
        return item.err;
      case ReadAhead::Item::Kind::Response:
        if (ovrt::Error err = handleGRPCMsg(call_, item)) return err;
        break;
    }
  }
}

ovrt::Error ScriptResults::handleGRPCMsg(const ovrt::Context& ctx, const ReadAhead::Item& item) {
  const tamrikpb::ExecuteScriptResponse* resp = item.resp.get();
  if (ovrt::Error err = errdefs::ParseStatus(tamrikpb::GetStatus(resp).get())) return err;

  // A member that holds no record is no result either.
  switch (tamrikpb::GetResultCase(resp)) {
    case tamrikpb::ExecuteScriptResponse_ResultCase::MetaData:
      if (const auto& md = tamrikpb::GetMetaData(resp)) return handleTableMetadata(ctx, *md);
      break;
    case tamrikpb::ExecuteScriptResponse_ResultCase::Data: {
      // An encrypted batch, else a batch, else statistics.
      const tamrikpb::QueryData* data = tamrikpb::GetData(resp).get();
      if (data == nullptr) break;
      if (tamrikpb::GetEncryptedBatch(data)) return handleEncryptedTableRowBatch(ctx, item);
      if (const auto& batch = tamrikpb::GetBatch(data)) return handleTableRowbatch(ctx, *batch, batch->Size());
      if (const auto& s = tamrikpb::GetExecutionStats(data)) {
        handleStats(*s);
        return nullptr;
      }
      break;
    }
    case tamrikpb::ExecuteScriptResponse_ResultCase::NotSet:
      break;
  }
  return errdefs::ErrUnimplementedType();
}

// The cloud's figures may be anything: the sums wrap around instead of overflowing.
static int64_t AddWrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void ScriptResults::handleStats(const tamrikpb::QueryExecutionStats& s) {
  stats.BytesProcessed = AddWrapping(stats.BytesProcessed, s.BytesProcessed);
  stats.RecordsProcessed = AddWrapping(stats.RecordsProcessed, s.RecordsProcessed);
  if (s.Timing) {
    stats.CompilationTime = s.Timing->CompilationTimeNs;
    stats.ExecutionTime = s.Timing->ExecutionTimeNs;
  }
}

ovrt::Error ScriptResults::handleTableMetadata(const ovrt::Context& ctx, const tamrikpb::QueryMetadata& metadata) {
  const std::string& key = metadata.ID;
  if (tableIDToTracker.count(key) != 0) return errdefs::ErrDuplicateTableMetadata();

  types::TableMetadata md = types::NewTableMetadata(metadata.Name, metadata.Relation.get());

  std::shared_ptr<TableRecordHandler> handler;
  if (tm != nullptr) {
    auto [h, err] = tm->AcceptTable(ctx, md);
    if (err) return err;
    if (h) {
      if (ovrt::Error e = h->HandleInit(ctx, md)) return e;
    }
    handler = std::move(h);
  }
  tableIDToTracker.emplace(key, tableTracker{std::move(md), std::move(handler), false});
  return nullptr;
}

ovrt::Error ScriptResults::handleEncryptedTableRowBatch(const ovrt::Context& ctx, const ReadAhead::Item& item) {
  if (!decOpts) return errdefs::ErrMissingDecryptionKey();
  // With a key and an OK status the batch was decoded before its turn came.
  if (item.batchErr) return item.batchErr;
  return handleTableRowbatch(ctx, *item.batch, item.batchSize);
}

namespace {

// How often a long batch looks at the call's context between rows.
constexpr int64_t kRowsPerContextCheck = 4096;

using ColCase = tamrikpb::Column_ColDataCase;

// One column of a batch, resolved once per batch: which member its oneof holds, its values and the
// typed value of the record's slot that it fills (null when the slot holds another kind).
struct ColReader {
  ColCase member = ColCase::NotSet;
  size_t len = 0;  // number of elements
  const std::vector<bool>* bools = nullptr;
  const std::vector<int64_t>* ints = nullptr;
  const std::vector<std::shared_ptr<tamrikpb::UInt128>>* uints = nullptr;
  const std::vector<double>* floats = nullptr;
  const std::vector<std::string>* strings = nullptr;
  types::BooleanValue* boolSlot = nullptr;
  types::Int64Value* intSlot = nullptr;
  types::UInt128Value* uintSlot = nullptr;
  types::Time64NSValue* timeSlot = nullptr;
  types::Float64Value* floatSlot = nullptr;
  types::StringValue* stringSlot = nullptr;
};

// Points `list` at the values of `column` (a member's column, null when the member holds none) and
// gives the slot as the typed value `Value` (null when it holds another kind).
template <class Value, class Column, class T>
Value* BindColumn(const Column* column, const std::vector<T>** list, size_t* len, types::Datum* slot) {
  const std::optional<std::vector<T>>& v = tamrikpb::GetData(column);
  *list = v ? &*v : nullptr;
  *len = v ? v->size() : 0;
  return dynamic_cast<Value*>(slot);
}

ColReader ReaderFor(const tamrikpb::Column* col, types::Datum* slot) {
  using namespace tamrikpb;
  ColReader r;
  r.member = GetColDataCase(col);
  switch (r.member) {
    case ColCase::BooleanData:
      r.boolSlot = BindColumn<types::BooleanValue>(GetBooleanData(col).get(), &r.bools, &r.len, slot);
      break;
    case ColCase::Int64Data:
      r.intSlot = BindColumn<types::Int64Value>(GetInt64Data(col).get(), &r.ints, &r.len, slot);
      break;
    case ColCase::Uint128Data:
      r.uintSlot = BindColumn<types::UInt128Value>(GetUint128Data(col).get(), &r.uints, &r.len, slot);
      break;
    case ColCase::Time64NsData:
      r.timeSlot = BindColumn<types::Time64NSValue>(GetTime64NsData(col).get(), &r.ints, &r.len, slot);
      break;
    case ColCase::Float64Data:
      r.floatSlot = BindColumn<types::Float64Value>(GetFloat64Data(col).get(), &r.floats, &r.len, slot);
      break;
    case ColCase::StringData:
      r.stringSlot = BindColumn<types::StringValue>(GetStringData(col).get(), &r.strings, &r.len, slot);
      break;
    case ColCase::NotSet:
      break;
  }
  return r;
}

// extractDataFromCol: copies row `row` of the column into its slot.
ovrt::Error extractDataFromCol(const ColReader& r, size_t row) {
  switch (r.member) {
    case ColCase::BooleanData:
      if (r.boolSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.boolSlot->ScanBool((*r.bools)[row]);
      return nullptr;
    case ColCase::Int64Data:
      if (r.intSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.intSlot->ScanInt64((*r.ints)[row]);
      return nullptr;
    case ColCase::Uint128Data: {
      if (r.uintSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      static const tamrikpb::UInt128 zero;
      const tamrikpb::UInt128* u = (*r.uints)[row].get();
      r.uintSlot->ScanUInt128(u ? *u : zero);
      return nullptr;
    }
    case ColCase::Time64NsData:
      if (r.timeSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.timeSlot->ScanInt64((*r.ints)[row]);
      return nullptr;
    case ColCase::Float64Data:
      if (r.floatSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.floatSlot->ScanFloat64((*r.floats)[row]);
      return nullptr;
    case ColCase::StringData:
      if (r.stringSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.stringSlot->ScanString((*r.strings)[row]);
      return nullptr;
    case ColCase::NotSet:
      break;
  }
  return errdefs::ErrUnimplementedType();
}

}  // namespace

ovrt::Error ScriptResults::handleTableRowbatch(const ovrt::Context& ctx, const tamrikpb::RowBatchData& batch,
                                              int64_t size) {
  auto it = tableIDToTracker.find(batch.TableID);
  if (it == tableIDToTracker.end()) return errdefs::ErrMissingTableMetadata();
  tableTracker& tracker = it->second;

  stats.AcceptedBytes += size;
  if (!tracker.handler) return nullptr;
  stats.TotalBytes += size;
  if (tracker.done) return errdefs::ErrDataAfterEOS();

  const size_t ncols = batch.Cols ? batch.Cols->size() : 0;
  if (ncols > tracker.md.ColInfo.size()) return errdefs::ErrTypeMismatch();

  // One record and one typed value per column, reused for every row of the batch.
  types::Record record;
  record.TableMetadata = &tracker.md;
  record.Data.resize(ncols);
  std::vector<ColReader> readers;
  readers.reserve(ncols);
  for (size_t i = 0; i < ncols; i++) {
    record.Data[i] = types::NewDatum(std::make_shared<const types::ColSchema>(tracker.md.ColInfo[i]));
    readers.push_back(ReaderFor((*batch.Cols)[i].get(), record.Data[i].get()));
  }

  // Each row reads its element of every column and a short column ends the batch, so the rows are
  // bounded by the batch's own bytes. A batch without columns carries no value in any row: its
  // rows are not materialised, so a bare num_rows sizes neither work nor memory.
  if (!readers.empty()) {
    for (int64_t row = 0; row < batch.NumRows; row++) {
      if (row % kRowsPerContextCheck == 0 && row != 0 && ctx.Done()) return Stopped();
      for (const ColReader& r : readers) {
        if (ovrt::Error err = extractDataFromCol(r, static_cast<size_t>(row))) return err;
      }
      if (ovrt::Error err = tracker.handler->HandleRecord(ctx, record)) return err;
    }
  }

  if (!batch.Eos) return nullptr;
  tracker.done = true;
  return tracker.handler->HandleDone(ctx);
}

}  // namespace ovapi
