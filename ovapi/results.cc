#include "ovapi/results.h"

#include <algorithm>
#include <system_error>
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

ScriptResults::ScriptResults(std::shared_ptr<Stream_t> c, ovrt::Context call, ovrt::CancelFunc cancel,
                             TableMuxer* tm, std::shared_ptr<const utils::DecryptionOptions> decOpts)
    : c(std::move(c)),
      call(std::move(call)),
      cancel(std::move(cancel)),
      tm(tm),
      decOpts(std::move(decOpts)),
      decryptWorkers(std::min<size_t>(utils::UsableCores(), 16)) {}

ScriptResults::~ScriptResults() {
  // An unfinished call is cancelled so that the connection does not carry it on. No Stream runs
  // here, and a run leaves no batch with the workers.
  if (cancel) cancel();
}

void ScriptResults::byteCount::Add(size_t n) {
  const size_t now = held.fetch_add(n) + n;
  size_t p = peak.load();
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
}

namespace {

// A busy decryption worker's name, and an idle one's: a worker waiting for the next batch does no
// run's work, and a run that has ended leaves no worker under the busy name.
constexpr const char* kBusyName = "ov-decrypt";
constexpr const char* kIdleName = "ov-decrypt-idle";

// What a run may hold read ahead per decryption worker it may use: enough responses to keep the
// worker busy while the batch at the front is handed on.
constexpr size_t kReadAheadPerWorker = size_t{4} << 20;
// Counted for each response read ahead besides its bytes: its own objects, so that a run of tiny
// responses is bounded too.
constexpr size_t kResponseOverhead = 256;

}  // namespace

void ScriptResults::pendingMsg::Decrypt() {
  auto [b, e] = utils::DecodeRowBatch(owner->decOpts.get(), *encrypted);
  batch = std::move(b);
  err = std::move(e);
  batchSize = batch ? batch->Size() : 0;
  bytes += static_cast<size_t>(batchSize);
  owner->readAhead.Add(static_cast<size_t>(batchSize));
}

// The process's decryption workers, shared by every run. Workers start as batches arrive, up to
// one per core (at most 16), and then wait at rest for the next batch of any run. A run's batches
// are taken in the order it submits them; each worker sets a batch's state to Done under the lock
// and wakes the run that waits for it.
class ScriptResults::decryptPool {
 public:
  static decryptPool& Shared() {
    // Never destroyed: the workers wait at rest until the process ends.
    static decryptPool* const pool = new decryptPool(std::min<size_t>(utils::UsableCores(), 16));
    return *pool;
  }

  // Gives the batch to the workers unless its run already has `limit` batches with them; false
  // also when no worker runs and none can be started (the run then decrypts the batch itself).
  bool Submit(const std::shared_ptr<pendingMsg>& msg, size_t limit) {
    std::lock_guard lock(mu);
    if (msg->owner->inFlight >= limit) return false;
    if (queue.size() >= idle && workers < maxWorkers) startWorker();
    if (workers == 0) return false;
    msg->state.store(decryptState::Queued);
    ++msg->owner->inFlight;
    queue.push_back(msg);
    work.notify_one();
    return true;
  }

  // Waits until `msg` is done or, when `topUp`, until its run has fewer than `limit` batches with
  // the workers, so that it can give them more while its front is still being decrypted.
  void WaitDone(const pendingMsg& msg, bool topUp, size_t limit) {
    std::unique_lock lock(mu);
    msg.owner->decrypted.wait(lock, [&] {
      return msg.state.load() == decryptState::Done || (topUp && msg.owner->inFlight < limit);
    });
  }

  // Ends a run's use of the workers: its batches that no worker has started become Idle again, and
  // those being decrypted are waited for.
  void Withdraw(ScriptResults& run) {
    std::unique_lock lock(mu);
    std::erase_if(queue, [&](const std::shared_ptr<pendingMsg>& job) {
      if (job->owner != &run) return false;
      job->state.store(decryptState::Idle);
      --run.inFlight;
      return true;
    });
    run.decrypted.wait(lock, [&] { return run.inFlight == 0; });
  }

 private:
  explicit decryptPool(size_t maxWorkers) : maxWorkers(maxWorkers) {}

  void startWorker() {
    try {
      std::thread([this] { loop(); }).detach();
      ++workers;
    } catch (const std::system_error&) {
      // No thread now: the batch waits for a worker that runs, or its run decrypts it.
    }
  }

  std::shared_ptr<pendingMsg> take() {
    std::shared_ptr<pendingMsg> job = std::move(queue.front());
    queue.pop_front();
    job->state.store(decryptState::Running);
    return job;
  }

  // Hands the outcome to the batch's run (under the lock). The run may end as soon as the lock is
  // released: nothing of it is touched after this.
  static void finish(pendingMsg& job) {
    ScriptResults* run = job.owner;
    job.state.store(decryptState::Done);
    --run->inFlight;
    run->decrypted.notify_all();
  }

  void loop() {
    ovrt::NameThisThread(kIdleName);
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      work.wait(lock, [&] { return !queue.empty(); });
      --idle;
      std::shared_ptr<pendingMsg> job = take();
      lock.unlock();
      ovrt::NameThisThread(kBusyName);
      while (job) {
        job->Decrypt();
        lock.lock();
        if (queue.empty()) {
          // At rest before the run can see its batch done.
          lock.unlock();
          ovrt::NameThisThread(kIdleName);
          lock.lock();
          finish(*job);
          job = nullptr;
        } else {
          finish(*job);
          job = take();
          lock.unlock();
        }
      }
    }
  }

  const size_t maxWorkers;
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::shared_ptr<pendingMsg>> queue;
  size_t workers = 0;
  size_t idle = 0;
};

ovrt::Error ScriptResults::Stream() {
  std::lock_guard one(streamMu);
  // A stream that has ended may still hold responses read ahead of an error of the run's own.
  if (closed.load() || (c->Context().Done() && (!streamEnded || pending.empty()))) {
    return errdefs::ErrStreamClosed();
  }
  wg.Add(1);
  struct done {
    WaitGroup& wg;
    ~done() { wg.Done(); }
  } running{wg};
  return run();
}

ovrt::Error ScriptResults::Close() {
  if (!c->Context().Done()) cancel();
  wg.Wait();
  closed.store(true);
  return nullptr;
}

bool ScriptResults::readyToHandOn(const pendingMsg& msg) const {
  return msg.encrypted == nullptr || msg.state.load() == decryptState::Done;
}

ovrt::Error ScriptResults::run() {
  const size_t workers = decryptWorkers;
  const size_t budget = kReadAheadPerWorker * std::max<size_t>(workers, 1);
  submitFrom = 0;
  for (;;) {
    // Hand on, in stream order, every response at the front whose batch is ready.
    while (!pending.empty() && readyToHandOn(*pending.front())) {
      std::shared_ptr<pendingMsg> msg = std::move(pending.front());
      pending.pop_front();
      if (submitFrom > 0) --submitFrom;
      readAhead.Sub(msg->bytes);
      if (ovrt::Error e = handleGRPCMsg(call, *msg)) return endRun(e);
    }
    // Without workers nothing is read ahead; with them, up to the budget (one response always).
    const bool readingOn = !streamEnded && (workers == 0 ? pending.empty() : readAhead.held.load() < budget);
    const bool limited = workers > 0 && submitAhead(readingOn, workers, budget);
    if (readingOn) {
      readNext();
      continue;
    }
    if (pending.empty()) return endRun(endErr);
    // The front waits for its batch: decrypted here when no worker has it, else by its worker.
    pendingMsg& front = *pending.front();
    if (front.state.load() == decryptState::Idle) {
      front.Decrypt();
      front.state.store(decryptState::Done);
    } else {
      decryptPool::Shared().WaitDone(front, limited, workers);
    }
  }
}

ovrt::Error ScriptResults::endRun(ovrt::Error err) {
  if (decryptWorkers > 0) decryptPool::Shared().Withdraw(*this);
  return err;
}

void ScriptResults::readNext() {
  auto [resp, err] = c->Recv();
  if (err || !resp) {
    // Only the end-of-stream value itself is the normal end; anything else ends the run, after
    // the responses read before it.
    streamEnded = true;
    endErr = err && err.get() != ovrt::EndOfStream().get() ? err : nullptr;
    return;
  }
  auto msg = std::make_shared<pendingMsg>();
  msg->resp = std::move(resp);
  msg->owner = this;
  if (decOpts) {
    const std::optional<ovrt::Bytes>& enc = tamrikpb::GetEncryptedBatch(tamrikpb::GetData(msg->resp.get()).get());
    if (enc && errdefs::ParseStatus(tamrikpb::GetStatus(msg->resp.get()).get()) == nullptr) msg->encrypted = &*enc;
  }
  // A response handed on at once holds nothing ahead; one behind a batch being decrypted does.
  msg->bytes = kResponseOverhead;
  if (msg->encrypted != nullptr) {
    msg->bytes += msg->encrypted->size();
  } else if (!pending.empty()) {
    msg->bytes += static_cast<size_t>(msg->resp->Size());
  }
  readAhead.Add(msg->bytes);
  pending.push_back(std::move(msg));
}

// Gives the workers the encrypted batches that no one decrypts yet, in stream order, while the run
// has fewer than `workers` with them and holds less than `budget` (their decrypted batches count
// too). While the reader reads on, the newest such batch stays: when
// no other encrypted batch follows it, this thread decrypts it in its turn without a hand-off. Once
// the reader has stopped, an idle front stays too: this thread decrypts it next. True when batches
// are left for want of a free worker.
bool ScriptResults::submitAhead(bool readingOn, size_t workers, size_t budget) {
  auto idleBatch = [](const pendingMsg& m) {
    return m.encrypted != nullptr && m.state.load() == decryptState::Idle;
  };
  while (submitFrom < pending.size() && !idleBatch(*pending[submitFrom])) ++submitFrom;
  size_t end = pending.size();
  if (readingOn) {
    while (end > submitFrom && pending[end - 1]->encrypted == nullptr) --end;
    if (end > submitFrom) --end;  // the newest encrypted batch
  }
  decryptPool& pool = decryptPool::Shared();
  for (size_t i = submitFrom; i < end; ++i) {
    if (!idleBatch(*pending[i]) || (!readingOn && i == 0)) continue;
    if (readAhead.held.load() >= budget) return false;
    if (!pool.Submit(pending[i], workers)) return true;
  }
  return false;
}

ovrt::Error ScriptResults::handleGRPCMsg(const ovrt::Context& ctx, pendingMsg& msg) {
  const tamrikpb::ExecuteScriptResponse* resp = msg.resp.get();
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
      if (tamrikpb::GetEncryptedBatch(data)) return handleEncryptedTableRowBatch(ctx, msg);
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

ovrt::Error ScriptResults::handleEncryptedTableRowBatch(const ovrt::Context& ctx, pendingMsg& msg) {
  if (!decOpts) return errdefs::ErrMissingDecryptionKey();
  // With a key and an OK status the batch was decrypted before its turn came (`encrypted` set).
  if (msg.err) return msg.err;
  return handleTableRowbatch(ctx, *msg.batch, msg.batchSize);
}

namespace {

// How often a long batch looks at the call's context between rows.
constexpr int64_t kRowsPerContextCheck = 4096;

using ColCase = tamrikpb::Column_ColDataCase;

// One column of a batch, resolved once per batch: which member its oneof holds, its values and the
// typed value of the record's slot that it fills (null when the slot holds another kind).
struct colReader {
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
Value* bindColumn(const Column* column, const std::vector<T>** list, size_t* len, types::Datum* slot) {
  const std::optional<std::vector<T>>& v = tamrikpb::GetData(column);
  *list = v ? &*v : nullptr;
  *len = v ? v->size() : 0;
  return dynamic_cast<Value*>(slot);
}

colReader readerFor(const tamrikpb::Column* col, types::Datum* slot) {
  using namespace tamrikpb;
  colReader r;
  r.member = GetColDataCase(col);
  switch (r.member) {
    case ColCase::BooleanData:
      r.boolSlot = bindColumn<types::BooleanValue>(GetBooleanData(col).get(), &r.bools, &r.len, slot);
      break;
    case ColCase::Int64Data:
      r.intSlot = bindColumn<types::Int64Value>(GetInt64Data(col).get(), &r.ints, &r.len, slot);
      break;
    case ColCase::Uint128Data:
      r.uintSlot = bindColumn<types::UInt128Value>(GetUint128Data(col).get(), &r.uints, &r.len, slot);
      break;
    case ColCase::Time64NsData:
      r.timeSlot = bindColumn<types::Time64NSValue>(GetTime64NsData(col).get(), &r.ints, &r.len, slot);
      break;
    case ColCase::Float64Data:
      r.floatSlot = bindColumn<types::Float64Value>(GetFloat64Data(col).get(), &r.floats, &r.len, slot);
      break;
    case ColCase::StringData:
      r.stringSlot = bindColumn<types::StringValue>(GetStringData(col).get(), &r.strings, &r.len, slot);
      break;
    case ColCase::NotSet:
      break;
  }
  return r;
}

// extractDataFromCol: copies row `row` of the column into its slot.
ovrt::Error extractDataFromCol(const colReader& r, size_t row) {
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
      if (row % kRowsPerContextCheck == 0 && row != 0) {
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
