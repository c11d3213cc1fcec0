// Cost of result encryption: making a key pair, and decrypting one encrypted row batch split into
// the RSA-OAEP private-key operation and everything else (parsing, base64url, AES-GCM, inflate).
//
//   BM_CreateEncryptionOptions   one RSA-4096 key pair + both JWK texts, generated on the spot
//                                (GenerateEncryptionOptions; 20 repetitions)
//   BM_KeySupply/...             the key supply against one stock generation measured in the
//                                same run (median of several): see the block further down
//   BM_RSAOAEPUnwrap             the private-key operation alone (unwrapping a 32-byte key)
//   BM_DecryptJWE/<form>/<rows>  a whole JWE of a row batch of <rows> rows, compact or JSON form
//   BM_DecodeRowBatch/<rows>     the same (compact) plus decoding the RowBatchData
//   BM_InflateJWE/<rows>/<e>     inflation alone of such a batch's payload, its size expected
//                                by the caller (e 1) or not (e 0)
//   BM_DecryptJWE_Recipients/<n> a JWE of 1,024 rows in general JSON form listing n RSA-OAEP-256
//                                recipients, ours last: each one before it costs an RSA operation
//                                and a pass of GCM; past the bound on recipients (4) the JWE is
//                                refused before any is tried ("refused" 1)
//   BM_DecryptJWE_EscapedNames   a small flattened JWE (2048-bit key) beside 600 members whose
//                                names are 1,000 \u0061 escapes and a number each: the cost of
//                                reading names written with escapes
//   BM_*_2048                    the same with a 2048-bit key: the RSA operation is several times
//                                cheaper while everything else stays the same, so the difference
//                                of the two is a steadier estimate of "everything else"
// "Everything else" of a batch = BM_DecodeRowBatch (or BM_DecryptJWE) - BM_RSAOAEPUnwrap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "ovapi/utils/encryption.h"
#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/rowbatch.h"
#include "ovapi/utils/tests/jwe_encryptor.h"

namespace {

using ovapi::utils::DecryptJWE;
using ovapi::utils::KeyPairOptions;

// One stock generation: the process's key supply would go on generating in the background.
const KeyPairOptions& Pair() {
  static const KeyPairOptions pair = ovapi::utils::GenerateEncryptionOptions().first;
  return pair;
}

void Varint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}
void Key(std::string* out, int field, int wire) { Varint(out, static_cast<uint64_t>(field) << 3 | wire); }
void Bytes(std::string* out, int field, const std::string& b) {
  Key(out, field, 2);
  Varint(out, b.size());
  out->append(b);
}

// The wire form of a row batch shaped like a typical process-statistics table: a time column,
// a UPID (128-bit) column, a pod name, two counters and a float.
std::string RowBatch(int rows) {
  std::string batch;
  auto column = [&](int member, const std::string& inner) {
    std::string col;
    Bytes(&col, member, inner);
    Bytes(&batch, 1, col);
  };
  std::string times, upids, names, c1, c2, floats;
  uint64_t t = 1700000000000000000ULL;
  for (int r = 0; r < rows; ++r) {
    Varint(&times, t += 10000000 + (r * 7919) % 1000);
    std::string u;
    Key(&u, 1, 0), Varint(&u, 0x1234000000000000ULL + r % 37);
    Key(&u, 2, 0), Varint(&u, 0x00ab0000ULL + r % 11);
    Bytes(&upids, 1, u);
    Bytes(&names, 1, "default/service-" + std::to_string(r % 23) + "-7d9f8b6c4-x" + std::to_string(r % 5));
    Varint(&c1, static_cast<uint64_t>((r * 104729) % 100000));
    Varint(&c2, static_cast<uint64_t>(r % 3));
    double f = 0.001 * ((r * 7919) % 100000);
    floats.append(reinterpret_cast<const char*>(&f), 8);
  }
  std::string packed;
  Bytes(&packed, 1, times), column(4, packed), packed.clear();
  column(3, upids);
  column(6, names);
  Bytes(&packed, 1, c1), column(2, packed), packed.clear();
  Bytes(&packed, 1, c2), column(2, packed), packed.clear();
  Bytes(&packed, 1, floats), column(5, packed), packed.clear();
  Key(&batch, 2, 0), Varint(&batch, static_cast<uint64_t>(rows));
  Bytes(&batch, 5, "table-1");
  return batch;
}

void BM_CreateEncryptionOptions(benchmark::State& state) {
  for (auto _ : state) {
    auto [opts, err] = ovapi::utils::GenerateEncryptionOptions();
    if (err) state.SkipWithError("key generation failed");
    benchmark::DoNotOptimize(opts);
  }
}
BENCHMARK(BM_CreateEncryptionOptions)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20);

// A 2048-bit key pair made by the benchmark itself.
struct SmallKey {
  SmallKey() : key(jwetest::MakeTestKey(2048)) {
    dec = ovapi::utils::DecryptionOptions::New(key.privateJwk, "RSA-OAEP-256", "A256GCM", "DEF");
  }
  jwetest::TestKey key;
  std::shared_ptr<const ovapi::utils::DecryptionOptions> dec;
};
const SmallKey& Small() {
  static const SmallKey k;
  return k;
}

void RSAUnwrap(benchmark::State& state, EVP_PKEY* pub, const std::string& privateJwk) {
  auto parts = jwetest::Encrypt(pub, "x");
  std::vector<uint8_t> ek = jwetest::UnB64(parts.key64);
  EVP_PKEY* priv = nullptr;
  {
    // The same private key, read independently of the library.
    auto j = nlohmann::json::parse(privateJwk);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    for (auto [name, param] : std::initializer_list<std::pair<const char*, const char*>>{
             {"n", OSSL_PKEY_PARAM_RSA_N}, {"e", OSSL_PKEY_PARAM_RSA_E}, {"d", OSSL_PKEY_PARAM_RSA_D},
             {"p", OSSL_PKEY_PARAM_RSA_FACTOR1}, {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
             {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1}, {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
             {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}}) {
      bns.push_back(jwetest::MemberBN(j, name));
      OSSL_PARAM_BLD_push_BN(bld, param, bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &priv, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : bns) BN_clear_free(b);
  }
  std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(priv)));
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA256", nullptr);
    EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA256", nullptr);
    size_t n = out.size();
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, ek.data(), ek.size()) != 1 || n != 32) {
      state.SkipWithError("unwrap failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(priv);
}

void BM_RSAOAEPUnwrap(benchmark::State& state) {
  EVP_PKEY* pub = jwetest::PublicKeyFromJWK(Pair().EncOpts.JwkKey);
  RSAUnwrap(state, pub, Pair().DecOpts->PrivateJwk());
  EVP_PKEY_free(pub);
}
BENCHMARK(BM_RSAOAEPUnwrap)->Unit(benchmark::kMicrosecond);

void BM_RSAOAEPUnwrap_2048(benchmark::State& state) { RSAUnwrap(state, Small().key.pkey, Small().key.privateJwk); }
BENCHMARK(BM_RSAOAEPUnwrap_2048)->Unit(benchmark::kMicrosecond);

void BM_DecryptJWE(benchmark::State& state) {
  const bool json = state.range(0) == 1;
  const int rows = static_cast<int>(state.range(1));
  EVP_PKEY* pub = jwetest::PublicKeyFromJWK(Pair().EncOpts.JwkKey);
  std::string plain = RowBatch(rows);
  auto parts = jwetest::Encrypt(pub, plain);
  std::string jwe = json ? parts.Flattened() : parts.Compact();
  EVP_PKEY_free(pub);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  for (auto _ : state) {
    auto [out, err] = DecryptJWE(Pair().DecOpts.get(), data);
    if (err || out.size() != plain.size()) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["plain_bytes"] = static_cast<double>(plain.size());
  state.counters["jwe_bytes"] = static_cast<double>(jwe.size());
}
BENCHMARK(BM_DecryptJWE)
    ->ArgNames({"json", "rows"})
    ->Args({0, 1024})
    ->Args({1, 1024})
    ->Args({0, 8192})
    ->Unit(benchmark::kMicrosecond);

void BM_DecryptJWE_Recipients(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  EVP_PKEY* pub = jwetest::PublicKeyFromJWK(Pair().EncOpts.JwkKey);
  const std::string plain = RowBatch(1024);
  jwetest::Options o;
  o.header = R"({"enc":"A256GCM","zip":"DEF"})";
  const auto parts = jwetest::Encrypt(pub, plain, o);
  // Another recipient's key: as long as our modulus, so that it is tried.
  const std::string other(static_cast<size_t>(EVP_PKEY_get_size(pub)), '\x5a');
  EVP_PKEY_free(pub);
  nlohmann::json recipients = nlohmann::json::array();
  for (size_t i = 0; i + 1 < n; ++i) {
    recipients.push_back({{"header", {{"alg", "RSA-OAEP-256"}}}, {"encrypted_key", jwetest::B64(other)}});
  }
  recipients.push_back({{"header", {{"alg", "RSA-OAEP-256"}}}, {"encrypted_key", parts.key64}});
  const std::string jwe = nlohmann::json{{"protected", parts.header64}, {"recipients", recipients}, {"iv", parts.iv64},
                                         {"ciphertext", parts.ciphertext64}, {"tag", parts.tag64}}.dump();
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  bool refused = false;
  for (auto _ : state) {
    auto [out, err] = DecryptJWE(Pair().DecOpts.get(), data);
    refused = err != nullptr;
    benchmark::DoNotOptimize(out);
  }
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["jwe_bytes"] = static_cast<double>(jwe.size());
}
BENCHMARK(BM_DecryptJWE_Recipients)->ArgName("recipients")->Arg(1)->Arg(4)->Arg(5)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Inflation alone, the plaintext's size expected (1) or not (0).
void BM_InflateJWE(benchmark::State& state) {
  const std::string plain = RowBatch(static_cast<int>(state.range(0)));
  const std::string deflated = jwetest::RawDeflate(plain);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(deflated.data()), deflated.size());
  for (auto _ : state) {
    auto [out, err] = ovapi::utils::InflateJWE(data, ovapi::utils::kMaxInflatedSize,
                                             state.range(1) != 0 ? plain.size() : 0);
    if (err || out.size() != plain.size()) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InflateJWE)->ArgNames({"rows", "expected"})->Args({1024, 0})->Args({8192, 0})->Args({8192, 1})->Args({65536, 0})->Unit(benchmark::kMicrosecond);

void BM_DecryptJWE_EscapedNames(benchmark::State& state) {
  std::string escapes;
  for (int i = 0; i < 1000; ++i) escapes += "\\u0061";
  std::string members;
  for (int i = 0; i < 600; ++i) members += "\"" + escapes + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string flat = jwetest::Encrypt(Small().key.pkey, "payload").Flattened();
  const std::string jwe = "{" + members + flat.substr(1);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  for (auto _ : state) {
    auto [out, err] = DecryptJWE(Small().dec.get(), data);
    if (err || out.size() != 7) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["jwe_bytes"] = static_cast<double>(jwe.size());
}
BENCHMARK(BM_DecryptJWE_EscapedNames)->Unit(benchmark::kMillisecond);

void BM_DecodeRowBatch(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  EVP_PKEY* pub = jwetest::PublicKeyFromJWK(Pair().EncOpts.JwkKey);
  std::string jwe = jwetest::Encrypt(pub, RowBatch(rows)).Compact();
  EVP_PKEY_free(pub);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  for (auto _ : state) {
    auto [batch, err] = ovapi::utils::DecodeRowBatch(Pair().DecOpts.get(), data);
    if (err || batch->NumRows != rows) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_DecodeRowBatch)->ArgName("rows")->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_DecodeRowBatch_2048(benchmark::State& state) {
  const bool json = state.range(0) == 1;
  const int rows = static_cast<int>(state.range(1));
  auto parts = jwetest::Encrypt(Small().key.pkey, RowBatch(rows));
  std::string jwe = json ? parts.Flattened() : parts.Compact();
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  for (auto _ : state) {
    auto [batch, err] = ovapi::utils::DecodeRowBatch(Small().dec.get(), data);
    if (err || batch->NumRows != rows) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_DecodeRowBatch_2048)->ArgNames({"json", "rows"})->Args({0, 1024})->Args({1, 1024})->Unit(benchmark::kMicrosecond);


// --- The key supply ---------------------------------------------------------------------------
//
// Every figure is a ratio against stock generations (GenerateEncryptionOptions, no supply)
// measured first, in the same run:
//   BM_KeySupply/0_parallel_stock    one thread per core generating pairs back to back for a warm-up
//                                    and a 20 s window. Gives the reference: the distribution of one
//                                    generation's time (median, quartiles, p95, mean CPU-s per pair,
//                                    from every generation started, so none is left out for being
//                                    long), what the first of k independent generations to finish
//                                    takes (min<k>: its median as a fraction of one generation's,
//                                    from that distribution), and the ceiling of sustained
//                                    generation: pairs per second of every core generating
//   BM_KeySupply/2_ready_pair        one call on a full supply (median of 10): stock_over_call
//                                    is how many times faster (target >= 200)
//   BM_KeySupply/3_ten_concurrent    ten calls at once on a full supply: the slowest of them
//   BM_KeySupply/4_empty_supply      one call on an empty supply whose generators start with the
//                                    call, in turn with one stock generation alone (16 of each):
//                                    call_over_lone is the ratio of their medians (target <= 0.35);
//                                    predicted_ms what the distribution above gives for the first of
//                                    the supply's generators to finish, sharing the cores
//   BM_KeySupply/5_sustained         in turn, twice: one thread per core generating stock pairs, and
//                                    callers (two per core) taking pairs from a supply, each for a
//                                    warm-up and a 10 s window: pairs per second against the stock
//                                    rate (of_parallel_stock, target >= 0.9) and against cores / the
//                                    stock pairs' mean CPU-s (of_ceiling); cpu_busy is the share of
//                                    the cores' time the process used in the supply's windows
//   BM_KeySupply/6_first_unwrap      pairs taken from a full supply, each used on a thread of its own:
//                                    the first decryption of a one-byte JWE with the pair (RSA-OAEP
//                                    unwrap and the rest) against the same thread's next ones with it;
//                                    first_over_warm is the ratio of the medians (target about 1: the
//                                    key's one-time set-up is done before the pair is handed out)
//   BM_KeySupply/7_burst             ten queries at once on a full supply: each takes a pair, encrypts a
//                                    JWE to it and decrypts it (one RSA-4096 private-key operation) on
//                                    a thread of its own. The burst's wall time with the generators
//                                    doing as they do after takes, against the same with them held
//                                    back until the burst is over, in turn; refill_over_asleep is the
//                                    ratio of the medians (target <= 1.5)
// Rates count the pairs finished inside the window after the warm-up, when as much work is in
// progress at its end as at its start. The machine's load shows in the header of the output: on a
// shared machine, read the ratios with it.
namespace supplybench {

using Clock = std::chrono::steady_clock;

constexpr auto kWarmup = std::chrono::seconds(3);
constexpr auto kWindow = std::chrono::seconds(20);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The median of the first of k independent draws to finish, from the empirical distribution of
// one draw: P(min > t) = (1 - F(t))^k.
double MedianOfFirst(std::vector<double> v, int k) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double n = static_cast<double>(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (1 - std::pow(1 - static_cast<double>(i + 1) / n, k) >= 0.5) return v[i];
  }
  return v.back();
}

double stockMedian = 0;    // s, one generation with every core generating
double cpuPerPair = 0;     // CPU-s, mean
double parallelRate = 0;   // pairs/s, every core generating
std::vector<double> stockWall;  // the distribution

bool WaitFull(const ovapi::utils::KeySupply& s, size_t n) {
  for (auto end = Clock::now() + std::chrono::minutes(3); Clock::now() < end;) {
    if (s.Ready() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ParallelStock(benchmark::State& state) {
  for (auto _ : state) {
    const size_t cores = ovapi::utils::UsableCores();
    std::mutex mu;
    std::vector<double> wall, cpu;
    int64_t inWindow = 0;
    bool failed = false;
    const auto from = Clock::now() + kWarmup, to = from + kWindow;
    double cpuFrom = 0, cpuTo = 0;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cores; ++i) {
      threads.emplace_back([&] {
        while (Clock::now() < to) {
          const double c0 = ThreadCPUSeconds();
          const auto t0 = Clock::now();
          auto [p, err] = ovapi::utils::GenerateEncryptionOptions();
          const auto t1 = Clock::now();
          const double c = ThreadCPUSeconds() - c0;
          std::lock_guard lock(mu);
          failed |= err != nullptr;
          wall.push_back(Seconds(t1 - t0));
          cpu.push_back(c);
          inWindow += t1 >= from && t1 < to;
        }
      });
    }
    std::this_thread::sleep_until(from);
    cpuFrom = ProcessCPUSeconds();
    std::this_thread::sleep_until(to);
    cpuTo = ProcessCPUSeconds();
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("key generation failed");
    double cpuSum = 0;
    for (double c : cpu) cpuSum += c;
    stockWall = wall;
    stockMedian = Quantile(wall, 0.5);
    cpuPerPair = cpuSum / static_cast<double>(cpu.size());
    parallelRate = static_cast<double>(inWindow) / Seconds(kWindow);
    state.SetIterationTime(stockMedian);
    state.counters["samples"] = static_cast<double>(wall.size());
    state.counters["median_ms"] = stockMedian * 1e3;
    state.counters["p05_ms"] = Quantile(wall, 0.05) * 1e3;
    state.counters["p25_ms"] = Quantile(wall, 0.25) * 1e3;
    state.counters["p75_ms"] = Quantile(wall, 0.75) * 1e3;
    state.counters["p95_ms"] = Quantile(wall, 0.95) * 1e3;
    state.counters["cpu_median_ms"] = Quantile(cpu, 0.5) * 1e3;
    state.counters["cpu_mean_ms"] = cpuPerPair * 1e3;
    for (int k : {2, 4, 8, 9, 16}) {
      state.counters["min" + std::to_string(k)] = MedianOfFirst(wall, k) / stockMedian;
    }
    state.counters["pairs_per_s"] = parallelRate;
    state.counters["ceiling_per_s"] = static_cast<double>(cores) / cpuPerPair;
    state.counters["cpu_busy"] = (cpuTo - cpuFrom) / (Seconds(kWindow) * static_cast<double>(cores));
    state.counters["cores"] = static_cast<double>(cores);
  }
}

void ReadyPair(benchmark::State& state) {
  for (auto _ : state) {
    ovapi::utils::KeySupply supply(ovapi::utils::KeySupply::ProcessConfig());
    supply.Start();
    if (!WaitFull(supply, 10)) state.SkipWithError("the supply did not fill");
    std::vector<double> t;
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      auto [p, err] = supply.Take();
      t.push_back(Seconds(Clock::now() - t0));
      if (err) state.SkipWithError("take failed");
    }
    const double median = Quantile(t, 0.5);
    state.SetIterationTime(median);
    state.counters["median_us"] = median * 1e6;
    state.counters["stock_over_call"] = stockMedian / median;
  }
}

void TenConcurrent(benchmark::State& state) {
  for (auto _ : state) {
    ovapi::utils::KeySupply supply(ovapi::utils::KeySupply::ProcessConfig());
    supply.Start();
    if (!WaitFull(supply, 10)) state.SkipWithError("the supply did not fill");
    std::vector<double> t(10);
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 10; ++i) {
      callers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const auto t0 = Clock::now();
        auto [p, err] = supply.Take();
        t[i] = Seconds(Clock::now() - t0);
      });
    }
    go.store(true);
    for (auto& c : callers) c.join();
    const double slowest = Quantile(t, 1.0);
    state.SetIterationTime(slowest);
    state.counters["median_us"] = Quantile(t, 0.5) * 1e6;
    state.counters["slowest_us"] = slowest * 1e6;
    state.counters["stock_over_slowest"] = stockMedian / slowest;
  }
}

void EmptySupply(benchmark::State& state) {
  for (auto _ : state) {
    const ovapi::utils::KeySupplyConfig cfg = ovapi::utils::KeySupply::ProcessConfig();
    std::vector<double> lone, t;
    for (int i = 0; i < 16; ++i) {
      // Turn about with one stock generation alone (the other cores idle), what a call costs
      // without the supply, so that both see the machine as it is at the time.
      const auto s0 = Clock::now();
      auto [own, oerr] = ovapi::utils::GenerateEncryptionOptions();
      lone.push_back(Seconds(Clock::now() - s0));
      ovapi::utils::KeySupply supply(cfg);
      const auto t0 = Clock::now();
      auto [p, err] = supply.Take();  // starts the generators: the first to finish serves
      t.push_back(Seconds(Clock::now() - t0));
      if (err || oerr) state.SkipWithError("key generation failed");
    }  // the others are abandoned
    const double median = Quantile(t, 0.5), loneMedian = Quantile(lone, 0.5);
    // The caller's own generation and the background ones, sharing the cores evenly; the
    // distribution of 0_parallel_stock was measured with every core busy, as here.
    const size_t cores = ovapi::utils::UsableCores();
    const int generators = cfg.Generators + 1;
    const double share = std::min(1.0, static_cast<double>(cores) / generators);
    state.SetIterationTime(median);
    state.counters["median_ms"] = median * 1e3;
    state.counters["p25_ms"] = Quantile(t, 0.25) * 1e3;
    state.counters["p75_ms"] = Quantile(t, 0.75) * 1e3;
    state.counters["lone_median_ms"] = loneMedian * 1e3;
    state.counters["generators"] = generators;
    state.counters["call_over_lone"] = median / loneMedian;
    state.counters["call_over_parallel"] = median / stockMedian;
    state.counters["predicted_ms"] = MedianOfFirst(stockWall, generators) / share * 1e3;
  }
}

// Pairs per second of `cores` threads generating stock pairs back to back, counted in a window
// after a warm-up; `cpuPerPair` gets the mean CPU-s of the pairs finished in the window.
double StockRate(size_t cores, Clock::duration warmup, Clock::duration window, double* cpuPerPair) {
  std::mutex mu;
  int64_t n = 0;
  double cpu = 0;
  const auto from = Clock::now() + warmup, to = from + window;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cores; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < to) {
        const double c0 = ThreadCPUSeconds();
        auto [p, err] = ovapi::utils::GenerateEncryptionOptions();
        const auto t1 = Clock::now();
        std::lock_guard lock(mu);
        if (!err && t1 >= from && t1 < to) n++, cpu += ThreadCPUSeconds() - c0;
      }
    });
  }
  for (auto& t : threads) t.join();
  *cpuPerPair = n ? cpu / static_cast<double>(n) : 0;
  return static_cast<double>(n) / Seconds(window);
}

// Pairs per second that callers (two per core) take from a supply, counted in a window after a
// warm-up; `busy` gets the share of the cores' time the process used in the window.
double SupplyRate(size_t cores, Clock::duration warmup, Clock::duration window, double* busy) {
  ovapi::utils::KeySupply supply(ovapi::utils::KeySupply::ProcessConfig());
  supply.Start();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> taken{0};
  const auto from = Clock::now() + warmup, to = from + window;
  std::vector<std::thread> callers;
  for (size_t i = 0; i < 2 * cores; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        auto [p, err] = supply.Take();
        const auto now = Clock::now();
        if (!err && now >= from && now < to) taken++;
      }
    });
  }
  std::this_thread::sleep_until(from);
  const double cpuFrom = ProcessCPUSeconds();
  std::this_thread::sleep_until(to);
  *busy = (ProcessCPUSeconds() - cpuFrom) / (Seconds(window) * static_cast<double>(cores));
  stop.store(true);
  // Callers still waiting are served by the generations in progress; the supply then abandons
  // the rest when it goes.
  for (auto& c : callers) c.join();
  return static_cast<double>(taken.load()) / Seconds(window);
}

void Sustained(benchmark::State& state) {
  for (auto _ : state) {
    const size_t cores = ovapi::utils::UsableCores();
    constexpr auto kRoundWindow = std::chrono::seconds(10);
    // Stock and supply take turns, twice, so that both see the machine as it is at the time.
    double stockRate = 0, supplyRate = 0, cpu = 0, busy = 0;
    for (int round = 0; round < 2; ++round) {
      double c = 0, b = 0;
      stockRate += StockRate(cores, kWarmup, kRoundWindow, &c) / 2;
      cpu += c / 2;
      supplyRate += SupplyRate(cores, kWarmup, kRoundWindow, &b) / 2;
      busy += b / 2;
    }
    const double ceiling = static_cast<double>(cores) / cpu;
    state.SetIterationTime(2 * Seconds(kRoundWindow));
    state.counters["pairs_per_s"] = supplyRate;
    state.counters["stock_pairs_per_s"] = stockRate;
    state.counters["ceiling_per_s"] = ceiling;
    state.counters["of_ceiling"] = supplyRate / ceiling;
    state.counters["of_parallel_stock"] = supplyRate / stockRate;
    state.counters["cpu_busy"] = busy;
    state.counters["cores"] = static_cast<double>(cores);
  }
}

// A JWE of one byte encrypted to a pair's public key.
std::string OneByteJWE(const KeyPairOptions& pair) {
  EVP_PKEY* pub = jwetest::PublicKeyFromJWK(pair.EncOpts.JwkKey);
  std::string jwe = jwetest::Encrypt(pub, "x").Compact();
  EVP_PKEY_free(pub);
  return jwe;
}

// Seconds that one decryption of `jwe` takes; negative when it fails.
double TimedDecrypt(const KeyPairOptions& pair, const std::string& jwe) {
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  const auto t0 = Clock::now();
  auto [out, err] = DecryptJWE(pair.DecOpts.get(), data);
  const double took = Seconds(Clock::now() - t0);
  return err || out.size() != 1 ? -1 : took;
}

void FirstUnwrap(benchmark::State& state) {
  for (auto _ : state) {
    ovapi::utils::KeySupply supply(ovapi::utils::KeySupply::ProcessConfig());
    supply.Start();
    std::vector<double> first, warm;
    bool failed = false;
    for (int round = 0; round < 3 && !failed; ++round) {
      if (!WaitFull(supply, 10)) state.SkipWithError("the supply did not fill");
      for (int i = 0; i < 10; ++i) {
        auto [pair, err] = supply.Take();
        failed |= err != nullptr;
        if (err) break;
        std::vector<std::string> jwes;
        for (int k = 0; k < 4; ++k) jwes.push_back(OneByteJWE(pair));
        // A thread of its own, as a query's reader is: OpenSSL's blinding of a key is per thread.
        std::thread([&] {
          first.push_back(TimedDecrypt(pair, jwes[0]));
          for (int k = 1; k < 4; ++k) warm.push_back(TimedDecrypt(pair, jwes[k]));
        }).join();
      }
    }
    failed |= std::any_of(first.begin(), first.end(), [](double t) { return t < 0; }) ||
              std::any_of(warm.begin(), warm.end(), [](double t) { return t < 0; });
    if (failed) state.SkipWithError("take or decryption failed");
    const double f = Quantile(first, 0.5), w = Quantile(warm, 0.5);
    state.SetIterationTime(f);
    state.counters["first_us"] = f * 1e6;
    state.counters["first_p75_us"] = Quantile(first, 0.75) * 1e6;
    state.counters["warm_us"] = w * 1e6;
    state.counters["first_over_warm"] = f / w;
    state.counters["pairs"] = static_cast<double>(first.size());
  }
}

// Holds generations back while closed (a generation waiting here costs no CPU).
class Gate {
 public:
  void Set(bool open) {
    std::lock_guard lock(mu);
    isOpen = open;
    changed.notify_all();
  }
  // False when `stop` became true first.
  bool Pass(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu);
    // The supply's stop flag comes with no notification: look at it now and then.
    while (!isOpen && !stop.load()) changed.wait_for(lock, std::chrono::milliseconds(5));
    return isOpen;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool isOpen = true;
};

// One burst of ten queries on `supply`: its wall time, and each query's time into `each`.
double Burst(ovapi::utils::KeySupply& supply, std::vector<double>* each, bool* failed) {
  constexpr int kQueries = 10;
  std::vector<Clock::time_point> end(kQueries);
  std::atomic<bool> go{false};
  std::atomic<bool> bad{false};
  std::vector<std::thread> queries;
  for (int i = 0; i < kQueries; ++i) {
    queries.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto [pair, err] = supply.Take();
      if (err || TimedDecrypt(pair, OneByteJWE(pair)) < 0) bad.store(true);
      end[i] = Clock::now();
    });
  }
  const auto t0 = Clock::now();
  go.store(true);
  for (auto& q : queries) q.join();
  for (const auto& e : end) each->push_back(Seconds(e - t0));
  *failed |= bad.load();
  return Seconds(*std::max_element(end.begin(), end.end()) - t0);
}

void BurstOfTen(benchmark::State& state) {
  for (auto _ : state) {
    auto gate = std::make_shared<Gate>();
    ovapi::utils::KeySupplyConfig cfg = ovapi::utils::KeySupply::ProcessConfig();
    cfg.Generate = [gate](const std::atomic<bool>& stop) -> ovrt::Result<KeyPairOptions> {
      if (!gate->Pass(stop)) return {KeyPairOptions{}, ovapi::utils::ErrKeyGeneration()};
      return ovapi::utils::GenerateEncryptionOptions(&stop);
    };
    ovapi::utils::KeySupply supply(cfg);
    supply.Start();
    std::vector<double> refill, asleep, refillEach, asleepEach;
    bool failed = false;
    for (int round = 0; round < 24 && !failed; ++round) {
      if (!WaitFull(supply, 10)) state.SkipWithError("the supply did not fill");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last generation's clean-up
      const bool held = round % 2 == 1;
      gate->Set(!held);
      (held ? asleep : refill).push_back(Burst(supply, held ? &asleepEach : &refillEach, &failed));
      gate->Set(true);
    }
    if (failed) state.SkipWithError("take or decryption failed");
    const double r = Quantile(refill, 0.5), a = Quantile(asleep, 0.5);
    state.SetIterationTime(r);
    state.counters["refill_ms"] = r * 1e3;
    state.counters["asleep_ms"] = a * 1e3;
    state.counters["refill_over_asleep"] = r / a;
    state.counters["refill_query_p50_ms"] = Quantile(refillEach, 0.5) * 1e3;
    state.counters["asleep_query_p50_ms"] = Quantile(asleepEach, 0.5) * 1e3;
  }
}

}  // namespace supplybench

BENCHMARK(supplybench::ParallelStock)->Name("BM_KeySupply/0_parallel_stock")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(supplybench::ReadyPair)->Name("BM_KeySupply/2_ready_pair")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(supplybench::TenConcurrent)->Name("BM_KeySupply/3_ten_concurrent")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(supplybench::EmptySupply)->Name("BM_KeySupply/4_empty_supply")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(supplybench::Sustained)->Name("BM_KeySupply/5_sustained")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(supplybench::FirstUnwrap)->Name("BM_KeySupply/6_first_unwrap")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(supplybench::BurstOfTen)->Name("BM_KeySupply/7_burst")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
