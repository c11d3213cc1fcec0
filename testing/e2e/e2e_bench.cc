// Benchmarks of the whole road as a user meets it: the stand-in cloud streams row batches (plain
// or encrypted), the packaged plugin, started as the host starts it, turns them into frames and
// Arrow files, and the host receives them. Every latency is also given as a ratio against one
// stock RSA-4096 key generation measured first, in the same run (what a script query would cost if
// it made its key pair on its own path instead of taking one from the plugin's supply); rows per
// second of a large result are given plain and encrypted.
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
//   BM_E2E/0_rsa_unwrap_reference     one RSA-4096 OAEP unwrap in this process: median CPU time (the
//                                     small-panel cases measure their own reference alongside)
//   BM_E2E/7_wide_alone               1,310,720 rows (16 series of 5 numbers) widened to 81,920 x 81
//                                     fields, 53 MB of Arrow, on a fresh plugin: rows/s (target
//                                     >= 1.5 M), the plugin's resident size at its baseline, peak,
//                                     10 s and 30 s after, each over the baseline as a ratio to the
//                                     answer's Arrow bytes (targets: peak <= 3, after30s <= 2)
//   BM_E2E/7_wide_alone_half          the same for 655,360 rows widened to 40,960 x 81, 25 MB
//   BM_E2E/8_wide_burst8              eight such answers at once on a fresh plugin: peak over the
//                                     Arrow bytes in flight (target <= 3), 10 s / 30 s after as a
//                                     ratio to one answer's bytes (target after30s <= 2)
//   BM_E2E/9_ten_small_{plain,encrypted}  ten small panels at once, eight times, each time on an
//                                     idle plugin (key supply full, generators asleep): p50 and max
//                                     latency, the plugin's CPU per query (key generators left out)
//                                     by kind of thread, over one RSA unwrap's CPU time measured in
//                                     blocks between the refreshes (targets: cpu_over_rsa <= 1.0
//                                     plain, <= 2.5 encrypted)
//   BM_E2E/9_ten_small_{plain,encrypted}_after_idle_minute  the same refresh as a dashboard
//                                     refreshed every minute sees it: after one refresh that warms
//                                     the plugin up, three, each 65 s after the previous one ended
//                                     (longer than the allocator keeps freed memory and than a call
//                                     worker keeps its allocator cache while it waits for the next
//                                     call); plugin_faults is the plugin's minor page faults per query
//   BM_E2E/9_five_small_encrypted_beside_generators  five encrypted panels at once while the key
//                                     generators refill the supply beside them, every panel still
//                                     finding a pair ready, against five on a full supply with the
//                                     generators asleep, in turn: busy_over_asleep of the p50
//                                     latencies (target <= 1.5)
//   BM_E2E/10_shutdown_beside_busy_cores/{as_root,unprivileged}  Shutdown to exit of a fresh
//                                     plugin whose key generators run, on a quiet machine and with
//                                     busy loops at normal priority (one per usable core, or
//                                     E2E_BUSY_LOOPS), in turn: medians, slowest, busy over quiet,
//                                     and the slowest busy exit over the host's grace of 2 s
//                                     (target < 1: the exit waits for no key generation). The
//                                     plugin runs as this (root) user, or as the host runs it:
//                                     as user nobody, without CAP_SYS_NICE and with RLIMIT_NICE 0
//                                     (the unprivileged case needs this process to be root, unless
//                                     it is itself unprivileged; as_root needs root). Each plugin's
//                                     privilege is read from /proc as it runs: as_root must be able to
//                                     raise a thread's priority back (CAP_SYS_NICE, or an RLIMIT_NICE
//                                     that allows its own nice value), unprivileged must not; a
//                                     plugin that is not is refused, and so is the benchmark
//   BM_E2E/10_sigterm_storm_beside_busy_cores/{as_root,unprivileged}  the same plugins ended by a
//                                     storm of SIGTERM (one every 20 ms from the first), beside the
//                                     busy loops: from the first SIGTERM to the end of the process.
//                                     In both, a round counts only a plugin still running as Shutdown
//                                     or the first SIGTERM goes that then ends as asked (Shutdown: by
//                                     itself, status 0; the storm: by SIGTERM or status 0); any other
//                                     end fails the benchmark with what happened
//
// The 7 and 8 cases wait 30 s each, the after_idle_minute ones over three minutes each; select
// cases with --benchmark_filter (e.g. 'BM_E2E/[0-6]').
//
// "full" waits before each round of five queries until the plugin is idle (its supply refilled,
// also after its start); the large results wait before each query until the plugin is idle. Of the large results, the
// first two warm the plugin up (first_ms is the first one the plugin ever served) and five are
// measured; plugin_cpu_ms is the CPU time the plugin spent on one (its key generators, which
// refill the supply meanwhile, left out) and plugin_faults its minor page faults.
// The machine's load shows in the header of the output: read the figures with it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ovapi/client.h"
#include "ovapi/utils/encryption.h"
#include "ovapi/utils/key_supply.h"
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

// E2E_BENCH_PLUGIN names another build of the plugin to measure on the same road.
std::string PluginPath() {
  const char* plugin = std::getenv("E2E_BENCH_PLUGIN");
  return plugin != nullptr && *plugin != '\0' ? plugin : BENCH_PLUGIN_EXE;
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
    auto [h, err] = testing_host::HostHarness::Start(PluginPath());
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
double PluginCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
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
PluginUse PluginUseNow(pid_t pid) {
  PluginUse use;
  double keygen = 0;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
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
  use.workCpu = PluginCpuSeconds(pid) - keygen;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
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
void WaitPluginIdle(pid_t pid) {
  const auto until = Clock::now() + std::chrono::minutes(2);
  double before = PluginCpuSeconds(pid);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = PluginCpuSeconds(pid);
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
  for (auto _ : state) {
    // Each round on an idle plugin: its key supply full, also right after it started.
    std::vector<double> t;
    for (int round = 0; round < 4; ++round) {
      WaitPluginIdle(road().host->Pid());
      std::vector<double> five = Time(state, Script(script), 5, 0, {});
      t.insert(t.end(), five.begin(), five.end());
    }
    Report(state, t);
  }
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
      WaitPluginIdle(road().host->Pid());
      const PluginUse before = PluginUseNow(road().host->Pid());
      std::vector<double> one = Time(state, Script(script), 1, 0, {});
      const PluginUse after = PluginUseNow(road().host->Pid());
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

// --- Memory: the plugin's resident size around large answers ---

// The wide tables: a time, two text factors of four values each (16 series) and five numbers, in
// 1024-row batches. The large one is 1,310,720 rows, widened 81,920 rows of 81 fields, 53 MB of
// Arrow; the half one 655,360 rows, widened 40,960 x 81, 25 MB.
struct WideShape {
  const char* script;
  int batches;
  int64_t Rows() const { return int64_t{batches} * kBatchRows; }
};
constexpr WideShape kWide{"wide-series", 1280};
constexpr WideShape kWideHalf{"wide-half", 640};

tc::ScriptRun WideTable(const WideShape& shape) {
  tc::ScriptRun run;
  run.match = shape.script;
  run.encrypt = false;
  run.steps.push_back(tc::Meta("series", "series", {{"time_", stockpb::TIME64NS},
                                                    {"region", stockpb::STRING},
                                                    {"tier", stockpb::STRING},
                                                    {"requests", stockpb::INT64},
                                                    {"errors", stockpb::INT64},
                                                    {"bytes", stockpb::INT64},
                                                    {"latency", stockpb::FLOAT64},
                                                    {"load", stockpb::FLOAT64}}));
  const std::string regions[] = {"eu-west", "eu-north", "us-east", "ap-south"};
  const std::string tiers[] = {"web", "api", "db", "cache"};
  int64_t row = 0;
  for (int b = 0; b < shape.batches; ++b) {
    tc::Step batch = tc::Batch("series", kBatchRows, b == shape.batches - 1);
    auto* times = tc::AddCol(batch)->mutable_time64ns_data();
    auto* region = tc::AddCol(batch)->mutable_string_data();
    auto* tier = tc::AddCol(batch)->mutable_string_data();
    auto* requests = tc::AddCol(batch)->mutable_int64_data();
    auto* errors = tc::AddCol(batch)->mutable_int64_data();
    auto* bytes = tc::AddCol(batch)->mutable_int64_data();
    auto* latency = tc::AddCol(batch)->mutable_float64_data();
    auto* load = tc::AddCol(batch)->mutable_float64_data();
    for (int i = 0; i < kBatchRows; ++i, ++row) {
      const int series = static_cast<int>(row % 16);  // every timestamp has one row of each series
      times->add_data(1765700000000000000 + (row / 16) * 1000000000);
      region->add_data(regions[series % 4]);
      tier->add_data(tiers[series / 4]);
      requests->add_data(row % 977);
      errors->add_data(row % 7);
      bytes->add_data(row * 37 % 100000);
      latency->add_data(static_cast<double>(row % 1000) / 7.0);
      load->add_data(static_cast<double>(row % 100) / 100.0);
    }
    run.steps.push_back(std::move(batch));
  }
  return run;
}

// A cloud serving the wide tables, made once; each memory case starts a plugin of its own on it,
// so that its baseline is a fresh plugin's whatever ran before.
tc::StandInCloud& WideCloud() {
  static std::unique_ptr<tc::StandInCloud> cloud = [] {
    tc::Scenario s;
    s.scripts = {WideTable(kWide), WideTable(kWideHalf), SmallTable("small-plain", false)};
    s.clusters = {tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY)};
    auto c = std::make_unique<tc::StandInCloud>(std::move(s));
    if (c->Start(tc::TrustedTestCert())) std::abort();
    return c;
  }();
  return *cloud;
}

struct Plugin {
  std::unique_ptr<testing_host::HostHarness> host;
  testing_host::StringMap settings;
  pid_t Pid() const { return host->Pid(); }

  // Arrow bytes of the answer's frames, or -1 when the query failed (a burst of large answers on
  // a busy machine may take minutes: the call may too).
  int64_t Query(const std::string& model) const {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = testing_host::MakePluginContext(settings);
    *req.add_queries() = testing_host::MakeQuery("A", model);
    auto reply = host->QueryData(req, std::chrono::minutes(10));
    if (!reply.Status.ok() || reply.Response.responses().count("A") == 0) {
      std::fprintf(stderr, "query failed: %s\n", reply.Status.error_message().c_str());
      return -1;
    }
    const auto& answer = reply.Response.responses().at("A");
    if (!answer.error().empty() || answer.frames_size() == 0) {
      std::fprintf(stderr, "query failed: %s\n", answer.error().c_str());
      return -1;
    }
    int64_t bytes = 0;
    for (const auto& frame : answer.frames()) bytes += static_cast<int64_t>(frame.size());
    return bytes;
  }
};

// A fresh plugin on the wide cloud, idle after one small query (its connection made, its key
// supply full): its resident size then is the baseline.
Plugin FreshPlugin() {
  auto [h, err] = testing_host::HostHarness::Start(PluginPath());
  if (err) std::abort();
  Plugin p{std::move(h), {{"apiKey", "bench"}, {"cloudAddr", WideCloud().Address()}}};
  if (p.Query(Script("small-plain")) < 0) std::abort();
  WaitPluginIdle(p.Pid());
  return p;
}

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"), or -1.
int64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The peak resident size of a process from construction to Peak(): the kernel's high-water mark,
// reset first; where the reset is not allowed, the resident size sampled every 2 ms.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid) {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5" << std::flush;
    if (reset.good()) return;
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        sampled_ = std::max(sampled_.load(), StatusBytes(pid_, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakWatch() { Stop(); }
  int64_t Peak() {
    if (!sampler_.joinable()) return StatusBytes(pid_, "VmHWM");
    Stop();
    return std::max(sampled_.load(), StatusBytes(pid_, "VmRSS"));
  }

 private:
  void Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sampled_{0};
  std::thread sampler_;
};

constexpr double kMB = 1e6;

// A resident size, and its excess over the baseline as a ratio to `arrow` bytes, as the counters
// <name>_mb and <name>_over_arrow.
void ResidentCounters(benchmark::State& state, const std::string& name, int64_t rss, int64_t baseline, double arrow) {
  state.counters[name + "_mb"] = static_cast<double>(rss) / kMB;
  state.counters[name + "_over_arrow"] = static_cast<double>(rss - baseline) / arrow;
}

// The resident size 10 s and 30 s after `end`.
void SettleCounters(benchmark::State& state, pid_t pid, Clock::time_point end, int64_t baseline, double arrow) {
  std::this_thread::sleep_until(end + std::chrono::seconds(10));
  ResidentCounters(state, "after10s", StatusBytes(pid, "VmRSS"), baseline, arrow);
  std::this_thread::sleep_until(end + std::chrono::seconds(30));
  ResidentCounters(state, "after30s", StatusBytes(pid, "VmRSS"), baseline, arrow);
}

// One wide answer on a fresh plugin: its rate, the plugin's peak over its baseline, and what it
// still holds 10 s and 30 s later (ratios to the answer's Arrow bytes). Then two more answers, on
// an idle plugin, for the median rate and the plugin's CPU and page faults per answer.
void WideAlone(benchmark::State& state, const WideShape& shape) {
  WideCloud();
  for (auto _ : state) {
    Plugin p = FreshPlugin();
    const int64_t baseline = StatusBytes(p.Pid(), "VmRSS");
    std::vector<double> t, cpu, faults;
    int64_t arrow = 0;
    for (int i = 0; i < 3; ++i) {
      if (i == 2) WaitPluginIdle(p.Pid());
      PeakWatch peak(p.Pid());
      const PluginUse before = PluginUseNow(p.Pid());
      const auto t0 = Clock::now();
      arrow = p.Query(Script(shape.script));
      const auto end = Clock::now();
      const PluginUse after = PluginUseNow(p.Pid());
      if (arrow <= 0) state.SkipWithError("query failed");
      t.push_back(Seconds(end - t0));
      cpu.push_back(after.workCpu - before.workCpu);
      faults.push_back(after.minorFaults - before.minorFaults);
      if (i > 0) continue;
      state.counters["baseline_mb"] = static_cast<double>(baseline) / kMB;
      state.counters["arrow_mb"] = static_cast<double>(arrow) / kMB;
      ResidentCounters(state, "peak", peak.Peak(), baseline, static_cast<double>(arrow));
      SettleCounters(state, p.Pid(), end, baseline, static_cast<double>(arrow));
    }
    const double median = Quantile(t, 0.5);
    state.SetIterationTime(median);
    state.counters["first_rows_per_s"] = static_cast<double>(shape.Rows()) / t[0];
    state.counters["rows_per_s"] = static_cast<double>(shape.Rows()) / median;
    state.counters["plugin_cpu_ms"] = Quantile(cpu, 0.5) * 1e3;
    state.counters["plugin_faults"] = Quantile(faults, 0.5);
    p.host->Shutdown();
  }
}

// `n` wide answers at once on a fresh plugin: the peak over the baseline as a ratio to the Arrow
// bytes in flight, and what the plugin still holds 10 s and 30 s after the last answer (ratio to
// one answer's bytes).
void WideBurst(benchmark::State& state, int n) {
  WideCloud();
  for (auto _ : state) {
    Plugin p = FreshPlugin();
    const int64_t baseline = StatusBytes(p.Pid(), "VmRSS");
    PeakWatch peak(p.Pid());
    const auto t0 = Clock::now();
    std::vector<std::future<int64_t>> calls;
    for (int i = 0; i < n; ++i) {
      calls.push_back(std::async(std::launch::async, [&p] { return p.Query(Script(kWide.script)); }));
    }
    int64_t arrow = 0;
    for (auto& c : calls) {
      const int64_t bytes = c.get();
      if (bytes <= 0) state.SkipWithError("query failed");
      arrow = std::max(arrow, bytes);
    }
    const auto end = Clock::now();
    state.SetIterationTime(Seconds(end - t0));
    state.counters["rows_per_s"] = static_cast<double>(n * kWide.Rows()) / Seconds(end - t0);
    state.counters["baseline_mb"] = static_cast<double>(baseline) / kMB;
    state.counters["arrow_mb"] = static_cast<double>(arrow) / kMB;
    const int64_t top = peak.Peak();
    state.counters["peak_mb"] = static_cast<double>(top) / kMB;
    state.counters["peak_over_inflight"] = static_cast<double>(top - baseline) / static_cast<double>(n * arrow);
    SettleCounters(state, p.Pid(), end, baseline, static_cast<double>(arrow));
    p.host->Shutdown();
  }
}

// --- Small panels: a few at once, against one RSA private-key operation ---

// One RSA-4096 OAEP (SHA-256) unwrap of a 32-byte content key, as the plugin makes one per
// encrypted answer: the reference of the small-panel cases. It is measured in this thread's CPU
// time, the measure of the plugin's CPU it is set against (a wall-clock figure also counts the time
// the thread waits for a core on a loaded machine), and in blocks interleaved with each case's
// refreshes, whose median is that case's reference: the machine's speed drifts by a quarter over
// minutes (clock frequency, the neighbours' use of shared caches), and a reference taken in the
// same minutes as the figure it divides drifts with it.
class RsaUnwrap {
 public:
  static RsaUnwrap& Get() {
    static RsaUnwrap r;
    return r;
  }
  // `n` unwraps, each on a context of its own as each answer makes its own: CPU and wall seconds.
  void Sample(int n, std::vector<double>* cpu, std::vector<double>* wall = nullptr) {
    std::vector<unsigned char> out(512);
    for (int i = 0; i < n; ++i) {
      EVP_PKEY_CTX* dec = ctxFor(true);
      size_t len = out.size();
      const double c0 = ThreadCpuSeconds();
      const auto t0 = Clock::now();
      if (EVP_PKEY_decrypt(dec, out.data(), &len, wrapped_.data(), wrapped_.size()) <= 0) std::abort();
      if (wall != nullptr) wall->push_back(Seconds(Clock::now() - t0));
      cpu->push_back(ThreadCpuSeconds() - c0);
      EVP_PKEY_CTX_free(dec);
    }
  }

 private:
  RsaUnwrap() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096})) {
    if (key_ == nullptr) std::abort();
    const std::vector<unsigned char> contentKey(32, 0x5a);
    wrapped_.resize(512);
    size_t len = wrapped_.size();
    EVP_PKEY_CTX* enc = ctxFor(false);
    if (EVP_PKEY_encrypt(enc, wrapped_.data(), &len, contentKey.data(), contentKey.size()) <= 0) std::abort();
    EVP_PKEY_CTX_free(enc);
    wrapped_.resize(len);
  }
  static double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  EVP_PKEY_CTX* ctxFor(bool decrypt) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    if (ctx == nullptr || (decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
      std::abort();
    }
    return ctx;
  }
  EVP_PKEY* key_;  // kept for the run
  std::vector<unsigned char> wrapped_;
};

constexpr int kRsaBlock = 20;  // unwraps measured before each refresh of a small-panel case

void RsaUnwrapReference(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> cpu, wall;
    RsaUnwrap::Get().Sample(10 * kRsaBlock, &cpu, &wall);
    const double median = Quantile(cpu, 0.5);
    state.SetIterationTime(median);
    state.counters["cpu_median_ms"] = median * 1e3;
    state.counters["cpu_p10_ms"] = Quantile(cpu, 0.1) * 1e3;
    state.counters["cpu_p90_ms"] = Quantile(cpu, 0.9) * 1e3;
    state.counters["wall_median_ms"] = Quantile(wall, 0.5) * 1e3;
  }
}

// The plugin's CPU seconds so far: all of it, as the process itself counts it (its rusage, in
// microseconds, threads that have ended included), and its threads' run time by kind of thread.
// The key generators' share is left out of a query's cost: they refill the supply on CPU time
// that nothing else wants.
struct PluginCpu {
  double total = 0;
  double keygen = 0, calls = 0, decrypt = 0;
  int keygenRunning = 0;  // key generators runnable or running at the time

  PluginCpu operator-(const PluginCpu& o) const {
    return {total - o.total, keygen - o.keygen, calls - o.calls, decrypt - o.decrypt, keygenRunning};
  }
  double Work() const { return total - keygen; }
  double Other() const { return Work() - calls - decrypt; }  // gRPC's threads, the allocator's, ...
};

double ProcessCpuMetric() {
  auto reply = road().host->CollectMetrics();
  const std::string& text = reply.Response.metrics().prometheus();
  const std::string name = "\nprocess_cpu_seconds_total ";
  const size_t at = text.find(name);
  if (!reply.Status.ok() || at == std::string::npos) std::abort();
  return std::stod(text.substr(at + name.size()));
}

PluginCpu PluginCpuNow(pid_t pid) {
  PluginCpu cpu;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = opendir(base.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream statFile(base + e->d_name + "/stat"), schedFile(base + e->d_name + "/schedstat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    double ns = 0;
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (!(schedFile >> ns) || open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    if (comm == "ov-keygen") {
      cpu.keygen += ns * 1e-9;
      cpu.keygenRunning += stat.compare(close + 2, 1, "R") == 0;
    } else if (comm.rfind("ov-call", 0) == 0) {
      cpu.calls += ns * 1e-9;
    } else if (comm.rfind("ov-decrypt", 0) == 0) {
      cpu.decrypt += ns * 1e-9;
    }
  }
  if (d != nullptr) closedir(d);
  cpu.total = ProcessCpuMetric();
  return cpu;
}

// With E2E_BENCH_PERF_CTL naming the control FIFO of a `perf record --control fifo:CTL[,ACK] -D -1`
// attached to the plugin (and E2E_BENCH_PERF_ACK its acknowledgement FIFO), the profile holds the
// measured refreshes of the small-panel cases only, not the key supply's refills between them.
void PerfControl(const char* command) {
  const char* ctl = std::getenv("E2E_BENCH_PERF_CTL");
  if (ctl == nullptr || *ctl == '\0') return;
  if (std::FILE* f = std::fopen(ctl, "w")) {
    std::fprintf(f, "%s\n", command);
    std::fclose(f);
  }
  const char* ack = std::getenv("E2E_BENCH_PERF_ACK");
  if (ack == nullptr || *ack == '\0') return;
  if (std::FILE* f = std::fopen(ack, "r")) {
    char line[16];
    (void)std::fgets(line, sizeof line, f);
    std::fclose(f);
  }
}

// `n` panels of `script` refreshed at once: each call's latency (negative when it failed) into `t`.
void Refresh(const std::string& script, int n, std::vector<double>* t) {
  std::vector<std::future<double>> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back(std::async(std::launch::async, [&script] {
      const auto t0 = Clock::now();
      return Query(Script(script)) ? Seconds(Clock::now() - t0) : -1.0;
    }));
  }
  for (auto& c : calls) t->push_back(c.get());
}

// Whether any of the calls `Refresh` timed failed.
bool AnyFailed(const std::vector<double>& latencies) {
  return std::any_of(latencies.begin(), latencies.end(), [](double x) { return x < 0; });
}

// The figures of a small-panel case: latencies and the plugin's CPU per query, both also over the
// case's RSA reference.
struct PanelFigures {
  std::vector<double> latency, rsa;
  PluginCpu cpu;  // summed over the measured refreshes
  double faults = 0;  // the plugin's minor page faults, summed over the measured refreshes
  int queries = 0;

  void Measure(pid_t pid, const std::string& script, int n) {
    RsaUnwrap::Get().Sample(kRsaBlock, &rsa);
    const PluginCpu before = PluginCpuNow(pid);
    const double faultsBefore = PluginUseNow(pid).minorFaults;
    PerfControl("enable");
    Refresh(script, n, &latency);
    PerfControl("disable");
    const PluginCpu used = PluginCpuNow(pid) - before;
    faults += PluginUseNow(pid).minorFaults - faultsBefore;
    cpu = {cpu.total + used.total, cpu.keygen + used.keygen, cpu.calls + used.calls,
           cpu.decrypt + used.decrypt, cpu.keygenRunning + before.keygenRunning};
    queries += n;
  }
  bool Failed() const { return AnyFailed(latency); }
  double P50() const { return Quantile(latency, 0.5); }

  void Report(benchmark::State& state, const std::string& prefix) const {
    const double ref = Quantile(rsa, 0.5), q = queries;
    state.counters[prefix + "p50_ms"] = P50() * 1e3;
    state.counters[prefix + "max_ms"] = *std::max_element(latency.begin(), latency.end()) * 1e3;
    state.counters[prefix + "p50_over_rsa"] = P50() / ref;
    state.counters[prefix + "cpu_per_query_ms"] = cpu.Work() / q * 1e3;
    state.counters[prefix + "cpu_over_rsa"] = cpu.Work() / q / ref;
    state.counters[prefix + "cpu_calls_ms"] = cpu.calls / q * 1e3;
    state.counters[prefix + "cpu_decrypt_ms"] = cpu.decrypt / q * 1e3;
    state.counters[prefix + "cpu_other_ms"] = cpu.Other() / q * 1e3;
    state.counters[prefix + "rsa_cpu_ms"] = ref * 1e3;
    state.counters[prefix + "plugin_faults"] = faults / q;
  }
};

// Waits until the plugin is idle and its key generators asleep: none of them runnable in five
// looks 100 ms apart (on a loaded machine, lowered generators may use little CPU while they still
// refill), two minutes at most.
void WaitGeneratorsAsleep(pid_t pid) {
  WaitPluginIdle(pid);
  const auto until = Clock::now() + std::chrono::minutes(2);
  for (int quiet = 0; quiet < 5 && Clock::now() < until;) {
    quiet = PluginCpuNow(pid).keygenRunning == 0 ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Ten panels refreshed at once, eight times, each time with the plugin idle (its key supply full,
// its generators asleep). Each call's latency (p50, max), the plugin's CPU per query (its key
// generators left out) by kind of thread, both over one RSA unwrap measured alongside.
void TenPanels(benchmark::State& state, const std::string& script) {
  road();
  const pid_t pid = road().host->Pid();
  for (auto _ : state) {
    PanelFigures f;
    for (int round = 0; round < 8; ++round) {
      WaitGeneratorsAsleep(pid);
      f.Measure(pid, script, 10);
    }
    if (f.Failed()) state.SkipWithError("query failed");
    state.SetIterationTime(f.P50());
    f.Report(state, "");
  }
}

// The same refreshes a minute apart: one that warms the plugin up, then three measured, each
// 65 s after the previous one ended and on an idle plugin.
void TenPanelsAfterIdleMinute(benchmark::State& state, const std::string& script) {
  road();
  const pid_t pid = road().host->Pid();
  for (auto _ : state) {
    std::vector<double> warmUp;
    WaitGeneratorsAsleep(pid);
    Refresh(script, 10, &warmUp);
    PanelFigures f;
    for (int round = 0; round < 3; ++round) {
      std::this_thread::sleep_for(std::chrono::seconds(65));
      WaitGeneratorsAsleep(pid);
      f.Measure(pid, script, 10);
    }
    if (AnyFailed(warmUp) || f.Failed()) state.SkipWithError("query failed");
    state.SetIterationTime(f.P50());
    f.Report(state, "");
  }
}

// Whether the plugin's key generators use CPU: at least 20 ms of it within 100 ms, waiting up to
// `limit` for that.
bool WaitGeneratorsBusy(pid_t pid, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const double before = PluginCpuNow(pid).keygen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (PluginCpuNow(pid).keygen - before >= 0.020) return true;
  }
  return false;
}

// Five encrypted panels at once with the key generators busy refilling the supply beside them,
// against the same five on a full supply with the generators asleep, in turn. Each round, on an
// idle plugin (supply of ten full): five panels, measured asleep; they leave five pairs, and the
// generators start refilling the other five once the refill delay has passed; as soon as they use
// CPU, five more panels, measured busy, each of which still finds a pair ready. busy_over_asleep
// is the ratio of the two p50 latencies (the generators must not slow a refresh down);
// *_generators_running the mean count of generator threads running as a refresh began.
void PanelsBesideGenerators(benchmark::State& state) {
  road();
  const pid_t pid = road().host->Pid();
  for (auto _ : state) {
    PanelFigures asleep, busy;
    bool generatorsRan = true;
    for (int round = 0; round < 8; ++round) {
      WaitGeneratorsAsleep(pid);
      asleep.Measure(pid, "small-encrypted", 5);
      generatorsRan &= WaitGeneratorsBusy(pid, std::chrono::seconds(5));
      busy.Measure(pid, "small-encrypted", 5);
    }
    if (asleep.Failed() || busy.Failed()) state.SkipWithError("query failed");
    if (!generatorsRan) state.SkipWithError("the key generators did not start");
    state.SetIterationTime(busy.P50());
    asleep.Report(state, "asleep_");
    busy.Report(state, "busy_");
    state.counters["busy_over_asleep"] = busy.P50() / asleep.P50();
    state.counters["asleep_generators_running"] = asleep.cpu.keygenRunning / 8.0;
    state.counters["busy_generators_running"] = busy.cpu.keygenRunning / 8.0;
    state.counters["busy_keygen_cpu_ms"] = busy.cpu.keygen / 8 * 1e3;  // per busy refresh
  }
}

// The busy loops beside a plugin's exit: E2E_BUSY_LOOPS, or one per core this process may use.
size_t BusyLoops() {
  const char* set = std::getenv("E2E_BUSY_LOOPS");
  const long n = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
  return n > 0 ? static_cast<size_t>(n) : ovapi::utils::UsableCores();
}

// Busy loops at normal priority (BusyLoops of them), until destroyed.
class BusyCores {
 public:
  BusyCores() {
    for (size_t i = 0; i < BusyLoops(); ++i) {
      loops_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

constexpr double kHostGrace = 2.0;  // from Shutdown to the kill, in seconds

// Who the plugin runs as: this process's user, which must be root (a root plugin may raise its
// threads' priority back at its end), or as the host runs it, unprivileged: user nobody, without
// CAP_SYS_NICE and with RLIMIT_NICE 0, where it may not.
enum class RunAs { kRoot, kUnprivileged };

const char* RunAsName(RunAs as) { return as == RunAs::kRoot ? "as_root" : "unprivileged"; }

std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// What a running process may do about its threads' priority, read from /proc as it runs: whether
// it may raise a thread's priority back to its own nice value (CAP_SYS_NICE in its effective set,
// or a soft RLIMIT_NICE of at least 20 - nice, as Linux and the key supply both count it).
struct NicePrivilege {
  std::string capEff;      // hexadecimal, as /proc shows it
  std::string rlimitNice;  // the soft limit: a number or "unlimited"
  int nice = 0;
  bool capSysNice = false;
  bool rlimitRaises = false;

  bool MayRaise() const { return capSysNice || rlimitRaises; }
  std::string Text() const {
    return "CapEff " + capEff + (capSysNice ? " (CAP_SYS_NICE)" : " (no CAP_SYS_NICE)") + ", RLIMIT_NICE " +
           rlimitNice + " at nice " + std::to_string(nice) +
           (rlimitRaises ? " (allows raising a thread back)" : " (allows no raise back)");
  }
};

ovrt::Result<NicePrivilege> ReadNicePrivilege(pid_t pid) {
  NicePrivilege p;
  const std::string status = ReadProcFile(pid, "status"), limits = ReadProcFile(pid, "limits"),
                    stat = ReadProcFile(pid, "stat");
  const size_t cap = status.find("\nCapEff:"), lim = limits.find("\nMax nice priority"), close = stat.rfind(')');
  if (cap == std::string::npos || lim == std::string::npos || close == std::string::npos) {
    return {{}, ovrt::Errorf("could not read /proc/%d/{status,limits,stat}", static_cast<int>(pid))};
  }
  std::istringstream(status.substr(cap + 8)) >> p.capEff;
  std::istringstream(limits.substr(lim + 18)) >> p.rlimitNice;
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 19; ++field) fields >> skip;  // state .. priority
  fields >> p.nice;
  constexpr uint64_t kCapSysNice = uint64_t{1} << 23;
  char* end = nullptr;
  const uint64_t caps = std::strtoull(p.capEff.c_str(), &end, 16);
  if (p.capEff.empty() || *end != '\0' || p.rlimitNice.empty() || !fields) {
    return {{}, ovrt::Errorf("could not read the privilege of process %d from /proc", static_cast<int>(pid))};
  }
  p.capSysNice = (caps & kCapSysNice) != 0;
  p.rlimitRaises = p.rlimitNice == "unlimited" || std::strtoll(p.rlimitNice.c_str(), nullptr, 10) >= 20 - p.nice;
  return {p, nullptr};
}

// Whether process `pid` (a child of this process) has not ended yet: neither waiting to be reaped
// nor reaped. Reaps nothing. Asked right before a signal or a call, it leaves only the few
// microseconds until they go for an end of the plugin's own to pass unseen.
bool StillRunning(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// How a plugin that is not running ended, as the harness saw it.
std::string EndText(testing_host::HostHarness& h) {
  const auto exit = h.WaitExit(std::chrono::seconds(10));
  return exit ? testing_host::ExitText(*exit) : "ended, but not yet reaped";
}

// Refuses a plugin process that does not have the privilege `as` claims: as_root must be able to
// raise its threads' priority back, unprivileged must not. Checks that `pid` is the plugin itself
// (not a launcher that has not executed it).
ovrt::Error CheckPrivilege(pid_t pid, RunAs as) {
  char exe[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
  const std::string runs = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "unknown";
  std::unique_ptr<char, decltype(&std::free)> plugin(realpath(PluginPath().c_str(), nullptr), &std::free);
  if (plugin == nullptr || runs != plugin.get()) {
    return ovrt::Errorf("%s: process %d runs %s, not the plugin %s", RunAsName(as), static_cast<int>(pid),
                        runs.c_str(), PluginPath().c_str());
  }
  auto [p, err] = ReadNicePrivilege(pid);
  if (err) return ovrt::Wrapf(err, "%s: %s", RunAsName(as), err->Message().c_str());
  if (as == RunAs::kRoot && !p.MayRaise()) {
    return ovrt::Errorf("as_root: the plugin may not raise a thread's priority back (%s); run this benchmark as "
                        "root with CAP_SYS_NICE, not under setpriv or a lowered RLIMIT_NICE",
                        p.Text().c_str());
  }
  if (as == RunAs::kUnprivileged && p.MayRaise()) {
    return ovrt::Errorf("unprivileged: the plugin may raise a thread's priority back (%s); it must run as the "
                        "host runs it, without CAP_SYS_NICE and with RLIMIT_NICE 0",
                        p.Text().c_str());
  }
  return nullptr;
}

// A fresh plugin run as `as`, with the privilege `as` claims, whose key generators have started
// filling its supply; the error says why there is none.
ovrt::Result<std::unique_ptr<testing_host::HostHarness>> StartGenerating(RunAs as) {
  testing_host::StartOptions opts;
  std::string path = PluginPath();
  if (as == RunAs::kRoot && geteuid() != 0) return {nullptr, ovrt::New("the plugin runs as root only when this process does")};
  if (as == RunAs::kUnprivileged && geteuid() == 0) {
    opts.Args = {"--nice=0:0", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "--inh-caps=-all", "--bounding-set=-all", path};
    path = "/usr/bin/prlimit";
  }
  auto [h, err] = testing_host::HostHarness::Start(path, opts);
  if (err) return {nullptr, ovrt::Wrapf(err, "the plugin did not start: %s", err->Message().c_str())};
  if (ovrt::Error refused = CheckPrivilege(h->Pid(), as)) {
    // Stopped as the host stops it: whatever process serves the socket ends, not only the one
    // started (a launcher that did not execute the plugin, which a kill would leave running).
    static_cast<void>(h->Shutdown());
    return {nullptr, refused};
  }
  if (!WaitGeneratorsBusy(h->Pid(), std::chrono::seconds(10))) return {nullptr, ovrt::New("the key generators did not start")};
  return {std::move(h), nullptr};
}

// Shutdown to exit, as the host sees it, of a plugin whose key generators are filling its supply
// (a plugin stopped soon after its start, or while it refills): on a quiet machine, and with busy
// loops at normal priority beside it (in this process, started once the generators run), in
// turn, five rounds each on a fresh plugin. Figures: the median and the slowest of each, the busy
// median over the quiet one, and the busiest exit over the host's grace of 2 s (a plugin not gone
// by then is killed).
void ShutdownBesideBusyCores(benchmark::State& state, RunAs as) {
  state.SetLabel(std::string(RunAsName(as)) + ", " + std::to_string(BusyLoops()) + " busy loops");
  for (auto _ : state) {
    std::vector<double> quiet, busy;
    for (int round = 0; round < 5; ++round) {
      for (const bool loaded : {false, true}) {
        auto [h, err] = StartGenerating(as);
        if (err) return state.SkipWithError(err->Message().c_str());
        std::optional<BusyCores> cores;
        if (loaded) {
          cores.emplace();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the busy loops take the cores
        }
        // Only a plugin running as Shutdown goes is timed: one that ended before would read as a fast exit.
        const std::string which = "round " + std::to_string(round + 1) + (loaded ? " beside the busy loops" : " quiet");
        if (!StillRunning(h->Pid())) {
          cores.reset();
          return state.SkipWithError((which + ": the plugin had ended before Shutdown (" + EndText(*h) + ")").c_str());
        }
        const auto t0 = Clock::now();
        const auto result = h->Shutdown(std::chrono::seconds(60));
        const double took = Seconds(Clock::now() - t0);
        cores.reset();
        if (!result.Graceful) {
          return state.SkipWithError((which + ": the plugin did not exit within 60 s of Shutdown and was killed (" +
                                      testing_host::ExitText(result.Exit) + ")").c_str());
        }
        if (!result.Exit.Exited || result.Exit.ExitCode != 0) {
          return state.SkipWithError((which + ": the plugin did not exit with status 0 after Shutdown (" +
                                      testing_host::ExitText(result.Exit) + ")").c_str());
        }
        (loaded ? busy : quiet).push_back(took);
      }
    }
    state.SetIterationTime(Quantile(busy, 0.5));
    state.counters["quiet_median_ms"] = Quantile(quiet, 0.5) * 1e3;
    state.counters["quiet_max_ms"] = *std::max_element(quiet.begin(), quiet.end()) * 1e3;
    state.counters["busy_median_ms"] = Quantile(busy, 0.5) * 1e3;
    state.counters["busy_max_ms"] = *std::max_element(busy.begin(), busy.end()) * 1e3;
    state.counters["busy_over_quiet"] = Quantile(busy, 0.5) / Quantile(quiet, 0.5);
    state.counters["busy_max_over_grace"] = *std::max_element(busy.begin(), busy.end()) / kHostGrace;
  }
}

// A plugin ended by a storm of SIGTERM while its key generators fill its supply, beside busy loops
// at normal priority, five rounds on a fresh plugin: the first SIGTERM starts its stop, and each
// further one (every 20 ms) ends it at once. Figures: from the first SIGTERM to the end of the
// process, the median and the slowest, and the slowest over the host's grace of 2 s.
void SigtermStormBesideBusyCores(benchmark::State& state, RunAs as) {
  state.SetLabel(std::string(RunAsName(as)) + ", " + std::to_string(BusyLoops()) + " busy loops");
  for (auto _ : state) {
    std::vector<double> took;
    for (int round = 0; round < 5; ++round) {
      auto [h, err] = StartGenerating(as);
      if (err) return state.SkipWithError(err->Message().c_str());
      std::optional<BusyCores> cores;
      cores.emplace();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the busy loops take the cores
      const std::string which = "round " + std::to_string(round + 1);
      // Only a plugin running as the first SIGTERM goes is timed: one that ended before (a crash, an
      // exit of its own) would read as a fast end.
      if (!StillRunning(h->Pid())) {
        cores.reset();
        return state.SkipWithError(
            (which + ": the plugin had ended before the first SIGTERM (" + EndText(*h) + ")").c_str());
      }
      const auto t0 = Clock::now();
      std::optional<testing_host::ExitStatus> exit;
      while (!exit && Clock::now() - t0 < std::chrono::seconds(60)) {
        h->Kill(SIGTERM);
        exit = h->WaitExit(std::chrono::milliseconds(20));
      }
      const double seconds = Seconds(Clock::now() - t0);
      cores.reset();
      if (!exit) return state.SkipWithError((which + ": the plugin did not end within 60 s of SIGTERM").c_str());
      // Ended by the signal, or by its clean stop with status 0; anything else is a fault, not a figure.
      if (exit->Exited ? exit->ExitCode != 0 : exit->Signal != SIGTERM) {
        return state.SkipWithError((which + ": the plugin ended by neither SIGTERM nor exit 0 (" +
                                    testing_host::ExitText(*exit) + ")").c_str());
      }
      took.push_back(seconds);
    }
    state.SetIterationTime(Quantile(took, 0.5));
    state.counters["median_ms"] = Quantile(took, 0.5) * 1e3;
    state.counters["max_ms"] = *std::max_element(took.begin(), took.end()) * 1e3;
    state.counters["max_over_grace"] = *std::max_element(took.begin(), took.end()) / kHostGrace;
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

BENCHMARK(RsaUnwrapReference)->Name("BM_E2E/0_rsa_unwrap_reference")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WideAlone, large, kWide)->Name("BM_E2E/7_wide_alone")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WideAlone, half, kWideHalf)->Name("BM_E2E/7_wide_alone_half")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WideBurst, 8, 8)->Name("BM_E2E/8_wide_burst8")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TenPanels, plain, std::string("small-plain"))->Name("BM_E2E/9_ten_small_plain")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TenPanels, encrypted, std::string("small-encrypted"))->Name("BM_E2E/9_ten_small_encrypted")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TenPanelsAfterIdleMinute, plain, std::string("small-plain"))->Name("BM_E2E/9_ten_small_plain_after_idle_minute")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TenPanelsAfterIdleMinute, encrypted, std::string("small-encrypted"))->Name("BM_E2E/9_ten_small_encrypted_after_idle_minute")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PanelsBesideGenerators)->Name("BM_E2E/9_five_small_encrypted_beside_generators")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ShutdownBesideBusyCores, as_root, RunAs::kRoot)->Name("BM_E2E/10_shutdown_beside_busy_cores/as_root")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ShutdownBesideBusyCores, unprivileged, RunAs::kUnprivileged)->Name("BM_E2E/10_shutdown_beside_busy_cores/unprivileged")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SigtermStormBesideBusyCores, as_root, RunAs::kRoot)->Name("BM_E2E/10_sigterm_storm_beside_busy_cores/as_root")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SigtermStormBesideBusyCores, unprivileged, RunAs::kUnprivileged)->Name("BM_E2E/10_sigterm_storm_beside_busy_cores/unprivileged")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
