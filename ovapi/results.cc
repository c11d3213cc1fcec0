#include "ovapi/results.h"

#include <algorithm>
#include <tuple>

#include "ovapi/errdefs/errdefs.h"
#include "ovapi/utils/kept_threads.h"
#include "ovapi/utils/key_supply.h"
#include "runtime/grpc/status.h"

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
      call_(std::move(call)),
      cancel(std::move(cancel)),
      tm(tm),
      decOpts(std::move(decOpts)),
      decryptWorkers_(std::min<size_t>(utils::UsableCores(), 16)),
      receiver_(std::make_shared<Receiver>()) {
  receiver_->c = this->c;
}

ScriptResults::~ScriptResults() {
  // An unfinished call is cancelled so that the connection does not carry it on, and a Recv left
  // waiting on a kept thread ends. No Stream runs here, and a run leaves nothing with the workers.
  if (cancel) cancel();
}

namespace {

using JobState = utils::DecryptJob::State;

// What a run may hold read ahead per decryption worker it may use: enough responses to keep the
// worker busy while the batch at the front is handed on.
constexpr size_t kReadAheadPerWorker = size_t{4} << 20;
// Counted for each response read ahead besides its bytes: its own objects, so that a run of tiny
// responses is bounded too.
constexpr size_t kResponseOverhead = 256;
// What a batch is expected to decode to, in times its encrypted size, before any batch of the
// results has been decoded.
constexpr double kFirstDecodedPerEncrypted = 4;
// A batch goes to a worker with room for twice what it is expected to decode to and this much
// more, where the budget has it, and never with less than its expected size and a quarter.
constexpr size_t kRoomSlack = size_t{64} << 10;
// A first batch up to this size (a few dozen rows; its decryption is nearly all the RSA
// operation) is decrypted on the calling thread.
constexpr size_t kSmallFirstBatch = size_t{16} << 10;

}  // namespace

ovrt::Error ScriptResults::Stream() {
  // One Stream at a time, registered under the lock that Close takes, and no lock held while it
  // runs.
  {
    std::unique_lock lock(runMu_);
    runIdle_.wait(lock, [&] { return wg == 0; });
    // As reading in turn: closed once the call is done or the stream's end has been given; a
    // stream whose end was read ahead, or is being received, stays open up to that end.
    const End end = end_.load();
    bool ended = end == End::Given;
    if (end == End::Open && c->Context().Done() && pending_.empty()) {
      std::lock_guard rlock(receiver_->mu);
      ended = !receiver_->busy && !receiver_->ready;
    }
    if (closed || call_.Done() || ended) return errdefs::ErrStreamClosed();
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
  // As reading in turn: the call is cancelled unless the stream has ended, its end given by Stream
  // or come without being read.
  const End end = end_.load();
  if (end != End::Given && !(end == End::Open && c->Context().Done())) cancel();
  std::unique_lock lock(runMu_);
  closed = true;
  runIdle_.wait(lock, [&] { return wg == 0; });
  return nullptr;
}

bool ScriptResults::ReadyToHandOn(const PendingMsg& msg) {
  return msg.job == nullptr || msg.job->GetState() == JobState::Done;
}

size_t ScriptResults::Expected(size_t encrypted) const {
  // The second largest of the recent ratios, the largest while there is one.
  double ratio = kFirstDecodedPerEncrypted;
  if (ratioCount_ > 0) {
    double first = 0;
    double second = 0;
    for (size_t i = 0; i < ratioCount_; ++i) {
      if (ratios_[i] > first) {
        second = first;
        first = ratios_[i];
      } else if (ratios_[i] > second) {
        second = ratios_[i];
      }
    }
    ratio = ratioCount_ == 1 ? first : second;
  }
  // Nothing decodes to more than the decoder's limit.
  return static_cast<size_t>(std::min(static_cast<double>(encrypted) * ratio,
                                      static_cast<double>(utils::kMaxInflatedSize)));
}

void ScriptResults::Learn(const PendingMsg& msg) {
  if (!msg.job || !msg.job->Batch() || msg.job->EncryptedSize() == 0) return;
  ratios_[ratioNext_] = static_cast<double>(msg.job->BatchSize()) / static_cast<double>(msg.job->EncryptedSize());
  ratioNext_ = (ratioNext_ + 1) % kRatios;
  ratioCount_ = std::min(ratioCount_ + 1, kRatios);
}

void ScriptResults::NotePeak(const utils::DecryptWorkers::Run& ahead) {
  readAheadPeak_ = std::max(readAheadPeak_, ahead.Held());
}

// What a run stopped by the call's end gives, as reading in turn gets it from Recv: the stream's
// failure when Recv gave one, else the call's status (CANCELLED, or DEADLINE_EXCEEDED), caused by
// the context's error.
ovrt::Error ScriptResults::Stopped() const {
  if (end_.load() != End::Open && endErr_) return endErr_;
  const ovrt::Error err = call_.Err();
  const grpc::StatusCode code = ovrt::Is(err, ovrt::ContextDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                               : grpc::StatusCode::CANCELLED;
  return std::make_shared<const ovrt::StatusError>(code, err->Message(), err);
}

ovrt::Error ScriptResults::run() {
  const size_t workers = decryptWorkers_;
  const size_t budget = kReadAheadPerWorker * std::max<size_t>(workers, 1);
  // What an earlier run left read ahead, and what its batches not yet decoded are expected to
  // decode to.
  size_t held = 0;
  planned_ = 0;
  for (const std::shared_ptr<PendingMsg>& msg : pending_) {
    held += msg->bytes + (msg->job ? msg->job->Counted() : 0);
    msg->planned = msg->job && msg->job->GetState() == JobState::Idle ? Expected(msg->job->EncryptedSize()) : 0;
    planned_ += msg->planned;
  }
  // Owns what this run hands the workers, and takes it back on every way out.
  utils::DecryptWorkers::Run ahead(utils::DecryptWorkers::Shared(), decOpts, call_, workers, held);
  {
    // A Recv on a kept thread ends this run's waits when it has its outcome.
    std::function<void()> wake = ahead.Waker();
    std::lock_guard lock(receiver_->mu);
    receiver_->wake = std::move(wake);
  }
  NotePeak(ahead);
  submitFrom_ = 0;
  for (;;) {
    // Hand on, in stream order, every response at the front whose batch is ready, while the call
    // lasts.
    while (!pending_.empty() && ReadyToHandOn(*pending_.front())) {
      if (call_.Done()) return Stopped();
      std::shared_ptr<PendingMsg> msg = std::move(pending_.front());
      pending_.pop_front();
      if (submitFrom_ > 0) --submitFrom_;
      ahead.Release(msg->bytes + (msg->job ? msg->job->Counted() : 0));
      planned_ -= msg->planned;
      if (msg->job && msg->job->DecodedAhead()) ++decodedAhead_;
      Learn(*msg);
      if (ovrt::Error e = handleGRPCMsg(call_, *msg)) return e;
    }
    if (end_.load() != End::Open && pending_.empty()) {
      end_.store(End::Given);
      return endErr_;
    }
    if (call_.Done()) return Stopped();
    // Without workers nothing is read ahead; with them, up to the budget, the batches read ahead
    // counted at what they are expected to decode to (one response always).
    const bool readingOn =
        end_.load() == End::Open && (workers == 0 ? pending_.empty() : ahead.Held() + planned_ < budget);
    if (readingOn) {
      if (TakeReceived(ahead)) continue;
      bool busy;
      {
        std::lock_guard lock(receiver_->mu);
        busy = receiver_->busy;
      }
      // A Recv with nothing read before it runs here; one that read responses would wait for
      // runs on a kept thread while they are handed on (here after all when no thread takes it).
      if (!busy && pending_.empty()) {
        ReadNext(ahead);
        continue;
      }
      // Until a batch of the results has been decoded, a small one read is decoded here, in
      // turn, before reading on: a small panel's result of one batch makes no hand-off. A larger
      // one goes to the workers at once, as the rest of a large result will.
      if (!busy && ratioCount_ == 0 && pending_.size() == 1 && pending_.front()->job &&
          pending_.front()->job->EncryptedSize() <= kSmallFirstBatch &&
          pending_.front()->job->GetState() == JobState::Idle) {
        PendingMsg& only = *pending_.front();
        if (!ahead.DecodeHere(*only.job)) return Stopped();
        planned_ -= only.planned;
        only.planned = 0;
        NotePeak(ahead);
        continue;
      }
      if (!busy && !ReceiveAhead()) {
        ReadNext(ahead);
        continue;
      }
      if (pending_.empty()) {
        std::unique_lock lock(receiver_->mu);
        receiver_->received.wait(lock, [&] { return receiver_->ready || !receiver_->busy; });
        continue;
      }
    }
    // While a Recv runs on a kept thread every batch read may go to the workers, the front
    // included; once reading has stopped the front is decoded here next.
    const bool limited = workers > 0 && SubmitAhead(ahead, !readingOn, budget);
    // The front waits for its batch: decoded here when no worker has it, else by its worker.
    PendingMsg& front = *pending_.front();
    if (front.job->GetState() == JobState::Idle) {
      // Nothing is decrypted for a cancelled call.
      if (!ahead.DecodeHere(*front.job)) return Stopped();
      planned_ -= front.planned;
      front.planned = 0;
      NotePeak(ahead);
    } else {
      ahead.Wait(*front.job, limited);
    }
  }
}

// Receives the next response on this thread; its outcome goes where a kept thread's would.
void ScriptResults::ReadNext(utils::DecryptWorkers::Run& ahead) {
  auto [resp, err] = c->Recv();
  {
    std::lock_guard lock(receiver_->mu);
    receiver_->resp = std::move(resp);
    receiver_->err = std::move(err);
    receiver_->ready = true;
  }
  TakeReceived(ahead);
}

// Starts the next Recv on a kept thread; false when no thread takes it.
bool ScriptResults::ReceiveAhead() {
  {
    std::lock_guard lock(receiver_->mu);
    receiver_->busy = true;
    receiver_->keepAlive = keepAlive_;
  }
  const bool started = utils::KeptThreads::Shared().Start([r = receiver_] {
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    ovrt::Error err;
    std::exception_ptr thrown;
    try {
      std::tie(resp, err) = r->c->Recv();
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(r->mu);
    r->resp = std::move(resp);
    r->err = std::move(err);
    r->thrown = std::move(thrown);
    r->busy = false;
    r->ready = true;
    r->received.notify_all();
    if (r->wake) r->wake();
  });
  if (!started) {
    std::lock_guard lock(receiver_->mu);
    receiver_->busy = false;
  }
  return started;
}

// Takes the outcome of the last Recv when it has come: false when it has not. The response stays
// with the receiver until it is read ahead, so an exception on the way loses nothing; what Recv
// threw on a kept thread is thrown here.
bool ScriptResults::TakeReceived(utils::DecryptWorkers::Run& ahead) {
  std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
  ovrt::Error err;
  std::exception_ptr thrown;
  {
    std::lock_guard lock(receiver_->mu);
    if (!receiver_->ready) return false;
    resp = receiver_->resp;
    err = receiver_->err;
    thrown = receiver_->thrown;
    if (thrown) {
      receiver_->thrown = nullptr;
      receiver_->ready = false;
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  Took(ahead, std::move(resp), std::move(err));
  std::lock_guard lock(receiver_->mu);
  receiver_->resp = nullptr;
  receiver_->err = nullptr;
  receiver_->ready = false;
  return true;
}

void ScriptResults::Took(utils::DecryptWorkers::Run& ahead, std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp,
                         ovrt::Error err) {
  if (err || !resp) {
    // Only the end-of-stream value itself is the normal end; anything else ends the run, after
    // the responses read before it.
    endErr_ = err && err.get() != ovrt::EndOfStream().get() ? err : nullptr;
    end_.store(End::Received);
    return;
  }
  auto msg = std::make_shared<PendingMsg>();
  msg->resp = std::move(resp);
  if (decOpts) {
    const std::optional<ovrt::Bytes>& enc = tamrikpb::GetEncryptedBatch(tamrikpb::GetData(msg->resp.get()).get());
    if (enc && errdefs::ParseStatus(tamrikpb::GetStatus(msg->resp.get()).get()) == nullptr) {
      msg->job = std::make_shared<utils::DecryptJob>(msg->resp, *enc);
    }
  }
  // A response handed on at once holds nothing ahead; one behind a batch being decoded does.
  msg->bytes = kResponseOverhead;
  if (msg->job) {
    msg->bytes += msg->job->EncryptedSize();
    msg->planned = Expected(msg->job->EncryptedSize());
  } else if (!pending_.empty()) {
    msg->bytes += static_cast<size_t>(msg->resp->Size());
  }
  // Counted once it is read ahead: an exception before leaves the response with the receiver.
  pending_.push_back(msg);
  planned_ += msg->planned;
  ahead.Hold(msg->bytes);
  NotePeak(ahead);
}

// Gives the workers the encrypted batches that no one decodes yet, in stream order, while the run
// has fewer than its workers with them and the budget has room for what each is expected to
// decode to. Once reading has stopped (`keepFront`), an idle front stays: this thread decodes it
// next. A batch that a worker gave back is decoded in its turn. True when batches are left for
// want of a free worker.
bool ScriptResults::SubmitAhead(utils::DecryptWorkers::Run& ahead, bool keepFront, size_t budget) {
  auto idleBatch = [](const PendingMsg& m) {
    return m.job != nullptr && m.job->GetState() == JobState::Idle && !m.job->Overflowed();
  };
  while (submitFrom_ < pending_.size() && !idleBatch(*pending_[submitFrom_])) ++submitFrom_;
  for (size_t i = submitFrom_; i < pending_.size(); ++i) {
    PendingMsg& msg = *pending_[i];
    if (!idleBatch(msg) || (keepFront && i == 0)) continue;
    const size_t expected = Expected(msg.job->EncryptedSize());
    const size_t held = ahead.Held();
    const size_t room = std::min(held < budget ? budget - held : 0, 2 * expected + kRoomSlack);
    if (room == 0 || room < expected + expected / 4) return false;
    if (!ahead.Submit(msg.job, room)) return true;
    NotePeak(ahead);
    planned_ -= msg.planned;
    msg.planned = 0;
  }
  return false;
}

ovrt::Error ScriptResults::handleGRPCMsg(const ovrt::Context& ctx, PendingMsg& msg) {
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

ovrt::Error ScriptResults::handleEncryptedTableRowBatch(const ovrt::Context& ctx, PendingMsg& msg) {
  if (!decOpts) return errdefs::ErrMissingDecryptionKey();
  // With a key and an OK status the batch was decoded before its turn came (`job` set).
  if (msg.job->Err()) return msg.job->Err();
  return handleTableRowbatch(ctx, *msg.job->Batch(), msg.job->BatchSize());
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
      if (row % kRowsPerContextCheck == 0 && row != 0) {
        if (ovrt::Error err = ctx.Err()) return err;
      }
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
