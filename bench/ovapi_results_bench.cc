// Rows per second through ScriptResults: a large result (128 row batches of 1024 rows, eight
// columns of mixed types) decoded from its wire form, cut into records and handed to a handler,
// for plain batches and for batches encrypted as JWE (RSA-OAEP-256 + A256GCM + DEF) to a 4096-bit
// key.
//
// The stream is in memory (no network): each Recv decodes the next response from its encoding,
// as the gRPC codec does. Items per second in the output are rows per second (wall clock).
//
//   BM_ScriptResults_Plain             plain batches; plain_ms_per_batch is the wall time per batch
//   BM_ScriptResults_DecryptOneBatch   DecodeRowBatch of one encrypted batch on one thread: the
//                                      work a decryption worker does per batch (its RSA-OAEP
//                                      private-key operation, AES-GCM, inflate, decoding)
//   BM_ScriptResults_Encrypted         encrypted batches, decrypted by the default workers (one per
//                                      usable core): of_plain is encrypted rows/s over plain rows/s
//                                      of this run; bound_of_plain what the cores allow: each batch
//                                      costs a worker's decryption plus about a plain batch's
//                                      handling, and the cores share that work, so a batch takes at
//                                      least max(plain, (decrypt + plain) / cores); cpu_busy is the
//                                      share of the cores' time the process used
//                                      read_ahead_peak_mib is the most the run held read ahead
//                                      (responses, decrypted batches not yet handed on, and the
//                                      room set aside for the batches with the workers)
//   BM_ScriptResults_EncryptedInTurn   the same, each batch decrypted on the reading thread in turn
//   BM_ScriptResults_EncryptedOneCompressible/first, /last
//                                      the encrypted batches with one more that decodes to about
//                                      700 times its encrypted size (8 MiB of repeated text), before
//                                      the others or before the last one: the one batch should not
//                                      keep the rest from being decrypted ahead, so both orders take
//                                      about the same time (of_plain as above)
//   BM_ScriptResults_CompressibleStream/workers:N
//                                      40 encrypted batches of about 28 KiB, each decoding to 1 MiB of
//                                      mostly repeated text, all received at once, with N workers:
//                                      wall time per run and how many were decoded ahead (more workers
//                                      should be no slower than one)
//   BM_ScriptResults_HeldAhead/uint128:K/workers:N
//                                      what a run holds ahead, in the allocator's bytes, while its
//                                      handler holds the first row for 300 ms: 16 encrypted batches of
//                                      about 1 MiB encoded, one INT64 column of random values below 64 (K = 0,
//                                      8 MiB in memory each) or one UINT128 column of zeros (K = 1,
//                                      32 MiB each); N = 0 reads in turn. held_ahead_mib is the
//                                      allocator's bytes alive then beyond those before the run,
//                                      batch_mib what one decoded batch holds
//   BM_ScriptResults_LargeBatches/SHAPE/rows:R/workers:N
//                                      encrypted batches of R = 16,384 rows (64 of them) or 131,072
//                                      rows (12), all received at once, with N workers (0 reads in
//                                      turn), of one of four shapes: double (one FLOAT64 column of
//                                      random values), int64_9byte (one INT64 column of random values
//                                      of at least 2^56, nine bytes each as varints), short_strings
//                                      (one STRING column of one to eight random letters), table8
//                                      (the eight columns of the large result); the handler only
//                                      counts the rows. wall_ms_per_run is the wall time per run,
//                                      of_in_turn that over workers:0's of the same shape and rows in
//                                      this run (0 when that was not run), decoded_ahead how many
//                                      batches a worker decoded, read_ahead_peak_mib as above,
//                                      encrypted_mib one batch's response as received, need_mib
//                                      the most decoding one batch holds at once and held_mib what
//                                      the decoded batch holds (as the decoder counts them; 0 for a
//                                      library whose decryption job counts neither),
//                                      faults_per_run the process's page faults per run,
//                                      cpu_ms_per_run, caller_cpu_ms_per_run and sys_ms_per_run the
//                                      CPU time per run of the process, of the calling thread and
//                                      in the kernel, allocated_peak_mib the most of the C
//                                      library's allocated bytes beyond those before the run, seen
//                                      at every 4,096th row (the C library's count: nothing under
//                                      another allocator); rows_ms_per_batch the calling
//                                      thread's CPU from a batch's first row to its last (its rows
//                                      handed on), decode_ms_per_batch the CPU of the other threads
//                                      per batch decoded ahead (a worker's decoding of one batch,
//                                      with its share of the Recv ahead; 0 with no workers)
//   BM_ScriptResults_MixedStream/compressible:C/workers:N
//                                      48 encrypted batches of about 16,384 short strings (as
//                                      short_strings: barely compressible), all received at once,
//                                      with N workers (0 reads in turn); with C = 1 a batch of eight
//                                      strings of 128 KiB of one letter each (1 MiB in memory, a few
//                                      KiB encrypted) stands between each two. wall_ms_per_run
//                                      and decoded_ahead as above; gain the wall time of
//                                      workers:0 over this one's (same C, this run);
//                                      gain_of_plain (C = 1) that gain over C = 0's with as many
//                                      workers: what the compressible batches leave of the gain
//                                      that workers bring the ordinary ones (1: all of it)
//   BM_ScriptResults_ZerosStream/hold:H/workers:N
//                                      40 encrypted batches of one INT64 column of 2^20 zeros (2 KiB
//                                      encrypted, 8 MiB in memory each), all received at once, with N
//                                      workers (0 reads in turn); the handler does nothing (H = 0) or
//                                      holds the first row for 300 ms (H = 1, in the wall time).
//                                      wall_ms_per_run, of_in_turn (against workers:0 of the same H)
//                                      and read_ahead_peak_mib as above (more workers should be no
//                                      slower than none); decoded_ahead_of_40 how many batches a
//                                      worker decoded; cpu_ms_per_run, sys_ms_per_run and
//                                      faults_per_run the process's CPU time, its share in the
//                                      kernel and its page faults, on every thread;
//                                      caller_cpu_ms_per_run the CPU time of the thread that hands
//                                      the rows on; held_ahead_mib (H = 1) the allocator's bytes
//                                      alive at the end of the hold beyond those before the run
//   BM_ScriptResults_SmallDecryptOne   DecodeRowBatch of one small encrypted batch (16 rows) on
//                                      one thread: the reference for the next case
//   BM_ScriptResults_SmallEncrypted    a small result (metadata, that one batch, statistics)
//                                      through ScriptResults with the default workers: wall and
//                                      process CPU per run, and of_decrypt, the wall time over the
//                                      reference's (what the stream adds to the batch's own work)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <random>
#include <span>
#include <thread>

#include "ovapi/results.h"
#include "ovapi/utils/encryption.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/tests/allocated.h"
#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/rowbatch.h"
#include "ovapi/proto/register.h"
#include "runtime/grpc/status.h"
#include "testing/cloud/jwe.h"

namespace {

using namespace tamrikpb;

constexpr int kRows = 1024;
constexpr int kBatches = 128;
constexpr int kSmallRows = 16;

// Responses replayed from their encodings.
class replayStream final : public TamrikService_ExecuteScriptClient {
 public:
  explicit replayStream(const std::vector<ovrt::Bytes>* msgs) : msgs_(msgs) {
    std::tie(ctx_, end_) = ovrt::WithCancel(ovrt::Context());
  }
  ovrt::Result<std::shared_ptr<ExecuteScriptResponse>> Recv() override {
    if (next_ == msgs_->size()) {
      end_();
      return {nullptr, ovrt::EndOfStream()};
    }
    auto m = std::make_shared<ExecuteScriptResponse>();
    if (auto err = m->Unmarshal((*msgs_)[next_++])) return {nullptr, err};
    return {m, nullptr};
  }
  const ovrt::Context& Context() const override { return ctx_; }
  ovrt::Error CloseSend() override { return nullptr; }
  ovrt::Result<ovrt::Metadata> Header() override { return {{}, nullptr}; }
  ovrt::Error RecvMsg(ovrt::Message&) override { return nullptr; }
  ovrt::Error SendMsg(const ovrt::Message&) override { return nullptr; }
  ovrt::Metadata Trailer() const override { return {}; }

 private:
  const std::vector<ovrt::Bytes>* msgs_;
  size_t next_ = 0;
  ovrt::Context ctx_;
  ovrt::CancelFunc end_;
};

// Reads every value of every row, as a frame builder would.
class touchingHandler final : public ovapi::TableRecordHandler {
 public:
  ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata) override { return nullptr; }
  ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record& r) override {
    for (const auto& d : r.Data) {
      if (auto* i = dynamic_cast<const ovapi::types::Int64Value*>(d.get())) sum += i->Value();
    }
    rows++;
    return nullptr;
  }
  ovrt::Error HandleDone(const ovrt::Context&) override { return nullptr; }
  int64_t rows = 0;
  int64_t sum = 0;
};

// Hands every table to one handler.
template <class H = touchingHandler>
class oneTableMuxer final : public ovapi::TableMuxer {
 public:
  explicit oneTableMuxer(std::shared_ptr<H> h = std::make_shared<H>()) : handler(std::move(h)) {}
  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context&,
                                                                       ovapi::types::TableMetadata) override {
    return {handler, nullptr};
  }
  std::shared_ptr<H> handler;
};

double threadCPUSeconds();

// Counts the rows; holds the first one for `hold` (none: it does nothing else), then notes what
// is allocated. With `sampleEvery`, also notes the most allocated at every that many rows. With
// `batchRows`, also sums the calling thread's CPU from each batch's first row to its last.
class holdingHandler final : public ovapi::TableRecordHandler {
 public:
  explicit holdingHandler(std::chrono::milliseconds hold = std::chrono::milliseconds(300), int64_t sampleEvery = 0,
                          int64_t batchRows = 0)
      : hold_(hold), sampleEvery_(sampleEvery), batchRows_(batchRows) {}
  ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata) override { return nullptr; }
  ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record&) override {
    if (batchRows_ > 0 && rows % batchRows_ == 0) batchStart_ = threadCPUSeconds();
    if (batchRows_ > 0 && rows % batchRows_ == batchRows_ - 1) handingOn += threadCPUSeconds() - batchStart_;
    if (sampleEvery_ > 0 && rows % sampleEvery_ == 0) {
      mostAllocated = std::max(mostAllocated, static_cast<double>(ovapi_testing::AllocatedBytes()));
    }
    if (rows++ == 0 && hold_.count() > 0) {
      std::this_thread::sleep_for(hold_);
      atFirstRow = static_cast<double>(ovapi_testing::AllocatedBytes());
    }
    return nullptr;
  }
  ovrt::Error HandleDone(const ovrt::Context&) override { return nullptr; }
  int64_t rows = 0;
  double atFirstRow = 0;
  double mostAllocated = 0;
  double handingOn = 0;  // s of the calling thread's CPU within batches (with `batchRows`)

 private:
  std::chrono::milliseconds hold_;
  int64_t sampleEvery_;
  int64_t batchRows_;
  double batchStart_ = 0;
};

ovrt::Bytes encode(const ExecuteScriptResponse& r) { return r.Marshal().first; }

std::shared_ptr<Column> column(std::shared_ptr<isColumn_ColData> d) {
  auto c = std::make_shared<Column>();
  c->ColData = std::move(d);
  return c;
}

// Metadata and one batch of eight columns: time, pod name, cpu, bytes, ready, upid, service, count.
std::pair<ExecuteScriptResponse, RowBatchData> table(int rows = kRows) {
  const std::pair<const char*, DataType> cols[] = {
      {"time_", DataType::TIME64NS}, {"pod", DataType::STRING},   {"cpu", DataType::FLOAT64},
      {"bytes", DataType::INT64},    {"ready", DataType::BOOLEAN}, {"upid", DataType::UINT128},
      {"service", DataType::STRING}, {"count", DataType::INT64}};
  auto md = std::make_shared<QueryMetadata>();
  md->ID = "t";
  md->Name = "bench";
  md->Relation = std::make_shared<Relation>();
  md->Relation->Columns.emplace();
  for (auto [name, type] : cols) {
    auto ci = std::make_shared<Relation_ColumnInfo>();
    ci->ColumnName = name;
    ci->ColumnType = type;
    md->Relation->Columns->push_back(ci);
  }
  ExecuteScriptResponse meta;
  meta.Result = std::make_shared<ExecuteScriptResponse_MetaData>(md);

  auto t = std::make_shared<Time64NSColumn>();
  auto pod = std::make_shared<StringColumn>();
  auto cpu = std::make_shared<Float64Column>();
  auto bytes = std::make_shared<Int64Column>();
  auto ready = std::make_shared<BooleanColumn>();
  auto upid = std::make_shared<UInt128Column>();
  auto svc = std::make_shared<StringColumn>();
  auto count = std::make_shared<Int64Column>();
  t->Data.emplace(), pod->Data.emplace(), cpu->Data.emplace(), bytes->Data.emplace();
  ready->Data.emplace(), upid->Data.emplace(), svc->Data.emplace(), count->Data.emplace();
  for (int i = 0; i < rows; i++) {
    t->Data->push_back(1700000000000000000 + int64_t(i) * 1000000);
    pod->Data->push_back("pod-" + std::to_string(i % 37) + "-abcde");
    cpu->Data->push_back(i * 0.001);
    bytes->Data->push_back(int64_t(i) * 4096);
    ready->Data->push_back(i % 3 != 0);
    auto u = std::make_shared<UInt128>();
    u->High = uint64_t(i) << 32;
    u->Low = uint64_t(i) * 7919;
    upid->Data->push_back(u);
    svc->Data->push_back("ns/service-" + std::to_string(i % 5));
    count->Data->push_back(i);
  }
  RowBatchData b;
  b.TableID = "t";
  b.NumRows = rows;
  b.Cols = std::vector<std::shared_ptr<Column>>{
      column(std::make_shared<Column_Time64NsData>(t)),   column(std::make_shared<Column_StringData>(pod)),
      column(std::make_shared<Column_Float64Data>(cpu)),  column(std::make_shared<Column_Int64Data>(bytes)),
      column(std::make_shared<Column_BooleanData>(ready)), column(std::make_shared<Column_Uint128Data>(upid)),
      column(std::make_shared<Column_StringData>(svc)),   column(std::make_shared<Column_Int64Data>(count))};
  return {meta, b};
}

// The response carrying `b` encrypted to the encrypter's key.
ovrt::Bytes encryptedResponse(const standin::JWEEncrypter& enc, const RowBatchData& b, size_t* jweBytes) {
  ovrt::Bytes raw = b.Marshal().first;
  auto [jwe, err] = enc.Encrypt(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (err) std::abort();
  *jweBytes = jwe.size();
  auto ed = std::make_shared<QueryData>();
  ed->EncryptedBatch = ovrt::Bytes(jwe.begin(), jwe.end());
  ExecuteScriptResponse er;
  er.Result = std::make_shared<ExecuteScriptResponse_Data>(ed);
  return encode(er);
}

// The batch of `table` with `rows` rows whose pod names are 64 KiB of one letter.
RowBatchData compressibleBatch(int rows) {
  RowBatchData b = table(rows).second;
  auto pod = std::make_shared<StringColumn>();
  pod->Data.emplace(static_cast<size_t>(rows), std::string(size_t{64} << 10, 'x'));
  (*b.Cols)[1] = column(std::make_shared<Column_StringData>(pod));
  return b;
}

struct fixture {
  std::vector<ovrt::Bytes> plain, encrypted, small, compressibleFirst, compressibleLast;
  std::shared_ptr<const ovapi::utils::DecryptionOptions> decOpts;
  standin::JWEEncrypter enc;
  size_t batchBytes = 0, jweBytes = 0;

  fixture() {
    ovproto::RegisterAll();
    auto [meta, b] = table();
    // One stock generation, not the process's key supply: a supply would go on filling in the
    // background and take the cores that decryption is measured on.
    auto [kp, err] = ovapi::utils::GenerateEncryptionOptions();
    if (err) std::abort();
    decOpts = kp.DecOpts;
    if (enc.Init(kp.EncOpts.JwkKey)) std::abort();

    plain.push_back(encode(meta));
    encrypted.push_back(encode(meta));
    for (int i = 0; i < kBatches; i++) {
      b.Eos = i == kBatches - 1;
      auto d = std::make_shared<QueryData>();
      d->Batch = std::make_shared<RowBatchData>(b);
      ExecuteScriptResponse r;
      r.Result = std::make_shared<ExecuteScriptResponse_Data>(d);
      plain.push_back(encode(r));

      batchBytes = static_cast<size_t>(b.Size());
      encrypted.push_back(encryptedResponse(enc, b, &jweBytes));
    }

    size_t compressibleJWE = 0;
    const ovrt::Bytes compressible = encryptedResponse(enc, compressibleBatch(128), &compressibleJWE);
    compressibleFirst = encrypted;
    compressibleFirst.insert(compressibleFirst.begin() + 1, compressible);
    compressibleLast = encrypted;
    compressibleLast.insert(compressibleLast.end() - 1, compressible);

    auto [smallMeta, sb] = table(kSmallRows);
    sb.Eos = true;
    size_t smallJWE = 0;
    small = {encode(smallMeta), encryptedResponse(enc, sb, &smallJWE)};
    auto st = std::make_shared<QueryData>();
    st->ExecutionStats = std::make_shared<QueryExecutionStats>();
    st->ExecutionStats->RecordsProcessed = kSmallRows;
    ExecuteScriptResponse sr;
    sr.Result = std::make_shared<ExecuteScriptResponse_Data>(st);
    small.push_back(encode(sr));
  }
};

const fixture& fx() {
  static const fixture f;
  return f;
}

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double plainRowsPerS = 0;  // of this run
double plainPerBatch = 0;  // s
double decryptPerBatch = 0;  // s
double decryptPerSmallBatch = 0;  // s

// The encrypted batch carried by an encoded response.
ovrt::Bytes jweOf(const ovrt::Bytes& msg) {
  ExecuteScriptResponse r;
  if (r.Unmarshal(msg)) std::abort();
  return *GetEncryptedBatch(GetData(&r).get());
}

// The most decoding the batch `jwe` holds at once and what the decoded batch holds, as the decoder
// counts them; zeros where the library's decryption job counts neither (the benchmark then
// measures times alone, so that it builds against a library of before the count).
template <class Job = ovapi::utils::DecryptJob>
std::pair<size_t, size_t> countedDecoding(std::span<const uint8_t> jwe) {
  if constexpr (requires(Job j) {
                  j.given.room;
                  j.need;
                  j.made.held;
                }) {
    Job job;
    job.given.data = jwe;
    job.given.room = SIZE_MAX;
    if (!job.Decode(fx().decOpts.get()) || job.made.err) std::abort();
    return {job.need, job.made.held};
  } else if constexpr (requires(Job j) {
                         j.room;
                         j.need;
                         j.held;
                       }) {
    Job job;
    job.data = jwe;
    job.room = SIZE_MAX;
    if (!job.Decode(fx().decOpts.get(), nullptr) || job.err) std::abort();
    return {job.need, job.held};
  } else {
    return {0, 0};
  }
}

// Seconds of wall time per DecodeRowBatch of `jwe`.
double decryptTime(benchmark::State& state, const ovrt::Bytes& jwe) {
  const auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    auto [batch, err] = ovapi::utils::DecodeRowBatch(fx().decOpts.get(), jwe);
    if (err) state.SkipWithError(err->Message().c_str());
    benchmark::DoNotOptimize(batch);
    n++;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(n);
}

// What the runs of a stream took, summed over the runs.
struct streamed {
  int64_t runs = 0;
  double wall = 0;    // s
  double cpu = 0;     // s of the process's CPU
  double sys = 0;     // s of the process's CPU in the kernel
  double caller = 0;  // s of the calling thread's CPU
  double faults = 0;  // the process's page faults (minor and major)
  size_t ahead = 0;   // batches decoded ahead
  size_t peak = 0;    // the largest read-ahead peak of a run
};

// The process's kernel CPU seconds and page faults so far.
std::pair<double, double> processKernelUse() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6,
          static_cast<double>(ru.ru_minflt + ru.ru_majflt)};
}

// Streams `msgs` once through ScriptResults into `mux`, decrypting with the fixture's key when
// `withKey`, with `workers` (< 0 leaves the default), and adds the run to `s`.
void streamOnce(benchmark::State& state, const std::vector<ovrt::Bytes>& msgs, ovapi::TableMuxer& mux, bool withKey,
                int workers, streamed& s) {
  auto [ctx, cancel] = ovrt::WithCancel(ovrt::Context());
  ovapi::ScriptResults res(std::make_shared<replayStream>(&msgs), ctx, cancel, &mux, withKey ? fx().decOpts : nullptr);
  if (workers >= 0) res.SetDecryptWorkers(static_cast<size_t>(workers));
  const auto [sys0, faults0] = processKernelUse();
  const double c0 = processCPUSeconds();
  const double t0Caller = threadCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (auto err = res.Stream()) state.SkipWithError(err->Message().c_str());
  s.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.caller += threadCPUSeconds() - t0Caller;
  s.cpu += processCPUSeconds() - c0;
  const auto [sys1, faults1] = processKernelUse();
  s.sys += sys1 - sys0;
  s.faults += faults1 - faults0;
  ovrt::IgnoreError(res.Close());  // Close only stops the stream; Stream reported the run
  s.peak = std::max(s.peak, res.ReadAheadPeak());
  s.ahead += res.BatchesDecodedAhead();
  s.runs++;
}

// Rows per second of wall time; `workers` < 0 leaves the default.
double run(benchmark::State& state, const std::vector<ovrt::Bytes>& msgs, bool withKey, int workers = -1) {
  int64_t rows = 0;
  streamed s;
  for (auto _ : state) {
    oneTableMuxer mux;
    streamOnce(state, msgs, mux, withKey, workers, s);
    rows += mux.handler->rows;
    benchmark::DoNotOptimize(mux.handler->sum);
  }
  const double cores = static_cast<double>(ovapi::utils::UsableCores());
  state.SetItemsProcessed(rows);
  state.counters["batch_bytes"] = double(fx().batchBytes);
  state.counters["jwe_bytes"] = double(fx().jweBytes);
  state.counters["cores"] = cores;
  state.counters["cpu_busy"] = s.cpu / (s.wall * cores);
  state.counters["read_ahead_peak_mib"] = double(s.peak) / double(1 << 20);
  state.counters["wall_ms_per_run"] = s.wall / double(s.runs) * 1e3;
  state.counters["cpu_ms_per_run"] = s.cpu / double(s.runs) * 1e3;
  return static_cast<double>(rows) / s.wall;
}

void BM_ScriptResults_Plain(benchmark::State& state) {
  plainRowsPerS = run(state, fx().plain, false);
  plainPerBatch = kRows / plainRowsPerS;
  state.counters["plain_ms_per_batch"] = plainPerBatch * 1e3;
}

void BM_ScriptResults_DecryptOneBatch(benchmark::State& state) {
  decryptPerBatch = decryptTime(state, jweOf(fx().encrypted[1]));
  state.counters["decrypt_ms_per_batch"] = decryptPerBatch * 1e3;
}

void BM_ScriptResults_SmallDecryptOne(benchmark::State& state) {
  decryptPerSmallBatch = decryptTime(state, jweOf(fx().small[1]));
  state.counters["decrypt_ms_per_batch"] = decryptPerSmallBatch * 1e3;
}

void BM_ScriptResults_SmallEncrypted(benchmark::State& state) {
  const double rate = run(state, fx().small, true);
  state.counters["of_decrypt"] = kSmallRows / rate / decryptPerSmallBatch;
}

void encrypted(benchmark::State& state, int workers, const std::vector<ovrt::Bytes>& msgs = fx().encrypted) {
  const double rate = run(state, msgs, true, workers);
  const double cores = workers == 0 ? 1.0 : static_cast<double>(ovapi::utils::UsableCores());
  const double bound = std::max(plainPerBatch, (decryptPerBatch + plainPerBatch) / cores);
  state.counters["of_plain"] = rate / plainRowsPerS;
  state.counters["bound_of_plain"] = plainPerBatch / bound;
}

void BM_ScriptResults_Encrypted(benchmark::State& state) { encrypted(state, -1); }
void BM_ScriptResults_EncryptedInTurn(benchmark::State& state) { encrypted(state, 0); }
void BM_ScriptResults_EncryptedOneCompressible(benchmark::State& state) {
  encrypted(state, -1, state.range(0) == 0 ? fx().compressibleFirst : fx().compressibleLast);
}

// The metadata of a table "c" of one column of `type`.
ovrt::Bytes oneColumnMeta(DataType type) {
  auto md = std::make_shared<QueryMetadata>();
  md->ID = "c";
  md->Name = "one column";
  md->Relation = std::make_shared<Relation>();
  auto ci = std::make_shared<Relation_ColumnInfo>();
  ci->ColumnName = "v";
  ci->ColumnType = type;
  md->Relation->Columns.emplace(1, ci);
  ExecuteScriptResponse meta;
  meta.Result = std::make_shared<ExecuteScriptResponse_MetaData>(md);
  return encode(meta);
}

RowBatchData oneColumnBatch(std::shared_ptr<isColumn_ColData> data, int64_t rows) {
  RowBatchData b;
  b.TableID = "c";
  b.NumRows = rows;
  b.Cols = std::vector<std::shared_ptr<Column>>{column(std::move(data))};
  return b;
}

void BM_ScriptResults_CompressibleStream(benchmark::State& state) {
  static const std::vector<ovrt::Bytes> msgs = [] {
    std::vector<ovrt::Bytes> m{oneColumnMeta(DataType::STRING)};
    for (int i = 0; i < 40; ++i) {
      auto text = std::make_shared<StringColumn>();
      text->Data.emplace();
      std::string noise(20 << 10, ' ');
      uint32_t x = static_cast<uint32_t>(i) + 1;
      for (char& c : noise) c = static_cast<char>('A' + ((x = x * 1664525u + 1013904223u) >> 24) % 58);
      text->Data->push_back(std::move(noise));
      for (int r = 0; r < 7; ++r) text->Data->emplace_back(size_t{128} << 10, static_cast<char>('a' + (i + r) % 26));
      size_t jwe = 0;
      m.push_back(encryptedResponse(fx().enc,
                                    oneColumnBatch(std::make_shared<Column_StringData>(text), 8), &jwe));
    }
    return m;
  }();
  streamed s;
  for (auto _ : state) {
    oneTableMuxer mux;
    streamOnce(state, msgs, mux, true, static_cast<int>(state.range(0)), s);
  }
  state.counters["decoded_ahead_of_40"] = double(s.ahead) / double(s.runs);
  state.counters["wall_ms_per_run"] = s.wall / double(s.runs) * 1e3;
}

void BM_ScriptResults_HeldAhead(benchmark::State& state) {
  static const auto build = [](bool uint128) {
    RowBatchData b;
    if (uint128) {
      auto c = std::make_shared<UInt128Column>();
      c->Data.emplace();
      for (int i = 0; i < (512 << 10); ++i) c->Data->push_back(std::make_shared<UInt128>());
      b = oneColumnBatch(std::make_shared<Column_Uint128Data>(c), 512 << 10);
    } else {
      auto c = std::make_shared<Int64Column>();
      c->Data.emplace();
      uint32_t x = 1;
      for (int i = 0; i < (1 << 20); ++i) c->Data->push_back((x = x * 1664525u + 1013904223u) >> 8 & 63);
      b = oneColumnBatch(std::make_shared<Column_Int64Data>(c), 1 << 20);
    }
    std::vector<ovrt::Bytes> m{oneColumnMeta(uint128 ? DataType::UINT128 : DataType::INT64)};
    size_t jwe = 0;
    const ovrt::Bytes one = encryptedResponse(fx().enc, b, &jwe);
    for (int i = 0; i < 16; ++i) m.push_back(one);
    // What the decoded batch holds, as its decoder counts it.
    return std::make_pair(m, countedDecoding(jweOf(one)).second);
  };
  static const auto ints = build(false);
  static const auto uint128s = build(true);
  const auto& [msgs, batchHeld] = state.range(0) == 1 ? uint128s : ints;
  double held = 0;
  size_t peak = 0;
  for (auto _ : state) {
    oneTableMuxer<holdingHandler> mux;
    const auto& handler = mux.handler;
    auto [ctx, cancel] = ovrt::WithCancel(ovrt::Context());
    malloc_trim(0);
    const double before = static_cast<double>(ovapi_testing::AllocatedBytes());
    ovapi::ScriptResults res(std::make_shared<replayStream>(&msgs), ctx, cancel, &mux, fx().decOpts);
    res.SetDecryptWorkers(static_cast<size_t>(state.range(1)));
    if (auto err = res.Stream()) state.SkipWithError(err->Message().c_str());
    ovrt::IgnoreError(res.Close());
    held = std::max(held, handler->atFirstRow - before);
    peak = std::max(peak, res.ReadAheadPeak());
  }
  state.counters["held_ahead_mib"] = held / double(1 << 20);
  state.counters["read_ahead_peak_mib"] = double(peak) / double(1 << 20);
  state.counters["batch_mib"] = double(batchHeld) / double(1 << 20);
}

// The most one batch's decoding holds at once, and what the decoded batch holds, as the decoder
// counts them; `response` is an encrypted response as received.
std::pair<size_t, size_t> decodingOf(const ovrt::Bytes& response) {
  ExecuteScriptResponse r;
  if (r.Unmarshal(response)) std::abort();
  const auto* d = dynamic_cast<const ExecuteScriptResponse_Data*>(r.Result.get());
  if (d == nullptr || !d->Data || !d->Data->EncryptedBatch) std::abort();
  return countedDecoding(*d->Data->EncryptedBatch);
}

// The shapes of the larger batches' streams.
enum class shape { doubles, varints9, shortStrings, table8 };

// The metadata and one batch of `rows` rows of `s`; random values, so that they barely compress.
std::pair<ovrt::Bytes, RowBatchData> shapedBatch(shape s, int rows) {
  std::mt19937_64 random(rows);
  switch (s) {
    case shape::doubles: {
      auto c = std::make_shared<Float64Column>();
      c->Data.emplace();
      std::uniform_real_distribution<double> value(-1e6, 1e6);
      for (int i = 0; i < rows; ++i) c->Data->push_back(value(random));
      return {oneColumnMeta(DataType::FLOAT64), oneColumnBatch(std::make_shared<Column_Float64Data>(c), rows)};
    }
    case shape::varints9: {
      // At least 2^56 and below 2^63: nine bytes each as varints.
      auto c = std::make_shared<Int64Column>();
      c->Data.emplace();
      for (int i = 0; i < rows; ++i) c->Data->push_back(static_cast<int64_t>(random() >> 1 | uint64_t{1} << 56));
      return {oneColumnMeta(DataType::INT64), oneColumnBatch(std::make_shared<Column_Int64Data>(c), rows)};
    }
    case shape::shortStrings: {
      // One to eight letters.
      auto c = std::make_shared<StringColumn>();
      c->Data.emplace();
      for (int i = 0; i < rows; ++i) {
        const uint64_t x = random();
        std::string v(1 + x % 8, ' ');
        for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>('a' + (x >> (8 + 5 * k)) % 26);
        c->Data->push_back(std::move(v));
      }
      return {oneColumnMeta(DataType::STRING), oneColumnBatch(std::make_shared<Column_StringData>(c), rows)};
    }
    case shape::table8: {
      auto [meta, b] = table(rows);
      return {encode(meta), std::move(b)};
    }
  }
  std::abort();
}

// The number of batches in a stream of batches of `rows` rows: about a million rows in all.
int batchesOf(int rows) { return std::max(12, (1 << 20) / rows); }

// Batches of 16,384 or 131,072 rows of one shape, encrypted, all received at once; `workers` = 0
// reads in turn, the reference of `of_in_turn`.
void BM_ScriptResults_LargeBatches(benchmark::State& state, shape sh) {
  static std::map<std::pair<shape, int>, std::vector<ovrt::Bytes>> streams;
  static std::map<std::pair<shape, int>, double> inTurnWall;  // ms per run, of this run
  const int rows = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  const auto key = std::make_pair(sh, rows);
  size_t jwe = 0;
  if (!streams.contains(key)) {
    auto [meta, b] = shapedBatch(sh, rows);
    const ovrt::Bytes one = encryptedResponse(fx().enc, b, &jwe);
    std::vector<ovrt::Bytes> m{meta};
    m.insert(m.end(), static_cast<size_t>(batchesOf(rows)), one);
    streams.emplace(key, std::move(m));
  }
  const std::vector<ovrt::Bytes>& msgs = streams.at(key);
  streamed s;
  int64_t handed = 0;
  double allocatedPeak = 0;
  double handingOn = 0;
  for (auto _ : state) {
    oneTableMuxer<holdingHandler> mux(std::make_shared<holdingHandler>(std::chrono::milliseconds(0), 4096, rows));
    const double before = static_cast<double>(ovapi_testing::AllocatedBytes());
    streamOnce(state, msgs, mux, true, workers, s);
    handed += mux.handler->rows;
    handingOn += mux.handler->handingOn;
    allocatedPeak = std::max(allocatedPeak, mux.handler->mostAllocated - before);
  }
  const double wallMs = s.wall / double(s.runs) * 1e3;
  if (workers == 0) inTurnWall[key] = wallMs;
  state.SetItemsProcessed(handed);
  state.counters["batches"] = double(msgs.size() - 1);
  state.counters["encrypted_mib"] = double(msgs[1].size()) / double(1 << 20);
  state.counters["wall_ms_per_run"] = wallMs;
  state.counters["decoded_ahead"] = double(s.ahead) / double(s.runs);
  state.counters["read_ahead_peak_mib"] = double(s.peak) / double(1 << 20);
  state.counters["of_in_turn"] = inTurnWall.contains(key) ? wallMs / inTurnWall[key] : 0;
  state.counters["faults_per_run"] = s.faults / double(s.runs);
  state.counters["allocated_peak_mib"] = allocatedPeak / double(1 << 20);
  state.counters["cpu_ms_per_run"] = s.cpu / double(s.runs) * 1e3;
  state.counters["caller_cpu_ms_per_run"] = s.caller / double(s.runs) * 1e3;
  state.counters["sys_ms_per_run"] = s.sys / double(s.runs) * 1e3;
  const double batches = double(msgs.size() - 1) * double(s.runs);
  state.counters["rows_ms_per_batch"] = handingOn / batches * 1e3;
  state.counters["decode_ms_per_batch"] = s.ahead > 0 ? (s.cpu - s.caller) / double(s.ahead) * 1e3 : 0;
  const auto [need, held] = decodingOf(msgs[1]);
  state.counters["need_mib"] = double(need) / double(1 << 20);
  state.counters["held_mib"] = double(held) / double(1 << 20);
}

// 40 batches of one INT64 column of 2^20 zeros, all received at once; the handler does nothing
// (hold 0) or holds its first row for 300 ms (hold 1); `workers` = 0 reads in turn, the reference
// of `of_in_turn`.
// Wall times per run of workers:0, by C; and the gains of C = 0, by workers.
std::map<int64_t, double> mixedInTurnWall;
std::map<int64_t, double> plainGain;

void BM_ScriptResults_MixedStream(benchmark::State& state) {
  const bool mixed = state.range(0) == 1;
  const int workers = static_cast<int>(state.range(1));
  static const auto build = [](bool withCompressible) {
    auto text = std::make_shared<StringColumn>();
    text->Data.emplace();
    for (int r = 0; r < 8; ++r) text->Data->emplace_back(size_t{128} << 10, static_cast<char>('a' + r));
    size_t jwe = 0;
    const ovrt::Bytes compressible =
        encryptedResponse(fx().enc, oneColumnBatch(std::make_shared<Column_StringData>(text), 8), &jwe);
    std::vector<ovrt::Bytes> m{oneColumnMeta(DataType::STRING)};
    for (int i = 0; i < 48; ++i) {
      // A batch of its own seed each.
      m.push_back(encryptedResponse(fx().enc, shapedBatch(shape::shortStrings, 16384 + i).second, &jwe));
      if (withCompressible && i + 1 < 48) m.push_back(compressible);
    }
    return m;
  };
  static const std::vector<ovrt::Bytes> plainMsgs = build(false);
  static const std::vector<ovrt::Bytes> mixedMsgs = build(true);
  const std::vector<ovrt::Bytes>& msgs = mixed ? mixedMsgs : plainMsgs;
  streamed s;
  for (auto _ : state) {
    oneTableMuxer mux;
    streamOnce(state, msgs, mux, true, workers, s);
  }
  const double wallMs = s.wall / double(s.runs) * 1e3;
  if (workers == 0) mixedInTurnWall[state.range(0)] = wallMs;
  const double gain = mixedInTurnWall.contains(state.range(0)) ? mixedInTurnWall[state.range(0)] / wallMs : 0;
  if (!mixed) plainGain[workers] = gain;
  state.counters["wall_ms_per_run"] = wallMs;
  state.counters["decoded_ahead"] = double(s.ahead) / double(s.runs);
  state.counters["gain"] = gain;
  if (mixed && plainGain.contains(workers) && plainGain[workers] > 0) {
    state.counters["gain_of_plain"] = gain / plainGain[workers];
  }
}

void BM_ScriptResults_ZerosStream(benchmark::State& state) {
  constexpr int kZeroRows = 1 << 20;
  constexpr int kZeroBatches = 40;
  static size_t jwe = 0;
  static const std::vector<ovrt::Bytes> msgs = [] {
    auto c = std::make_shared<Int64Column>();
    c->Data.emplace(static_cast<size_t>(kZeroRows), 0);
    std::vector<ovrt::Bytes> m{oneColumnMeta(DataType::INT64)};
    const ovrt::Bytes one =
        encryptedResponse(fx().enc, oneColumnBatch(std::make_shared<Column_Int64Data>(c), kZeroRows), &jwe);
    m.insert(m.end(), kZeroBatches, one);
    return m;
  }();
  static std::map<int64_t, double> inTurnWall;  // ms per run by hold, of this run
  const int64_t hold = state.range(0);
  const int workers = static_cast<int>(state.range(1));
  streamed s;
  double held = 0;
  for (auto _ : state) {
    oneTableMuxer<holdingHandler> mux(std::make_shared<holdingHandler>(std::chrono::milliseconds(hold * 300)));
    const double before = static_cast<double>(ovapi_testing::AllocatedBytes());
    streamOnce(state, msgs, mux, true, workers, s);
    if (hold != 0) held = std::max(held, mux.handler->atFirstRow - before);
  }
  const double wallMs = s.wall / double(s.runs) * 1e3;
  if (workers == 0) inTurnWall[hold] = wallMs;
  state.counters["jwe_kib"] = double(jwe) / 1024.0;
  state.counters["wall_ms_per_run"] = wallMs;
  state.counters["cpu_ms_per_run"] = s.cpu / double(s.runs) * 1e3;
  state.counters["caller_cpu_ms_per_run"] = s.caller / double(s.runs) * 1e3;
  state.counters["sys_ms_per_run"] = s.sys / double(s.runs) * 1e3;
  state.counters["faults_per_run"] = s.faults / double(s.runs);
  state.counters["decoded_ahead_of_40"] = double(s.ahead) / double(s.runs);
  state.counters["read_ahead_peak_mib"] = double(s.peak) / double(1 << 20);
  state.counters["of_in_turn"] = inTurnWall.contains(hold) ? wallMs / inTurnWall[hold] : 0;
  if (hold != 0) state.counters["held_ahead_mib"] = held / double(1 << 20);
}

BENCHMARK(BM_ScriptResults_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptResults_DecryptOneBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptResults_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptResults_EncryptedInTurn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptResults_EncryptedOneCompressible)
    ->ArgName("last")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScriptResults_SmallDecryptOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptResults_SmallEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptResults_CompressibleStream)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScriptResults_HeldAhead)
    ->ArgNames({"uint128", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_CAPTURE(BM_ScriptResults_LargeBatches, double, shape::doubles)
    ->ArgNames({"rows", "workers"})
    ->ArgsProduct({{16384, 131072}, {0, 1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScriptResults_LargeBatches, int64_9byte, shape::varints9)
    ->ArgNames({"rows", "workers"})
    ->ArgsProduct({{16384, 131072}, {0, 1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScriptResults_LargeBatches, short_strings, shape::shortStrings)
    ->ArgNames({"rows", "workers"})
    ->ArgsProduct({{16384, 131072}, {0, 1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScriptResults_LargeBatches, table8, shape::table8)
    ->ArgNames({"rows", "workers"})
    ->ArgsProduct({{16384, 131072}, {0, 1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScriptResults_MixedStream)
    ->ArgNames({"compressible", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScriptResults_ZerosStream)
    ->ArgNames({"hold", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
