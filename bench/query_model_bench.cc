// The cost of refusing a query model as large as a request may be (16 MiB) against accepting a
// valid one of the same size, each hostile document beside its valid twin, and the speed of valid
// documents of other shapes:
//
//   BM_QueryModel_Accept/<n>/<m>  the valid twin read: the reference
//   BM_QueryModel_Refuse/<n>/<m>  the hostile document refused; of_accept is its time over the
//                                 reference's (measured just before, in the same run),
//                                 message_bytes the size of the refusal's text
//   BM_QueryModel_Valid/<n>       a valid document read
//
//   BM_JSON_Names/<e>             the run time's reader with the strict policy (names given twice
//                                 refused) over an object of 600 members whose names hold 1,000
//                                 characters each, the last three telling them apart: e=0 the
//                                 names written plainly (the reference), e=1 every character a
//                                 \u0061-style escape (3.6 MB); of_plain is e=1's time over the
//                                 reference's (measured just before, in the same run)
//
// They are the large refusals of pkg/tests/queries_test.cc (4 to 6 there at 4 MiB, 7 at 16 MiB),
// whose messages and memory the tests check; their time against their twins' is measured here.
// The twins are the test's but for 7's, which here is a model (the test's is an array).
//
//   n  hostile document (m is 0 where the size is fixed)         valid twin
//   0  {"queryType":"\xFF" 16 MiB of tabs x}                     the same without the x
//   1  {"queryType":"" 16 MiB of tabs x}                         the same without the x
//   2  {"queryType":"t"} 4 MiB of newlines, then NUL             the same without the NUL
//   3  {"queryType":" 10 MiB of 0xFF, a control byte, "}         the same without the control byte
//   4  {"queryType":" m MiB of 0xFF ","a":tru}                   {"queryType":"", blanks "a":true}
//   5  {" m MiB of 0xFF ":1,x}                                   {"":1, blanks "x":1}
//   6  {" a m MiB ASCII key ":1,x}                               the same as 5
//   7  [" m MiB of a                                             {"queryType":"", blanks }
//
//   n  valid document
//   0  a dashboard's query as the host sends it (about 400 bytes)
//   1  a 4 MiB script: lines of ASCII with escaped line feeds and tabs, some accented letters
//   2  4 MiB of short keys beside the model's, some in other cases, with numbers and strings
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pkg/query_model.h"
#include "runtime/json.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

struct Twins {
  std::string valid, hostile;
};

Twins Documents(int64_t n, size_t mib) {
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
    case 3: {
      const std::string head = "{\"queryType\":\"" + std::string(10 * kMiB, '\xFF');
      return {head + "\"}", head + "\x01\"}"};
    }
    case 4:
      return {"{\"queryType\":\"\"," + std::string(mib * kMiB + 1, ' ') + "\"a\":true}",
              "{\"queryType\":\"" + std::string(mib * kMiB, '\xFF') + "\",\"a\":tru}"};
    case 5:
    case 6:
      return {"{\"\":1," + std::string(mib * kMiB, ' ') + "\"x\":1}",
              "{\"" + std::string(mib * kMiB, n == 5 ? '\xFF' : 'a') + "\":1,x}"};
    default:
      return {"{\"queryType\":\"\"" + std::string(mib * kMiB - 14, ' ') + "}", "[\"" + std::string(mib * kMiB, 'a')};
  }
}
constexpr int64_t kTwins = 8;
constexpr int64_t kSized = 4;  // twins from this one on are made at 4 and at 16 MiB

std::string ValidDocument(int64_t n) {
  switch (n) {
    case 0:
      return R"({"datasource":{"type":"orvane-cloud-datasource","uid":"P1C2D3"},"refId":"A","queryType":)"
             R"("run-script","queryBody":{"OvlScript":"import ov\n\ndf = ov.DataFrame(table='http_events', )"
             R"(start_time=__time_from)\ndf = df[['time_', 'remote_addr', 'resp_status']]\n)"
             R"(ov.display(df)\n","clusterID":"5f0c2a1e-7b3d-4c8e-9a6f-1d2e3f4a5b6c"},"hide":false,)"
             R"("intervalMs":30000,"maxDataPoints":1318,"key":"Q-8c1d-0"})";
    case 1: {
      std::string script;
      for (int line = 0; script.size() < 4 * kMiB; ++line) {
        script += line % 8 == 0 ? "# caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC\\n" : "\\tdf = df[df.resp_status >= 400]\\n";
      }
      return R"({"queryType":"run-script","queryBody":{"clusterID":"c","OvlScript":")" + script + "\"}}";
    }
    default: {
      std::string doc = "{";
      for (int i = 0; doc.size() < 4 * kMiB; ++i) {
        doc += i % 16 == 0 ? "\"QueryType\":\"t\"," : "\"k" + std::to_string(i) + "\":" + (i % 2 ? "1.5e3," : "\"v\",");
      }
      return doc + "\"queryType\":\"get-pods\"}";
    }
  }
}
constexpr int64_t kValid = 3;

// The mean time of the reference last run, and which it was (n and m).
double acceptSeconds = 0;
int64_t acceptTwin = -1, acceptMiB = -1;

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
  const Twins docs = Documents(state.range(0), static_cast<size_t>(state.range(1)));
  ovrt::Error err;
  acceptSeconds = Read(state, docs.valid, err);
  acceptTwin = state.range(0);
  acceptMiB = state.range(1);
  if (err) state.SkipWithError(err->Message().c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(docs.valid.size()));
}

void BM_QueryModel_Refuse(benchmark::State& state) {
  const Twins docs = Documents(state.range(0), static_cast<size_t>(state.range(1)));
  ovrt::Error err;
  const double seconds = Read(state, docs.hostile, err);
  if (!err) {
    state.SkipWithError("the hostile document was read");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(docs.hostile.size()));
  state.counters["message_bytes"] = static_cast<double>(err->Message().size());
  if (acceptTwin == state.range(0) && acceptMiB == state.range(1) && acceptSeconds > 0) {
    state.counters["of_accept"] = seconds / acceptSeconds;
  }
}

void BM_QueryModel_Valid(benchmark::State& state) {
  const std::string doc = ValidDocument(state.range(0));
  ovrt::Error err;
  Read(state, doc, err);
  if (err) state.SkipWithError(err->Message().c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

// An object of 600 members, each name 1,000 characters, escaped or not.
std::string ManyNames(bool escaped) {
  std::string doc = "{";
  char escape[8];
  for (int i = 0; i < 600; ++i) {
    std::string name(997, 'a');
    for (const int div : {100, 10, 1}) name.push_back(static_cast<char>('a' + i / div % 10));
    doc += i == 0 ? "\"" : ",\"";
    if (escaped) {
      for (const char c : name) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        doc += escape;
      }
    } else {
      doc += name;
    }
    doc += "\":0";
  }
  return doc + "}";
}

// The events go nowhere: what is measured is the walk and the check of names given twice.
struct Discard {
  void StartObject(size_t) {}
  void EndObject(size_t) {}
  void StartArray(size_t) {}
  void EndArray(size_t) {}
  void Key(ovrt::json::StringSpan) {}
  void String(ovrt::json::StringSpan) {}
  void Number(std::string_view) {}
  void Literal(ovrt::json::Word, size_t) {}
};

double plainNamesSeconds = 0;

void BM_JSON_Names(benchmark::State& state) {
  const std::string doc = ManyNames(state.range(0) == 1);
  const ovrt::json::Policy strict;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Discard events;
    ovrt::json::Refusal refusal;
    if (ovrt::json::Read(doc, strict, events, &refusal) != ovrt::json::Status::kRead) {
      state.SkipWithError("the document was refused");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
  if (state.range(0) == 0) {
    plainNamesSeconds = seconds;
  } else if (plainNamesSeconds > 0) {
    state.counters["of_plain"] = seconds / plainNamesSeconds;
  }
}

void Both(int64_t n, int64_t mib) {
  benchmark::RegisterBenchmark("BM_QueryModel_Accept", BM_QueryModel_Accept)->Args({n, mib})->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_QueryModel_Refuse", BM_QueryModel_Refuse)->Args({n, mib})->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  for (int64_t n = 0; n < kTwins; ++n) {
    if (n < kSized) {
      Both(n, 0);
    } else {
      Both(n, 4);
      Both(n, 16);
    }
  }
  for (int64_t n = 0; n < kValid; ++n) {
    benchmark::RegisterBenchmark("BM_QueryModel_Valid", BM_QueryModel_Valid)->Arg(n)->Unit(benchmark::kMicrosecond);
  }
  for (int64_t escaped = 0; escaped < 2; ++escaped) {
    benchmark::RegisterBenchmark("BM_JSON_Names", BM_JSON_Names)->Arg(escaped)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
