// The cost of refusing a query model as large as a request may be (16 MiB) against accepting a
// valid one of the same size, each hostile document beside its valid twin:
//
//   BM_QueryModel_Accept/<n>   the valid twin read: the reference
//   BM_QueryModel_Refuse/<n>   the hostile document refused; of_accept is its time over the
//                              reference's (measured just before, in the same run), message_bytes
//                              the size of the refusal's text
//
//   n  hostile document                                          valid twin
//   0  {"queryType":"\xFF" 16 MiB of tabs x}                     the same without the x
//   1  {"queryType":"" 16 MiB of tabs x}                         the same without the x
//   2  {"queryType":"t"} 4 MiB of newlines, then NUL             the same without the NUL
//   3  {"queryType":" 10 MiB of 0xFF, a control byte, "}         the same without the control byte
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "pkg/query_model.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

struct Twins {
  std::string valid, hostile;
};

Twins Documents(int64_t n) {
  switch (n) {
    case 0: {
      const std::string head = "{\"queryType\":\"\xFF\"" + std::string(16 * kMiB, '\t');
      return {head + "}", head + "x}"};
    }
    case 1: {
      const std::string head = "{\"queryType\":\"\"" + std::string(16 * kMiB, '\t');
      return {head + "}", head + "x}"};
    }
    case 2: {
      const std::string valid = "{\"queryType\":\"t\"}" + std::string(4 * kMiB, '\n');
      return {valid, valid + std::string(1, '\0')};
    }
    default: {
      const std::string head = "{\"queryType\":\"" + std::string(10 * kMiB, '\xFF');
      return {head + "\"}", head + "\x01\"}"};
    }
  }
}

double acceptSeconds[4] = {};  // the mean time of each reference, once it has run

// The mean seconds of one reading of `json`; the reading's error in `err`.
double Read(benchmark::State& state, const std::string& json, ovrt::Error& err) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pkg::queryModel model;
    err = pkg::decodeQueryModel(json, model);
    benchmark::DoNotOptimize(model);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return total / static_cast<double>(state.iterations());
}

void BM_QueryModel_Accept(benchmark::State& state) {
  const Twins docs = Documents(state.range(0));
  ovrt::Error err;
  acceptSeconds[state.range(0)] = Read(state, docs.valid, err);
  if (err) state.SkipWithError(err->Message().c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(docs.valid.size()));
}

void BM_QueryModel_Refuse(benchmark::State& state) {
  const Twins docs = Documents(state.range(0));
  ovrt::Error err;
  const double seconds = Read(state, docs.hostile, err);
  if (!err) {
    state.SkipWithError("the hostile document was read");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(docs.hostile.size()));
  state.counters["message_bytes"] = static_cast<double>(err->Message().size());
  if (acceptSeconds[state.range(0)] > 0) state.counters["of_accept"] = seconds / acceptSeconds[state.range(0)];
}

void Both(int64_t n) {
  benchmark::RegisterBenchmark("BM_QueryModel_Accept", BM_QueryModel_Accept)->Arg(n)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_QueryModel_Refuse", BM_QueryModel_Refuse)->Arg(n)->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  for (int64_t n = 0; n < 4; ++n) Both(n);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
