// Benchmarks of the whole road: the stand-in cloud streams (encrypted) row batches, the packaged
// plugin, started as the host starts it, turns them into frames and Arrow files, and the host
// receives them. Reports rows per second, the latency of one small script query, and the cost of
// the key pair that every script query makes, so that the latency can be split.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ovapi/utils/encryption.h"
#include "testing/cloud/server.h"
#include "testing/cloud/tls.h"
#include "testing/host/harness.h"

namespace {

namespace tc = ::standin;
namespace stockpb = ::ov::api::tamrikpb;

constexpr int kBatchRows = 1024;
constexpr int kBatches = 128;

// One table of eight mixed columns, streamed as kBatches batches of kBatchRows rows.
tc::ScriptRun BulkTable() {
  tc::ScriptRun run;
  run.match = "bulk";
  run.steps.push_back(tc::Meta("bulk", "bulk", {{"time_", stockpb::TIME64NS},
                                                {"pod", stockpb::STRING},
                                                {"service", stockpb::STRING},
                                                {"bytes", stockpb::INT64},
                                                {"latency", stockpb::FLOAT64},
                                                {"ok", stockpb::BOOLEAN},
                                                {"upid", stockpb::UINT128},
                                                {"requests", stockpb::INT64}}));
  int64_t row = 0;
  for (int b = 0; b < kBatches; ++b) {
    tc::Step batch = tc::Batch("bulk", kBatchRows, b == kBatches - 1);
    auto* times = tc::AddCol(batch)->mutable_time64ns_data();
    auto* pods = tc::AddCol(batch)->mutable_string_data();
    auto* services = tc::AddCol(batch)->mutable_string_data();
    auto* bytes = tc::AddCol(batch)->mutable_int64_data();
    auto* latency = tc::AddCol(batch)->mutable_float64_data();
    auto* ok = tc::AddCol(batch)->mutable_boolean_data();
    auto* upid = tc::AddCol(batch)->mutable_uint128_data();
    auto* requests = tc::AddCol(batch)->mutable_int64_data();
    for (int i = 0; i < kBatchRows; ++i, ++row) {
      const int pod = static_cast<int>(row % 8);
      times->add_data(1765700000000000000 + (row / 8) * 1000000000);
      pods->add_data("shop/web-" + std::to_string(pod));
      services->add_data("shop/web");
      bytes->add_data(row * 37 % 100000);
      latency->add_data(static_cast<double>(row % 1000) / 7.0);
      ok->add_data(true);
      auto* u = upid->add_data();
      u->set_high(7);
      u->set_low(static_cast<uint64_t>(pod));
      requests->add_data(row % 13);
    }
    run.steps.push_back(std::move(batch));
  }
  return run;
}

tc::ScriptRun SmallTable() {
  tc::ScriptRun run;
  run.match = "small";
  run.steps.push_back(tc::Meta("small", "small", {{"pod", stockpb::STRING}, {"n", stockpb::INT64}}));
  tc::Step batch = tc::Batch("small", 3, true);
  tc::AddStrings(batch, {"a", "b", "c"});
  tc::AddInt64s(batch, {1, 2, 3});
  run.steps.push_back(std::move(batch));
  return run;
}

struct Road {
  Road() {
    tc::Scenario s;
    s.scripts = {BulkTable(), SmallTable()};
    cloud = std::make_unique<tc::StandInCloud>(std::move(s));
    if (cloud->Start(tc::TrustedTestCert())) std::abort();
    auto [h, err] = testing_host::HostHarness::Start(BENCH_PLUGIN_EXE);
    if (err) std::abort();
    host = std::move(h);
    settings = {{"apiKey", "bench"}, {"cloudAddr", cloud->Address()}};
  }
  std::unique_ptr<tc::StandInCloud> cloud;
  std::unique_ptr<testing_host::HostHarness> host;
  testing_host::StringMap settings;
};

Road& road() {
  static Road r;
  return r;
}

// Runs one script query; fails the benchmark on any error.
bool Query(benchmark::State& state, const std::string& script) {
  const std::string model =
      R"({"queryType":"run-script","queryBody":{"OvlScript":")" + script + R"(","clusterID":"c"}})";
  auto reply = road().host->QueryData(road().settings, {testing_host::MakeQuery("A", model)});
  if (!reply.Status.ok() || !reply.Response.responses().at("A").error().empty()) {
    state.SkipWithError("query failed");
    return false;
  }
  int64_t bytes = 0;
  for (const auto& f : reply.Response.responses().at("A").frames()) bytes += static_cast<int64_t>(f.size());
  state.counters["arrow_bytes"] = static_cast<double>(bytes);
  return true;
}

void BM_RowsToArrowAtTheHost(benchmark::State& state) {
  road();
  for (auto _ : state) {
    if (!Query(state, "bulk")) return;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kBatches) * kBatchRows,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RowsToArrowAtTheHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SmallScriptQuery(benchmark::State& state) {
  road();
  for (auto _ : state) {
    if (!Query(state, "small")) return;
  }
}
BENCHMARK(BM_SmallScriptQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The key pair each script query makes (the first part of the small query's latency).
void BM_KeyPairGeneration(benchmark::State& state) {
  for (auto _ : state) {
    auto [opts, err] = ovapi::utils::CreateEncryptionOptions();
    if (err) state.SkipWithError("key generation failed");
    benchmark::DoNotOptimize(opts);
  }
}
BENCHMARK(BM_KeyPairGeneration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
