// Benchmarks of the whole road as a user meets it: the stand-in cloud streams row batches (plain
// or encrypted), the packaged plugin, started as the host starts it, turns them into frames and
// Arrow files, and the host receives them. Every latency is also given as a ratio against one
// stock RSA-4096 key generation measured first, in the same run (the cost every script query
// used to pay); rows per second of a large result are given plain and encrypted.
//
//   BM_E2E/0_keygen_reference         stock key generation in this process (median, p95)
//   BM_E2E/1_client_connect_list      the client library alone, in this process: a new client
//                                     (connection and TLS handshake) and one cluster listing
//   BM_E2E/1_get_clusters             latency of a get-clusters query (the cloud at 127.0.0.1)
//   BM_E2E/1_get_clusters_localhost   the same with the cloud named "localhost"
//   BM_E2E/2_small_plain_full         a small script query whose batches come plain, key pairs ready
//   BM_E2E/3_small_encrypted_full     the same with an encrypted batch
//                                     (target: over_keygen <= 1/40 = 0.025)
//   BM_E2E/4_small_encrypted_empty    the same right after ten concurrent queries emptied the
//                                     plugin's key supply
//   BM_E2E/5_large_plain              128 batches x 1024 rows, 8 columns, widened: rows/s from the
//   BM_E2E/6_large_encrypted          query's start to the last Arrow byte at the host (target
//                                     plain >= 1.5 M rows/s; encrypted_over_plain)
//
// "full" waits before each round of five queries long enough for the plugin's supply to refill;
// the large results wait before each query until the plugin is idle. Of the large results, the
// first two warm the plugin up (first_ms is the first one the plugin ever served) and five are
// measured; plugin_cpu_ms is the CPU time the plugin spent on one (its key generators, which
// refill the supply meanwhile, left out) and plugin_faults its minor page faults.
// The machine's load shows in the header of the output: read the figures with it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <dirent.h>
#include <unistd.h>
#include <vector>
#include <string>

#include "ovapi/client.h"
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
tc::ScriptRun BulkTable(const std::string& match, bool encrypt) {
  tc::ScriptRun run;
  run.match = match;
  run.encrypt = encrypt;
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

tc::ScriptRun SmallTable(const std::string& match, bool encrypt) {
  tc::ScriptRun run;
  run.match = match;
  run.encrypt = encrypt;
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
    // Longer names first: a script runs the first entry whose match it contains.
    s.scripts = {BulkTable("bulk-plain", false), BulkTable("bulk-encrypted", true),
                 SmallTable("small-plain", false), SmallTable("small-encrypted", true)};
    s.clusters = {tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY)};
    cloud = std::make_unique<tc::StandInCloud>(std::move(s));
    if (cloud->Start(tc::TrustedTestCert())) std::abort();
    // E2E_BENCH_PLUGIN names another build of the plugin to measure on the same road.
    const char* plugin = std::getenv("E2E_BENCH_PLUGIN");
    auto [h, err] = testing_host::HostHarness::Start(plugin != nullptr && *plugin != '\0' ? plugin : BENCH_PLUGIN_EXE);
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

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

double keygenMedian = 0;  // s, of one stock generation in this run
double largePlainRate = 0;

// One query; false on any error.
bool Query(const std::string& model) {
  auto reply = road().host->QueryData(road().settings, {testing_host::MakeQuery("A", model)});
  return reply.Status.ok() && reply.Response.responses().count("A") != 0 &&
         reply.Response.responses().at("A").error().empty() && reply.Response.responses().at("A").frames_size() > 0;
}
std::string Script(const std::string& script) {
  return R"({"queryType":"run-script","queryBody":{"OvlScript":")" + script + R"(","clusterID":"c"}})";
}
const std::string kClusters = R"({"queryType":"get-clusters"})";

// One query with the cloud named by host name instead of address.
bool QueryByName(const std::string& model) {
  testing_host::StringMap settings = road().settings;
  settings["cloudAddr"] = "localhost:" + road().cloud->Address().substr(road().cloud->Address().rfind(':') + 1);
  auto reply = road().host->QueryData(settings, {testing_host::MakeQuery("A", model)});
  return reply.Status.ok() && reply.Response.responses().count("A") != 0 &&
         reply.Response.responses().at("A").error().empty() && reply.Response.responses().at("A").frames_size() > 0;
}

// Times `n` queries; before each round of `round` queries, waits `pause`.
std::vector<double> Time(benchmark::State& state, const std::string& model, int n, int round,
                         Clock::duration pause) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    if (round > 0 && i % round == 0) std::this_thread::sleep_for(pause);
    const auto t0 = Clock::now();
    if (!Query(model)) state.SkipWithError("query failed");
    t.push_back(Seconds(Clock::now() - t0));
  }
  return t;
}

// CPU seconds the plugin has used so far (all its threads).
double PluginCpuSeconds() {
  std::ifstream stat("/proc/" + std::to_string(road().host->Pid()) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks), from field 3 on: utime is field 14.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the plugin's threads other than its key generators, which refill the key supply
// in the background after every script query; and the plugin's minor page faults so far.
struct PluginUse {
  double workCpu = 0;
  double minorFaults = 0;
};
PluginUse PluginUseNow() {
  PluginUse use;
  double keygen = 0;
  const std::string base = "/proc/" + std::to_string(road().host->Pid()) + "/task";
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(base + "/" + e->d_name + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t open = all.find('('), close = all.rfind(')');
      if (open == std::string::npos || close == std::string::npos || all.compare(open + 1, close - open - 1, "ov-keygen") != 0) continue;
      std::istringstream rest(all.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14) keygen += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
      }
    }
    closedir(d);
  }
  use.workCpu = PluginCpuSeconds() - keygen;
  std::ifstream stat("/proc/" + std::to_string(road().host->Pid()) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && rest >> field; ++i) {
  }
  use.minorFaults = std::stod(field);  // field 10: minflt
  return use;
}

// Waits until the plugin is idle (its key supply full, nothing else running): under 5 % of a core
// over half a second, or two minutes at most. Throughput is measured on an idle plugin, not
// against its own refilling.
void WaitPluginIdle() {
  const auto until = Clock::now() + std::chrono::minutes(2);
  double before = PluginCpuSeconds();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = PluginCpuSeconds();
    if (now - before < 0.025) return;
    before = now;
  }
}

// Long enough for the plugin's supply to make five pairs again.
Clock::duration Refill() { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(4 * keygenMedian)); }

void Report(benchmark::State& state, const std::vector<double>& t) {
  const double median = Quantile(t, 0.5);
  state.SetIterationTime(median);
  state.counters["median_ms"] = median * 1e3;
  state.counters["p95_ms"] = Quantile(t, 0.95) * 1e3;
  state.counters["over_keygen"] = median / keygenMedian;
}

void KeygenReference(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> t;
    for (int i = 0; i < 8; ++i) {
      const auto t0 = Clock::now();
      auto [opts, err] = ovapi::utils::GenerateEncryptionOptions();
      t.push_back(Seconds(Clock::now() - t0));
      if (err) state.SkipWithError("key generation failed");
    }
    keygenMedian = Quantile(t, 0.5);
    Report(state, t);
  }
}

void GetClusters(benchmark::State& state) {
  road();
  std::this_thread::sleep_for(Refill() * 2);  // the plugin fills its supply at start
  for (auto _ : state) Report(state, Time(state, kClusters, 20, 0, {}));
}

void GetClustersByName(benchmark::State& state) {
  road();
  for (auto _ : state) {
    std::vector<double> t;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      if (!QueryByName(kClusters)) state.SkipWithError("query failed");
      t.push_back(Seconds(Clock::now() - t0));
    }
    Report(state, t);
  }
}

// The client library alone, in this process: a new client (its own connection, TLS handshake
// included) and one cluster listing, as every get-clusters query makes them.
void ClientConnect(benchmark::State& state) {
  road();
  const ovrt::Context ctx;
  for (auto _ : state) {
    std::vector<double> t;
    for (int i = 0; i < 40; ++i) {
      const auto t0 = Clock::now();
      auto [client, err] = ovapi::NewClient(ctx, {ovapi::WithAPIKey("bench"), ovapi::WithCloudAddr(road().cloud->Address())});
      if (err) state.SkipWithError("client failed");
      auto [clusters, listErr] = client->ListTamriks(ctx);
      if (listErr || clusters.empty()) state.SkipWithError("listing failed");
      t.push_back(Seconds(Clock::now() - t0));
    }
    Report(state, t);
  }
}

void SmallFull(benchmark::State& state, const std::string& script) {
  road();
  for (auto _ : state) Report(state, Time(state, Script(script), 20, 5, Refill()));
}

void SmallEncryptedEmpty(benchmark::State& state) {
  road();
  for (auto _ : state) {
    std::vector<double> t;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::future<bool>> drain;
      for (int i = 0; i < 10; ++i) {
        drain.push_back(std::async(std::launch::async, [] { return Query(Script("small-encrypted")); }));
      }
      for (auto& d : drain) d.get();
      const auto t0 = Clock::now();
      if (!Query(Script("small-encrypted"))) state.SkipWithError("query failed");
      t.push_back(Seconds(Clock::now() - t0));
    }
    Report(state, t);
  }
}

void Large(benchmark::State& state, const std::string& script, bool encrypted) {
  road();
  constexpr int kWarmUp = 2;  // the first large results also grow the plugin's heap
  for (auto _ : state) {
    std::vector<double> t, cpu, faults;
    for (int i = 0; i < kWarmUp + 5; ++i) {
      WaitPluginIdle();
      const PluginUse before = PluginUseNow();
      std::vector<double> one = Time(state, Script(script), 1, 0, {});
      const PluginUse after = PluginUseNow();
      if (i == 0) state.counters["first_ms"] = one[0] * 1e3;
      if (i < kWarmUp) continue;
      t.push_back(one[0]);
      cpu.push_back(after.workCpu - before.workCpu);
      faults.push_back(after.minorFaults - before.minorFaults);
    }
    const double median = Quantile(t, 0.5);
    const double rate = static_cast<double>(kBatches) * kBatchRows / median;
    state.SetIterationTime(median);
    state.counters["rows_per_s"] = rate;
    state.counters["median_ms"] = median * 1e3;
    state.counters["plugin_cpu_ms"] = Quantile(cpu, 0.5) * 1e3;
    state.counters["plugin_faults"] = Quantile(faults, 0.5);
    if (!encrypted) largePlainRate = rate;
    if (encrypted && largePlainRate > 0) state.counters["encrypted_over_plain"] = rate / largePlainRate;
  }
}

}  // namespace

BENCHMARK(KeygenReference)->Name("BM_E2E/0_keygen_reference")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ClientConnect)->Name("BM_E2E/1_client_connect_list")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GetClusters)->Name("BM_E2E/1_get_clusters")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GetClustersByName)->Name("BM_E2E/1_get_clusters_localhost")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SmallFull, plain, std::string("small-plain"))->Name("BM_E2E/2_small_plain_full")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SmallFull, encrypted, std::string("small-encrypted"))->Name("BM_E2E/3_small_encrypted_full")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SmallEncryptedEmpty)->Name("BM_E2E/4_small_encrypted_empty")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Large, plain, std::string("bulk-plain"), false)->Name("BM_E2E/5_large_plain")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Large, encrypted, std::string("bulk-encrypted"), true)->Name("BM_E2E/6_large_encrypted")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
