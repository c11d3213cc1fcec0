#include "ovapi/results.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <thread>

#include "ovapi/errdefs/errdefs.h"
#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/rowbatch.h"
#include "runtime/grpc/status.h"
#include "runtime/thread_name.h"

namespace ovapi {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  n_ += n;
  if (n_ <= 0) {
    n_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

ScriptResults::ScriptResults(std::shared_ptr<Stream_t> c, ovrt::CancelFunc cancel, TableMuxer* tm,
                             std::shared_ptr<const utils::DecryptionOptions> decOpts)
    : c(std::move(c)),
      cancel(std::move(cancel)),
      tm(tm),
      decOpts(std::move(decOpts)),
      decryptWorkers(std::min<size_t>(utils::UsableCores(), 16)) {}

ScriptResults::~ScriptResults() {
  // An unfinished call is cancelled so that the connection does not carry it on. No Stream runs
  // here: it returns only after its reading thread has finished.
  if (cancel) cancel();
}

// The decryption workers of one run. Workers start as batches arrive, up to the limit, and
// stop (after the batch in hand) when the pool is destroyed; a batch no worker has started by
// then stays not ready.
class ScriptResults::decryptPool {
 public:
  decryptPool(const utils::DecryptionOptions* decOpts, size_t maxWorkers)
      : decOpts(decOpts), maxWorkers(maxWorkers) {}
  ~decryptPool() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    work.notify_all();
    for (std::thread& t : workers) t.join();
  }

  void Submit(std::shared_ptr<pendingMsg> msg) {
    std::unique_lock lock(mu);
    msg->ready = false;
    jobs.push_back(std::move(msg));
    if (idle == 0 && workers.size() < maxWorkers) {
      try {
        workers.emplace_back([this] {
          ovrt::NameThisThread("ov-decrypt");
          loop();
        });
      } catch (const std::system_error&) {
        if (workers.empty()) {  // no thread at all: decrypt here
          std::shared_ptr<pendingMsg> job = std::move(jobs.front());
          jobs.pop_front();
          lock.unlock();
          decrypt(*job);
          return;
        }
      }
    }
    lock.unlock();
    work.notify_one();
  }

  bool Ready(const pendingMsg& msg) {
    std::lock_guard lock(mu);
    return msg.ready;
  }
  void WaitReady(const pendingMsg& msg) {
    std::unique_lock lock(mu);
    finished.wait(lock, [&] { return msg.ready; });
  }

 private:
  void decrypt(pendingMsg& msg) {
    auto [batch, err] = utils::DecodeRowBatch(decOpts, *msg.encrypted);
    std::lock_guard lock(mu);
    msg.batch = std::move(batch);
    msg.err = std::move(err);
    msg.ready = true;
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      work.wait(lock, [&] { return stop || !jobs.empty(); });
      --idle;
      if (stop) return;
      std::shared_ptr<pendingMsg> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      decrypt(*job);
      finished.notify_all();
      lock.lock();
    }
  }

  const utils::DecryptionOptions* decOpts;
  const size_t maxWorkers;
  std::mutex mu;
  std::condition_variable work, finished;
  std::deque<std::shared_ptr<pendingMsg>> jobs;
  std::vector<std::thread> workers;
  size_t idle = 0;
  bool stop = false;
};

namespace {

// Responses read ahead of the one being handed on: enough to keep every worker busy.
size_t readAhead(size_t workers) { return 4 * workers + 4; }

}  // namespace

ovrt::Error ScriptResults::Stream() {
  std::lock_guard one(streamMu);
  // A stream that has ended may still hold responses read ahead of an error of the run's own.
  if (closed.load() || (c->Context().Done() && (!streamEnded || pending.empty()))) {
    return errdefs::ErrStreamClosed();
  }
  ovrt::Error result;
  wg.Add(1);
  std::thread reader;
  try {
    reader = std::thread([this, &result] {
      ovrt::NameThisThread("ov-results");
      result = run();
      wg.Done();
    });
  } catch (const std::system_error& e) {
    wg.Done();
    return ovrt::Errorf("cannot start the result reader: %s", e.what());
  }
  wg.Wait();
  reader.join();
  return result;
}

ovrt::Error ScriptResults::Close() {
  if (!c->Context().Done()) cancel();
  wg.Wait();
  closed.store(true);
  return nullptr;
}

ovrt::Error ScriptResults::run() {
  const ovrt::Context ctx = c->Context();
  const size_t workers = decryptWorkers;
  std::unique_ptr<decryptPool> pool;  // made for the run's first encrypted batch
  auto submit = [&](const std::shared_ptr<pendingMsg>& msg) {
    if (workers == 0) return;  // decrypted on this thread when its turn comes
    if (!pool) pool = std::make_unique<decryptPool>(decOpts.get(), workers);
    pool->Submit(msg);
  };
  // Ends the run: the workers stop; batches left undecrypted are decrypted again by a later run.
  auto end = [&](ovrt::Error err) {
    pool.reset();
    for (const auto& msg : pending) {
      if (msg->encrypted != nullptr && !msg->ready) msg->ready = true, msg->batch = nullptr, msg->err = nullptr;
    }
    return err;
  };
  for (const auto& msg : pending) {  // kept from an earlier run
    if (msg->encrypted != nullptr && !msg->batch && !msg->err) submit(msg);
  }

  for (;;) {
    // Hand on, in stream order, every response at the front whose batch is ready.
    while (!pending.empty() && (!pool || pool->Ready(*pending.front()))) {
      std::shared_ptr<pendingMsg> msg = std::move(pending.front());
      pending.pop_front();
      if (ovrt::Error e = handleGRPCMsg(ctx, *msg)) return end(e);
    }
    if (streamEnded) {
      if (pending.empty()) return end(endErr);
    } else if (pending.size() < (workers == 0 ? 1 : readAhead(workers))) {
      auto [resp, err] = c->Recv();
      if (err || !resp) {
        // Only the end-of-stream value itself is the normal end; anything else ends the run,
        // after the responses read before it.
        streamEnded = true;
        endErr = err && err.get() != ovrt::EndOfStream().get() ? err : nullptr;
        continue;
      }
      auto msg = std::make_shared<pendingMsg>();
      msg->resp = std::move(resp);
      const tamrikpb::isExecuteScriptResponse_Result* result = msg->resp->Result.get();
      if (decOpts && result != nullptr && result->FieldNumber() == 3 &&
          errdefs::ParseStatus(msg->resp->Status.get()) == nullptr) {
        const auto* data = static_cast<const tamrikpb::ExecuteScriptResponse_Data*>(result)->Data.get();
        if (data != nullptr && data->EncryptedBatch) {
          msg->encrypted = &*data->EncryptedBatch;
          submit(msg);
        }
      }
      pending.push_back(std::move(msg));
      continue;
    }
    // The front waits for its decryption (the reader is as far ahead as it may be, or the
    // stream has ended).
    pool->WaitReady(*pending.front());
  }
}

ovrt::Error ScriptResults::handleGRPCMsg(const ovrt::Context& ctx, const pendingMsg& msg) {
  const tamrikpb::ExecuteScriptResponse& resp = *msg.resp;
  if (ovrt::Error err = errdefs::ParseStatus(resp.Status.get())) return err;

  const tamrikpb::isExecuteScriptResponse_Result* result = resp.Result.get();
  switch (result ? result->FieldNumber() : 0) {
    case 4: {  // meta_data
      const auto* md = static_cast<const tamrikpb::ExecuteScriptResponse_MetaData*>(result)->MetaData.get();
      if (md == nullptr) return errdefs::ErrUnimplementedType();
      return handleTableMetadata(ctx, *md);
    }
    case 3: {  // data: an encrypted batch, else a batch, else statistics
      const auto* data = static_cast<const tamrikpb::ExecuteScriptResponse_Data*>(result)->Data.get();
      if (data == nullptr) return errdefs::ErrUnimplementedType();
      if (data->EncryptedBatch) return handleEncryptedTableRowBatch(ctx, msg);
      if (data->Batch) return handleTableRowbatch(ctx, *data->Batch);
      if (data->ExecutionStats) {
        handleStats(*data->ExecutionStats);
        return nullptr;
      }
      return errdefs::ErrUnimplementedType();
    }
    default:
      return errdefs::ErrUnimplementedType();
  }
}

// The cloud's figures may be anything: the sums wrap around instead of overflowing.
static int64_t addWrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void ScriptResults::handleStats(const tamrikpb::QueryExecutionStats& s) {
  stats.BytesProcessed = addWrapping(stats.BytesProcessed, s.BytesProcessed);
  stats.RecordsProcessed = addWrapping(stats.RecordsProcessed, s.RecordsProcessed);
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

ovrt::Error ScriptResults::handleEncryptedTableRowBatch(const ovrt::Context& ctx, const pendingMsg& msg) {
  if (!decOpts) return errdefs::ErrMissingDecryptionKey();
  // Decrypted ahead by a worker of this run; otherwise (a response kept from an earlier run whose
  // workers stopped before it) here.
  std::shared_ptr<tamrikpb::RowBatchData> batch = msg.batch;
  ovrt::Error err = msg.err;
  if (!batch && !err) {
    const auto* data =
        static_cast<const tamrikpb::ExecuteScriptResponse_Data*>(msg.resp->Result.get())->Data.get();
    std::tie(batch, err) = utils::DecodeRowBatch(decOpts.get(), *data->EncryptedBatch);
  }
  if (err) return err;
  return handleTableRowbatch(ctx, *batch);
}

namespace {

// How often a long batch looks at the call's context between rows.
constexpr int64_t kRowsPerContextCheck = 4096;

// One column of a batch, resolved once per batch: which member its oneof holds, its values and the
// typed value of the record's slot that it fills (null when the slot holds another kind).
struct colReader {
  int32_t member = 0;  // the oneof's field number; 0 when no member is set
  size_t len = 0;      // number of elements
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

template <class T>
const std::vector<T>* listOf(const std::optional<std::vector<T>>& v, size_t* len) {
  *len = v ? v->size() : 0;
  return v ? &*v : nullptr;
}

colReader readerFor(const tamrikpb::Column* col, types::Datum* slot) {
  colReader r;
  const tamrikpb::isColumn_ColData* m = col ? col->ColData.get() : nullptr;
  if (m == nullptr) return r;
  r.member = m->FieldNumber();
  switch (r.member) {
    case 1:
      r.bools = listOf(tamrikpb::GetData(static_cast<const tamrikpb::Column_BooleanData*>(m)->BooleanData.get()), &r.len);
      r.boolSlot = dynamic_cast<types::BooleanValue*>(slot);
      break;
    case 2:
      r.ints = listOf(tamrikpb::GetData(static_cast<const tamrikpb::Column_Int64Data*>(m)->Int64Data.get()), &r.len);
      r.intSlot = dynamic_cast<types::Int64Value*>(slot);
      break;
    case 3:
      r.uints = listOf(tamrikpb::GetData(static_cast<const tamrikpb::Column_Uint128Data*>(m)->Uint128Data.get()), &r.len);
      r.uintSlot = dynamic_cast<types::UInt128Value*>(slot);
      break;
    case 4:
      r.ints = listOf(tamrikpb::GetData(static_cast<const tamrikpb::Column_Time64NsData*>(m)->Time64NsData.get()), &r.len);
      r.timeSlot = dynamic_cast<types::Time64NSValue*>(slot);
      break;
    case 5:
      r.floats = listOf(tamrikpb::GetData(static_cast<const tamrikpb::Column_Float64Data*>(m)->Float64Data.get()), &r.len);
      r.floatSlot = dynamic_cast<types::Float64Value*>(slot);
      break;
    case 6:
      r.strings = listOf(tamrikpb::GetData(static_cast<const tamrikpb::Column_StringData*>(m)->StringData.get()), &r.len);
      r.stringSlot = dynamic_cast<types::StringValue*>(slot);
      break;
    default:
      r.member = 0;
  }
  return r;
}

// extractDataFromCol: copies row `row` of the column into its slot.
ovrt::Error extractDataFromCol(const colReader& r, size_t row) {
  switch (r.member) {
    case 1:
      if (r.boolSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.boolSlot->ScanBool((*r.bools)[row]);
      return nullptr;
    case 2:
      if (r.intSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.intSlot->ScanInt64((*r.ints)[row]);
      return nullptr;
    case 3: {
      if (r.uintSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      static const tamrikpb::UInt128 zero;
      const tamrikpb::UInt128* u = (*r.uints)[row].get();
      r.uintSlot->ScanUInt128(u ? *u : zero);
      return nullptr;
    }
    case 4:
      if (r.timeSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.timeSlot->ScanInt64((*r.ints)[row]);
      return nullptr;
    case 5:
      if (r.floatSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.floatSlot->ScanFloat64((*r.floats)[row]);
      return nullptr;
    case 6:
      if (r.stringSlot == nullptr || row >= r.len) return errdefs::ErrTypeMismatch();
      r.stringSlot->ScanString((*r.strings)[row]);
      return nullptr;
    default:
      return errdefs::ErrUnimplementedType();
  }
}

}  // namespace

ovrt::Error ScriptResults::handleTableRowbatch(const ovrt::Context& ctx, const tamrikpb::RowBatchData& batch) {
  auto it = tableIDToTracker.find(batch.TableID);
  if (it == tableIDToTracker.end()) return errdefs::ErrMissingTableMetadata();
  tableTracker& tracker = it->second;

  const int64_t size = batch.Size();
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
  std::vector<colReader> readers;
  readers.reserve(ncols);
  for (size_t i = 0; i < ncols; i++) {
    record.Data[i] = types::NewDatum(std::make_shared<const types::ColSchema>(tracker.md.ColInfo[i]));
    readers.push_back(readerFor((*batch.Cols)[i].get(), record.Data[i].get()));
  }

  // Each row reads its element of every column and a short column ends the batch, so the rows are
  // bounded by the batch's own bytes. A batch without columns carries no value in any row: its
  // rows are not materialised, so a bare num_rows sizes neither work nor memory.
  if (!readers.empty()) {
    for (int64_t row = 0; row < batch.NumRows; row++) {
      // (Once the reader has seen the stream's end its context is done without any cancellation.)
      if (row % kRowsPerContextCheck == 0 && row != 0 && !streamEnded) {
        if (ovrt::Error err = ctx.Err()) return err;
      }
      for (const colReader& r : readers) {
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
