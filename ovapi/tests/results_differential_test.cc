// Reading ahead against reading in turn: over random result streams, everything a caller sees with
// 1, 2, 4 or 8 decryption workers is what SetDecryptWorkers(0) gives, call for call: the muxer's
// and handlers' calls with their values, each Stream's error or exception and where it lands among
// the calls, the Streams after a run's own error, the counters, and what Close on another thread
// does. The streams mix metadata, plain and encrypted batches of random sizes and compressibility,
// statistics, error statuses, batches that fail to decrypt, Recv that stalls, fails or throws, and
// handlers that fail or throw. Tables have a STRING, INT64 or UINT128 column: small values and
// zeros take many times their encoding in memory, and long runs of them or of one letter compress
// to almost nothing, so that a batch may need more room than a worker's budget has free.
//
// Seamed runs put the completion of each Recv received ahead at every point of the reading loop in
// turn (before each of its steps, while a handler runs, before it waits), and so too each batch a
// worker hands back, decoded or refused room, so that a window between two steps is found every
// time rather than by chance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovapi/errdefs/errdefs.h"
#include "ovapi/proto/register.h"
#include "ovapi/results.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/tests/threads.h"
#include "runtime/grpc/status.h"

namespace {

using namespace tamrikpb;
using namespace ovapi_testing;
using ovapi::ReadAhead;
using ovapi::ScriptResults;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 4;  // the sanitizer's build runs each case at a quarter of the streams
#else
constexpr int kScale = 1;
#endif

// One step of a stream: a response, a failure that ends it, or an exception of Recv; each may stall
// first.
struct Step {
  Step(Resp r) : resp(std::move(r)) {}  // NOLINT: a response is a step
  static Step Fail(ovrt::Error e) {
    Step s(nullptr);
    s.err = std::move(e);
    return s;
  }
  static Step Throw() {
    Step s(nullptr);
    s.throws = true;
    return s;
  }

  Resp resp;
  ovrt::Error err;
  bool throws = false;
  int stallUs = 0;
};

struct Script {
  std::vector<Step> steps;
  std::set<size_t> failAt;   // muxer and handler calls (counted from 0) that return an error
  std::set<size_t> throwAt;  // ... that throw
};

// Gives the script's steps, then EndOfStream. Once the call is done it fails as a call does. The
// stream's context ends with the stream.
class ScriptedStream final : public StreamStub {
 public:
  ScriptedStream(const ovrt::Context& call, const Script& script) : call_(call), steps_(&script.steps) {
    std::tie(ctx_, end_) = ovrt::WithCancel(call);
  }
  ovrt::Result<std::shared_ptr<ExecuteScriptResponse>> Recv() override {
    if (next_ < steps_->size() && (*steps_)[next_].stallUs > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds((*steps_)[next_].stallUs));
    }
    if (ovrt::Error err = call_.Err()) {
      end_();
      return {nullptr, std::make_shared<const ovrt::StatusError>(grpc::StatusCode::CANCELLED, err->Message(), err)};
    }
    if (next_ == steps_->size()) {
      end_();
      return {nullptr, ovrt::EndOfStream()};
    }
    const Step& s = (*steps_)[next_++];
    if (s.throws) throw std::runtime_error("recv threw at step " + std::to_string(next_ - 1));
    if (s.err) end_();
    return {s.resp, s.err};
  }
  const ovrt::Context& Context() const override { return ctx_; }

 private:
  ovrt::Context call_;
  const std::vector<Step>* steps_;
  size_t next_ = 0;
  ovrt::Context ctx_;
  ovrt::CancelFunc end_;
};

// Writes down every muxer and handler call with its values; fails or throws at the script's calls.
class RecordingMuxer final : public ovapi::TableMuxer {
 public:
  class Handler final : public ovapi::TableRecordHandler {
   public:
    Handler(RecordingMuxer* m, std::string name) : m_(m), name_(std::move(name)) {}
    ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata md) override {
      return m_->Call("init " + name_ + " cols " + std::to_string(md.ColInfo.size()));
    }
    ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record& r) override {
      std::string line = "row " + name_;
      for (const auto& d : r.Data) line.append(" ").append(d ? d->String() : "-");
      return m_->Call(line);
    }
    ovrt::Error HandleDone(const ovrt::Context&) override { return m_->Call("done " + name_); }

   private:
    RecordingMuxer* m_;
    std::string name_;
  };

  explicit RecordingMuxer(const Script& s) : script_(s) {}

  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context&,
                                                                       ovapi::types::TableMetadata md) override {
    ovrt::Error err = Call("accept " + md.Name);
    return {err ? nullptr : std::make_shared<Handler>(this, md.Name), err};
  }

  ovrt::Error Call(std::string line) {
    const size_t n = calls++;
    if (afterClose.load()) ++lateCalls;
    log.push_back(std::move(line));
    if (onCall) onCall(n);
    if (script_.throwAt.count(n) != 0) throw std::runtime_error("handler threw at call " + std::to_string(n));
    if (script_.failAt.count(n) != 0) return ovrt::New("handler failed at call " + std::to_string(n));
    return nullptr;
  }

  std::vector<std::string> log;
  size_t calls = 0;
  std::function<void(size_t)> onCall;  // on the calling thread, at each call
  std::atomic<bool> afterClose{false};
  std::atomic<int> lateCalls{0};

 private:
  const Script& script_;
};

// ---- Random scripts ----

Resp Statistics(int64_t bytes) {
  auto d = std::make_shared<QueryData>();
  d->ExecutionStats = std::make_shared<QueryExecutionStats>();
  d->ExecutionStats->BytesProcessed = bytes;
  d->ExecutionStats->RecordsProcessed = bytes / 3;
  if (bytes % 2 == 0) {
    d->ExecutionStats->Timing = std::make_shared<QueryTimingInfo>();
    d->ExecutionStats->Timing->ExecutionTimeNs = bytes * 7;
    d->ExecutionStats->Timing->CompilationTimeNs = bytes * 5;
  }
  return WithData(d);
}

// A table of one column of `type`.
Resp TableMeta(const std::string& id, DataType type) {
  Resp r = Meta(type);
  auto* md = dynamic_cast<ExecuteScriptResponse_MetaData*>(r->Result.get())->MetaData.get();
  md->ID = id;
  md->Name = "tbl_" + id;
  return r;
}

Resp ErrorStatus(int32_t code) {
  auto r = std::make_shared<ExecuteScriptResponse>();
  r->Status = std::make_shared<Status>();
  r->Status->Code = code;
  r->Status->Message = "bad argument " + std::to_string(code);
  return r;
}

Resp Plain(RowBatchData b) {
  auto d = std::make_shared<QueryData>();
  d->Batch = std::make_shared<RowBatchData>(std::move(b));
  return WithData(d);
}

// One column of `type` holding `values`: as text for STRING, as the low half for UINT128. A small
// value takes a byte or two encoded and eight in memory as INT64; a UINT128 record of zeros takes
// two bytes encoded and some eighty in memory.
RowBatchData Values(DataType type, const std::vector<int64_t>& values) {
  if (type == DataType::INT64) return OneColumn<Column_Int64Data, Int64Column>(values);
  if (type == DataType::UINT128) {
    std::vector<std::shared_ptr<UInt128>> records;
    for (int64_t v : values) {
      records.push_back(std::make_shared<UInt128>());
      records.back()->Low = static_cast<uint64_t>(v);
    }
    return OneColumn<Column_Uint128Data, UInt128Column>(std::move(records));
  }
  std::vector<std::string> text;
  for (int64_t v : values) text.push_back("v" + std::to_string(v));
  return Strings(std::move(text));
}

// Tables have a STRING, INT64 or UINT128 column; a batch mostly has its table's type. Encrypted
// batches of each type come small or large, random or compressible, so that a batch's memory
// decoded may be many times its encrypted size and more than a worker's budget has free: a
// worker then gives it back, and it is decoded again later, by a worker or the calling thread.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rnd_(seed) {}

  Script Make() {
    Script s;
    types_ = {AnyType()};
    s.steps.push_back({TableMeta("t0", types_[0])});
    const int n = Pick(2, 24);
    for (int i = 0; i < n; ++i) {
      Step step = Next();
      if (Chance(12)) step.stallUs = Pick(1, 2000);
      const bool last = step.err != nullptr;
      s.steps.push_back(std::move(step));
      if (last) break;
    }
    // A quarter of the scripts' handlers never fail: their large batches are handed on whole.
    const bool faulty = !Chance(25);
    for (size_t call = 0; call < 200 && faulty; ++call) {
      if (Chance(2)) s.failAt.insert(call);
      if (Chance(2)) s.throwAt.insert(call);
    }
    return s;
  }

 private:
  Step Next() {
    const int roll = Pick(0, 99);
    if (roll < 25) return {Encrypted(Jwe(Batch()))};
    if (roll < 37) return {Encrypted(Jwe(LargeBatch()))};
    if (roll < 57) return {Plain(Batch())};
    if (roll < 63) return {Statistics(Pick(1, 1000))};
    if (roll < 68 && types_.size() < 3) {
      types_.push_back(AnyType());
      return {TableMeta("t" + std::to_string(types_.size() - 1), types_.back())};
    }
    if (roll < 71) return {ErrorStatus(Pick(0, 1) == 0 ? 3 : 13)};
    if (roll < 74) return {Encrypted("not.a.jwe.at-all")};
    if (roll < 76) return {TableMeta("t0", AnyType())};  // announced twice
    if (roll < 78) return {Plain(Strings({"stray"}))};  // table "a": never announced
    if (roll < 84) return Step::Throw();
    if (roll < 86) return Step::Fail(ovrt::StatusErrorf(grpc::StatusCode::UNAVAILABLE, "connection reset"));
    return {Encrypted(Jwe(Batch()))};
  }

  DataType AnyType() {
    const int roll = Pick(0, 3);
    return roll < 2 ? DataType::STRING : roll == 2 ? DataType::INT64 : DataType::UINT128;
  }

  // A random announced table, and the type of its batch: its own, or now and then one drawn anew,
  // which fails at its first row when it is not the table's.
  std::pair<size_t, DataType> Table() {
    const auto table = static_cast<size_t>(Pick(0, static_cast<int>(types_.size()) - 1));
    return {table, Chance(4) ? AnyType() : types_[table]};
  }

  // A few rows of a random announced table, sometimes its last.
  RowBatchData Batch() {
    const auto [table, type] = Table();
    std::vector<int64_t> values;
    const int rows = Pick(0, 6);
    for (int r = 0; r < rows; ++r) values.push_back(serial_++);
    return Tabled(table, Values(type, values));
  }

  // Rows that make the batch larger than a small first batch. STRING: random letters, or one
  // repeated letter that decodes to hundreds of times its encrypted size. INT64 and UINT128:
  // thousands of small values or zeros, eight to thirty times their encoding in memory, and zeros
  // besides compress to almost nothing.
  RowBatchData LargeBatch() {
    const auto [table, type] = Table();
    const bool compressible = Chance(40);
    if (type == DataType::STRING) {
      std::vector<std::string> values;
      const int rows = Pick(1, 4);
      for (int r = 0; r < rows; ++r) {
        const size_t size = static_cast<size_t>(Pick(16, compressible ? 1024 : 96)) << 10;
        values.push_back(compressible ? std::string(size, static_cast<char>('a' + r))
                                      : Letters(size, static_cast<uint32_t>(serial_++)));
      }
      return Tabled(table, Strings(std::move(values)));
    }
    const size_t rows = static_cast<size_t>(Pick(4, type == DataType::INT64 ? kLargeInt64s : kLargeUInt128s)) << 10;
    std::vector<int64_t> values(rows, 0);
    if (!compressible) {
      for (int64_t& v : values) v = Pick(0, 99);
    }
    return Tabled(table, Values(type, values));
  }

  RowBatchData Tabled(size_t table, RowBatchData b) {
    b.TableID = "t" + std::to_string(table);
    b.Eos = Chance(8);
    return b;
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd_); }
  bool Chance(int percent) { return Pick(0, 99) < percent; }

  // The most rows of a large batch, in thousands: each row is a handler call written down.
  static constexpr int kLargeInt64s = 96;
  static constexpr int kLargeUInt128s = 32;

  std::mt19937 rnd_;
  std::vector<DataType> types_;  // of the tables announced, "t0" first
  int serial_ = 0;
};

// Rows are written down by their first 40 characters: the large ones stay readable.
std::vector<std::string> Shortened(std::vector<std::string> log) {
  for (std::string& line : log) {
    if (line.size() > 60) line = line.substr(0, 40) + "...(" + std::to_string(line.size()) + ")";
  }
  return log;
}

std::string Outcome(const ovrt::Error& err) { return err ? "stream: " + ovrt::Text(err) : "stream: end"; }

std::string StatsLine(const ovapi::ResultsStats& s) {
  return "stats " + std::to_string(s.AcceptedBytes) + " " + std::to_string(s.TotalBytes) + " " +
         std::to_string(s.ExecutionTime) + " " + std::to_string(s.CompilationTime) + " " +
         std::to_string(s.BytesProcessed) + " " + std::to_string(s.RecordsProcessed);
}

// ---- Completing each Recv, and each worker's batch, at a chosen point ----

// Holds the Recv that the results start on another thread until the schedule says it completes:
// at the `delay`-th point after it started (points: each step of the reading loop, each handler
// call), or at the latest when the loop is about to wait. It then runs on a thread of its own,
// which this one waits for, so that the Recv's outcome is queued exactly there.
//
// With `finishDelay`, so is each batch a worker hands back (decoded, or refused room), at the
// `finishDelay`-th point after the worker was done with it; several may be held at once, each with
// its own count. The calling thread waits for the workers only once it has said so (before it waits for
// a change, and while a run's end waits for its workers): everything held lands then, and a
// worker that hands a batch back while the calling thread waits does so at once, so that nothing
// the calling thread waits for stays held.
class Scheduler {
 public:
  explicit Scheduler(std::function<int()> delay, std::function<int()> finishDelay = nullptr)
      : delay_(std::move(delay)), finishDelay_(std::move(finishDelay)) {}

  ReadAhead::Seams Seams() {
    ReadAhead::Seams s;
    s.startRecv = [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      pending_ = std::move(task);
      left_ = delay_();
      ++started;
      return true;
    };
    if (finishDelay_) {
      s.finish = [this](std::function<void()> task) {
        std::lock_guard lock(mu_);
        if (waiting_) return false;
        finishes_.push_back({std::move(task), finishDelay_()});
        ++held;
        return true;
      };
    }
    s.at = [this](ReadAhead::Point p) { Point(p == ReadAhead::Point::Wait); };
    return s;
  }

  void Point(bool waiting) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      waiting_ = waiting;
      if (pending_ && (waiting || left_-- <= 0)) {
        due.push_back(std::move(pending_));
        pending_ = nullptr;
      }
      for (auto it = finishes_.begin(); it != finishes_.end();) {
        if (waiting || it->left-- <= 0) {
          due.push_back(std::move(it->task));
          it = finishes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (std::function<void()>& task : due) std::thread(std::move(task)).join();
  }

  // Completes what is still held, so that nothing waits for it.
  void Flush() { Point(true); }

  // Hand-backs held now: none once a run has ended.
  size_t Holding() {
    std::lock_guard lock(mu_);
    return finishes_.size();
  }

  int started = 0;
  std::atomic<int> held{0};  // hand-backs held

 private:
  struct Held {
    std::function<void()> task;
    int left = 0;
  };

  std::function<int()> delay_;
  std::function<int()> finishDelay_;
  std::mutex mu_;
  std::function<void()> pending_;
  int left_ = 0;
  std::vector<Held> finishes_;  // in the order the workers handed them back
  bool waiting_ = false;        // the calling thread waits, or is about to, until the next point
};

// ---- Runs ----

struct Observed {
  std::vector<std::string> log;  // calls and Stream outcomes, in order
  std::string closeStats;        // the counters read after Close, when the run closed
  int lateCalls = 0;
};

struct RunOptions {
  size_t workers = 0;
  Scheduler* scheduler = nullptr;
  // Close on another thread at this call (the handler waits until the call is cancelled), the
  // results destroyed as soon as Close returns.
  std::optional<size_t> closeAtCall;
};

RunOptions Options(size_t workers, Scheduler* scheduler = nullptr, std::optional<size_t> closeAtCall = std::nullopt) {
  RunOptions o;
  o.workers = workers;
  o.scheduler = scheduler;
  o.closeAtCall = closeAtCall;
  return o;
}

// Streams to the end (or to ErrStreamClosed), writing down what the caller sees.
Observed RunScript(const Script& script, const RunOptions& o) {
  Observed out;
  RecordingMuxer mux(script);
  auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
  auto stream = std::make_shared<ScriptedStream>(call, script);
  auto res = std::make_unique<ScriptResults>(stream, call, cancel, &mux, Key().dec);
  res->SetDecryptWorkers(o.workers);
  if (o.scheduler != nullptr) res->SetReadAheadSeams(o.scheduler->Seams());

  std::thread closer;
  std::atomic<bool> closing{false};
  mux.onCall = [&, c = call](size_t n) {
    if (o.scheduler != nullptr) o.scheduler->Point(false);
    if (!o.closeAtCall || n != *o.closeAtCall) return;
    closing = true;
    closer = std::thread([&, r = res.get()] {
      EXPECT_EQ(r->Close(), nullptr);
      out.closeStats = StatsLine(r->Stats());
      mux.afterClose = true;
      res.reset();
    });
    EXPECT_TRUE(Eventually([&] { return c.Done(); })) << "Close did not cancel the call";
  };

  for (int i = 0; i < 64 && !closing; ++i) {
    ovrt::Error err;
    bool threw = false;
    try {
      err = res->Stream();
    } catch (const std::exception& e) {
      out.log.push_back(std::string("stream threw: ") + e.what());
      threw = true;
    }
    // A run's end waited for its workers' batches.
    if (o.scheduler != nullptr) {
      EXPECT_EQ(o.scheduler->Holding(), 0u) << "a worker's batch outlived its run";
    }
    if (threw) continue;
    out.log.push_back(Outcome(err));
    if (err.get() == ovapi::errdefs::ErrStreamClosed().get()) break;
  }
  if (o.scheduler != nullptr) o.scheduler->Flush();
  if (closer.joinable()) {
    closer.join();
  } else {
    out.log.push_back(StatsLine(res->Stats()));
    EXPECT_EQ(res->Close(), nullptr);
  }
  out.log.insert(out.log.begin(), "calls " + std::to_string(mux.calls));
  out.log.insert(out.log.end(), mux.log.begin(), mux.log.end());
  out.log = Shortened(std::move(out.log));
  out.lateCalls = mux.lateCalls.load();
  return out;
}

class Differential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ovproto::RegisterAll();
    Key();
  }
  static std::vector<Script> Scripts(uint32_t first, int n) {
    std::vector<Script> out;
    for (int i = 0; i < n; ++i) out.push_back(Generator(first + static_cast<uint32_t>(i)).Make());
    return out;
  }
};

// The longer comparisons run in parts, each a test of its own, so that each takes a few seconds
// however loaded the machine: the scripts of a comparison split into kParts runs of consecutive
// scripts, or its runs split by the point at which completions land (0 to 7, or at random).
constexpr int kParts = 6;
constexpr int kRandomPoints = 8;

class ScriptParts : public Differential, public ::testing::WithParamInterface<int> {
 protected:
  // The index of this part's first script among the `n` scripts from seed `first`, and its scripts.
  static std::pair<size_t, std::vector<Script>> Part(uint32_t first, int n) {
    const int from = n * GetParam() / kParts;
    const int to = n * (GetParam() + 1) / kParts;
    return {static_cast<size_t>(from), Scripts(first + static_cast<uint32_t>(from), to - from)};
  }
};

class CompletionPoints : public Differential, public ::testing::WithParamInterface<int> {};

std::string PointName(const ::testing::TestParamInfo<int>& info) {
  return info.param == kRandomPoints ? "AtRandomPoints" : "AtPoint" + std::to_string(info.param);
}

void ExpectSame(const Observed& inTurn, const Observed& ahead, const std::string& what) {
  ASSERT_EQ(inTurn.log, ahead.log) << what;
  EXPECT_EQ(inTurn.closeStats, ahead.closeStats) << what;
  EXPECT_EQ(ahead.lateCalls, 0) << what << ": calls after Close returned";
}

TEST_P(ScriptParts, ReadingAheadGivesWhatReadingInTurnGives) {
  const auto [first, scripts] = Part(1000, 160 / kScale);
  for (size_t k = 0; k < scripts.size(); ++k) {
    const size_t i = first + k;
    const Script& script = scripts[k];
    const Observed inTurn = RunScript(script, Options(0));
    for (size_t workers : {1, 2, 4, 8}) {
      ExpectSame(inTurn, RunScript(script, Options(workers)),
                 "script " + std::to_string(i) + ", workers " + std::to_string(workers));
      if (HasFatalFailure()) return;
    }
  }
}

// Every Recv completes at the k-th point after it started, for each k (a part each); or at points
// drawn at random.
TEST_P(CompletionPoints, EveryPlaceOfARecvsCompletionGivesWhatReadingInTurnGives) {
  const int delay = GetParam();
  const std::vector<Script> scripts = Scripts(5000, 40 / kScale);
  int started = 0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const Observed inTurn = RunScript(scripts[i], Options(0));
    std::mt19937 rnd(static_cast<uint32_t>(i));
    for (size_t workers : {1, 4}) {
      Scheduler at([&] { return delay < kRandomPoints ? delay : static_cast<int>(rnd() % 12); });
      ExpectSame(inTurn, RunScript(scripts[i], Options(workers, &at)),
                 "script " + std::to_string(i) + ", workers " + std::to_string(workers) + ", completed at point " +
                     std::to_string(delay));
      if (HasFatalFailure()) return;
      started += at.started;
    }
  }
  EXPECT_GT(started, 0) << "no Recv ran on another thread";
}

// Every batch a worker hands back (decoded, or given back for want of room) lands at the k-th point
// after the worker was done with it, for each k (a part each), as does every Recv; or at points
// drawn at random. With 2 workers the Recv lands four points off, so that the two kinds of
// completion also cross.
TEST_P(CompletionPoints, EveryPlaceOfAWorkersHandBackGivesWhatReadingInTurnGives) {
  const int delay = GetParam();
  const std::vector<Script> scripts = Scripts(7000, 40 / kScale);
  int held = 0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const Observed inTurn = RunScript(scripts[i], Options(0));
    std::mt19937 rnd(static_cast<uint32_t>(i));
    for (size_t workers : {1, 2, 4}) {
      const int recvAt = workers == 2 ? (delay + 4) % kRandomPoints : delay;
      Scheduler scheduler([&] { return delay < kRandomPoints ? recvAt : static_cast<int>(rnd() % 12); },
                          [&] { return delay < kRandomPoints ? delay : static_cast<int>(rnd() % 12); });
      ExpectSame(inTurn, RunScript(scripts[i], Options(workers, &scheduler)),
                 "script " + std::to_string(i) + ", workers " + std::to_string(workers) +
                     ", batches landed at point " + std::to_string(delay) + ", Recv at point " +
                     std::to_string(recvAt));
      if (HasFatalFailure()) return;
      held += scheduler.held;
    }
  }
  EXPECT_GT(held, 0) << "no worker's batch was held";
}

INSTANTIATE_TEST_SUITE_P(Differential, CompletionPoints, ::testing::Range(0, kRandomPoints + 1), PointName);

// Close on another thread at each call in turn: the same calls, the same outcome and counters.
TEST_P(ScriptParts, CloseOnAnotherThreadAtAnyCallDoesWhatItDoesInTurn) {
  const auto [first, scripts] = Part(9000, 24 / kScale);
  for (size_t k = 0; k < scripts.size(); ++k) {
    const size_t i = first + k;
    const Script& script = scripts[k];
    const size_t calls = std::stoul(RunScript(script, Options(0)).log.front().substr(6));
    for (size_t at = 0; at < calls; at += 1 + calls / 12) {
      const Observed inTurn = RunScript(script, Options(0, nullptr, at));
      for (size_t workers : {2, 8}) {
        ExpectSame(inTurn, RunScript(script, Options(workers, nullptr, at)),
                   "script " + std::to_string(i) + ", Close at call " + std::to_string(at) + ", workers " +
                       std::to_string(workers));
        Scheduler eager([] { return 0; });
        ExpectSame(inTurn, RunScript(script, Options(workers, &eager, at)),
                   "script " + std::to_string(i) + ", Close at call " + std::to_string(at) + ", seamed, workers " +
                       std::to_string(workers));
        // The workers' batches held a point or two: some land after the call was cancelled.
        Scheduler late([] { return 0; }, [n = 0]() mutable { return n++ % 3; });
        ExpectSame(inTurn, RunScript(script, Options(workers, &late, at)),
                   "script " + std::to_string(i) + ", Close at call " + std::to_string(at) +
                       ", seamed with the workers' batches held, workers " + std::to_string(workers));
        if (HasFatalFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Differential, ScriptParts, ::testing::Range(0, kParts),
                         [](const ::testing::TestParamInfo<int>& info) { return "Part" + std::to_string(info.param); });

// Close on another thread at a random moment, the results destroyed as soon as it returns: the
// calls made are those of reading in turn up to some point, none comes after Close returned, and
// Stream gives the run's own outcome only when it got there.
TEST_F(Differential, CloseAtARandomMomentStopsAtAPointOfReadingInTurn) {
  const std::vector<Script> scripts = Scripts(13000, 60 / kScale);
  std::mt19937 rnd(7);
  for (size_t i = 0; i < scripts.size(); ++i) {
    // The first Stream in turn, and its calls.
    RecordingMuxer full(scripts[i]);
    std::string fullOutcome;
    {
      auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
      ScriptResults res(std::make_shared<ScriptedStream>(call, scripts[i]), call, cancel, &full, Key().dec);
      res.SetDecryptWorkers(0);
      try {
        fullOutcome = Outcome(res.Stream());
      } catch (const std::exception& e) {
        fullOutcome = std::string("stream threw: ") + e.what();
      }
    }
    for (size_t workers : {0, 1, 4}) {
      SCOPED_TRACE("script " + std::to_string(i) + ", workers " + std::to_string(workers));
      RecordingMuxer mux(scripts[i]);
      auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
      auto res = std::make_unique<ScriptResults>(std::make_shared<ScriptedStream>(call, scripts[i]), call, cancel,
                                                 &mux, Key().dec);
      res->SetDecryptWorkers(workers);
      // Close comes once Stream runs: the results may not go before a Stream called on them has.
      std::atomic<bool> inside{false};
      ReadAhead::Seams seams;
      seams.at = [&](ReadAhead::Point) { inside = true; };
      res->SetReadAheadSeams(std::move(seams));
      std::string outcome;
      std::thread reader([&, r = res.get()] {
        try {
          outcome = Outcome(r->Stream());
        } catch (const std::exception& e) {
          outcome = std::string("stream threw: ") + e.what();
        }
      });
      while (!inside) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 3000));
      EXPECT_EQ(res->Close(), nullptr);
      mux.afterClose = true;
      res.reset();
      reader.join();

      EXPECT_EQ(mux.lateCalls.load(), 0);
      ASSERT_LE(mux.log.size(), full.log.size());
      EXPECT_TRUE(std::equal(mux.log.begin(), mux.log.end(), full.log.begin())) << "calls not those read in turn";
      const bool stopped = outcome.find("context canceled") != std::string::npos ||
                           outcome == Outcome(ovapi::errdefs::ErrStreamClosed());
      if (!stopped) {
        EXPECT_EQ(outcome, fullOutcome);
        EXPECT_EQ(mux.log.size(), full.log.size());
      }
    }
  }
}

}  // namespace
