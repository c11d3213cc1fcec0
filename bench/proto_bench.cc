// Size, Marshal and Unmarshal of a 1024-row RowBatchData with eight columns of mixed types, alone
// and inside an ExecuteScriptResponse: our generated code against stock protobuf C++ generated
// from the same schema, on the same bytes. Prints the ratio ours / stock of each pair at the end.
// The batch's decode is measured under a room too (RowBatch_Unmarshal_InRoom).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "runtime/room.h"
#include "src/api/proto/tamrikpb/tamrikapi.pb.h"

namespace {

constexpr int kRows = 1024;

// Builds the batch from a fixed seed (42), so every run encodes the same bytes. The eight columns
// are added in the order of the add calls below, and that order is their order on the wire.
std::shared_ptr<tamrikpb::RowBatchData> MakeBatch() {
  std::mt19937_64 rng(42);
  auto b = std::make_shared<tamrikpb::RowBatchData>();
  b->TableID = "http_events";
  b->NumRows = kRows;
  b->Eos = true;
  // Wraps one column's data in a Column and appends it. Cols is created on the first call only, so
  // an unused batch keeps Cols empty rather than present with zero entries.
  auto add = [&](std::shared_ptr<tamrikpb::isColumn_ColData> data) {
    auto c = std::make_shared<tamrikpb::Column>();
    c->ColData = std::move(data);
    if (!b->Cols) b->Cols.emplace();
    b->Cols->push_back(c);
  };
  auto time = std::make_shared<tamrikpb::Time64NSColumn>();
  auto ints = std::make_shared<tamrikpb::Int64Column>();
  auto counts = std::make_shared<tamrikpb::Int64Column>();
  auto pods = std::make_shared<tamrikpb::StringColumn>();
  auto paths = std::make_shared<tamrikpb::StringColumn>();
  auto lat = std::make_shared<tamrikpb::Float64Column>();
  auto ok = std::make_shared<tamrikpb::BooleanColumn>();
  auto ids = std::make_shared<tamrikpb::UInt128Column>();
  time->Data.emplace();
  ints->Data.emplace();
  counts->Data.emplace();
  pods->Data.emplace();
  paths->Data.emplace();
  lat->Data.emplace();
  ok->Data.emplace();
  ids->Data.emplace();
  for (int i = 0; i < kRows; i++) {
    // The times rise by 1000003 ns per row. The largest offset, 1023 * 1000003 = 1023003069, still
    // fits in int before it is widened by the addition.
    time->Data->push_back(1700000000000000000 + i * 1000003);
    ints->Data->push_back(static_cast<int64_t>(rng() % 100000));
    counts->Data->push_back(static_cast<int64_t>(rng() % 8));
    pods->Data->push_back("default/frontend-" + std::to_string(rng() % 16));
    paths->Data->push_back("/api/v1/items/" + std::to_string(rng() % 100000) + "?page=" + std::to_string(i));
    // std::ldexp(x, -10) divides by 1024, so a draw of 1024 becomes 1.0 and every value stays
    // below 1000000 / 1024, about 976.6.
    lat->Data->push_back(std::ldexp(static_cast<double>(rng() % 1000000), -10));
    ok->Data->push_back(rng() % 2);
    // Each row gets its own UInt128 object, so the decode builds 1024 submessages for this column.
    // High and Low take two successive draws.
    auto u = std::make_shared<tamrikpb::UInt128>();
    u->High = rng();
    u->Low = rng();
    ids->Data->push_back(u);
  }
  add(std::make_shared<tamrikpb::Column_Time64NsData>(time));
  add(std::make_shared<tamrikpb::Column_StringData>(pods));
  add(std::make_shared<tamrikpb::Column_StringData>(paths));
  add(std::make_shared<tamrikpb::Column_Int64Data>(ints));
  add(std::make_shared<tamrikpb::Column_Int64Data>(counts));
  add(std::make_shared<tamrikpb::Column_Float64Data>(lat));
  add(std::make_shared<tamrikpb::Column_BooleanData>(ok));
  add(std::make_shared<tamrikpb::Column_Uint128Data>(ids));
  return b;
}

struct Fixture {
  tamrikpb::RowBatchData batch;
  tamrikpb::ExecuteScriptResponse response;
  ovrt::Bytes batch_bytes, response_bytes;
  ov::api::tamrikpb::RowBatchData stock_batch;
  ov::api::tamrikpb::ExecuteScriptResponse stock_response;

  // batch is a copy of *b, while response shares b through QueryData. Both are marshalled by our
  // code, and the stock messages are parsed from those very bytes, so each pair of benchmarks
  // works on identical input.
  Fixture() {
    auto b = MakeBatch();
    batch = *b;
    auto data = std::make_shared<tamrikpb::QueryData>();
    data->Batch = b;
    response.QueryID = "4f9c8d1e-query";
    response.Result = std::make_shared<tamrikpb::ExecuteScriptResponse_Data>(data);
    batch_bytes = batch.Marshal().first;
    response_bytes = response.Marshal().first;
    stock_batch.ParseFromArray(batch_bytes.data(), static_cast<int>(batch_bytes.size()));
    stock_response.ParseFromArray(response_bytes.data(), static_cast<int>(response_bytes.size()));
  }
};

// The Fixture is built on the first call and never destroyed. When the program runs through main,
// the reporter's context header calls F() before any benchmark, so the build stays outside every
// timed loop.
const Fixture& F() {
  static const Fixture* f = new Fixture;
  return *f;
}

template <class M>
void OursSize(benchmark::State& s, const M& m) {
  for (auto _ : s) benchmark::DoNotOptimize(m.Size());
}
template <class M>
void StockSize(benchmark::State& s, const M& m) {
  for (auto _ : s) benchmark::DoNotOptimize(m.ByteSizeLong());
}
template <class M>
void OursMarshal(benchmark::State& s, const M& m) {
  for (auto _ : s) {
    auto r = m.Marshal();
    benchmark::DoNotOptimize(r.first.data());
  }
  // Throughput counts m.Size() bytes for each iteration, the same figure as the encoding's length.
  s.SetBytesProcessed(s.iterations() * m.Size());
}
template <class M>
void StockMarshal(benchmark::State& s, const M& m) {
  for (auto _ : s) {
    // A fresh string each iteration puts the output allocation in the timing, as Marshal's fresh
    // buffer does on our side.
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(m.ByteSizeLong()));
}
template <class M>
void OursUnmarshal(benchmark::State& s, const ovrt::Bytes& b) {
  for (auto _ : s) {
    // The message is built and destroyed inside the loop, so both its allocation and its teardown
    // are timed on each side.
    M m;
    ovrt::Error err = m.Unmarshal(b);
    benchmark::DoNotOptimize(err);
  }
  s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(b.size()));
}
template <class M>
void StockUnmarshal(benchmark::State& s, const ovrt::Bytes& b) {
  for (auto _ : s) {
    M m;
    bool ok = m.ParseFromArray(b.data(), static_cast<int>(b.size()));
    benchmark::DoNotOptimize(ok);
  }
  s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(b.size()));
}

// The same decode under a room without limit (runtime/room.h), where every allocation is asked
// of it first: what counting costs. It has no stock pair.
template <class M>
void OursUnmarshalInRoom(benchmark::State& s, const ovrt::Bytes& b) {
  for (auto _ : s) {
    // m is declared after scope, so it is destroyed first, while the scope still stands.
    ovrt::Room room;
    ovrt::Room::Scope scope(room);
    M m;
    ovrt::Error err = m.Unmarshal(b);
    benchmark::DoNotOptimize(err);
  }
  s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(b.size()));
}

// The names differ only in a final _Ours or _Stock. RatioReporter pairs them by that suffix, so a
// renamed benchmark silently loses its ratio.
void BM_RowBatch_Size_Ours(benchmark::State& s) { OursSize(s, F().batch); }
void BM_RowBatch_Size_Stock(benchmark::State& s) { StockSize(s, F().stock_batch); }
void BM_RowBatch_Marshal_Ours(benchmark::State& s) { OursMarshal(s, F().batch); }
void BM_RowBatch_Marshal_Stock(benchmark::State& s) { StockMarshal(s, F().stock_batch); }
void BM_RowBatch_Unmarshal_Ours(benchmark::State& s) { OursUnmarshal<tamrikpb::RowBatchData>(s, F().batch_bytes); }
void BM_RowBatch_Unmarshal_Stock(benchmark::State& s) {
  StockUnmarshal<ov::api::tamrikpb::RowBatchData>(s, F().batch_bytes);
}
// The name has no _Ours suffix, so this benchmark gets no ratio line.
void BM_RowBatch_Unmarshal_InRoom(benchmark::State& s) {
  OursUnmarshalInRoom<tamrikpb::RowBatchData>(s, F().batch_bytes);
}
void BM_Response_Size_Ours(benchmark::State& s) { OursSize(s, F().response); }
void BM_Response_Size_Stock(benchmark::State& s) { StockSize(s, F().stock_response); }
void BM_Response_Marshal_Ours(benchmark::State& s) { OursMarshal(s, F().response); }
void BM_Response_Marshal_Stock(benchmark::State& s) { StockMarshal(s, F().stock_response); }
void BM_Response_Unmarshal_Ours(benchmark::State& s) {
  OursUnmarshal<tamrikpb::ExecuteScriptResponse>(s, F().response_bytes);
}
void BM_Response_Unmarshal_Stock(benchmark::State& s) {
  StockUnmarshal<ov::api::tamrikpb::ExecuteScriptResponse>(s, F().response_bytes);
}

BENCHMARK(BM_RowBatch_Size_Ours);
BENCHMARK(BM_RowBatch_Size_Stock);
BENCHMARK(BM_RowBatch_Marshal_Ours);
BENCHMARK(BM_RowBatch_Marshal_Stock);
BENCHMARK(BM_RowBatch_Unmarshal_Ours);
BENCHMARK(BM_RowBatch_Unmarshal_Stock);
BENCHMARK(BM_RowBatch_Unmarshal_InRoom);
BENCHMARK(BM_Response_Size_Ours);
BENCHMARK(BM_Response_Size_Stock);
BENCHMARK(BM_Response_Marshal_Ours);
BENCHMARK(BM_Response_Marshal_Stock);
BENCHMARK(BM_Response_Unmarshal_Ours);
BENCHMARK(BM_Response_Unmarshal_Stock);

// Console output plus the ratio ours / stock of every pair (below 1: ours is faster).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The encodings' sizes head a run's output; a listing of the benchmarks shows only their names.
  bool ReportContext(const Context& context) override {
    std::printf("RowBatchData: %zu bytes; ExecuteScriptResponse: %zu bytes\n", F().batch_bytes.size(),
                F().response_bytes.size());
    return ConsoleReporter::ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    // Times are keyed by benchmark name, and a later run with the same name overwrites the earlier
    // one. All these benchmarks use the default time unit, so the quotient of two times has no
    // unit.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio ours/stock (below 1.00: ours faster)\n");
    for (const auto& [name, t] : times_) {
      // For example, "BM_RowBatch_Size_Ours" finds "_Ours" at 16. at + 5 skips the five characters
      // of "_Ours" to form "BM_RowBatch_Size_Stock", and substr(3, 13) prints "RowBatch_Size". A
      // time of 80 against 100 prints 0.80.
      size_t at = name.rfind("_Ours");
      if (at == std::string::npos) continue;
      std::string stock = name.substr(0, at) + "_Stock" + name.substr(at + 5);
      auto it = times_.find(stock);
      // A pair is skipped when its stock time is zero, which avoids dividing by zero. The map is
      // ordered, so the lines come out sorted by name.
      if (it != times_.end() && it->second > 0) std::printf("  %-32s %.2f\n", name.substr(3, at - 3).c_str(), t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// main is written out instead of BENCHMARK_MAIN so that the runs go through RatioReporter. It
// returns 0 whatever the runs report.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
