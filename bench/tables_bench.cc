// A large script result through the table handling: 1,310,720 rows (a time column, two text
// columns of four values each, so 16 series, and five float columns), handed row by row to a
// table printer as the result stream does, turned into the table's frame, widened to 81,920 rows
// of 81 fields and encoded as the host's Arrow file.
//
//   BM_Tables_FeedOnly   the rows handed to a handler that keeps nothing: the reference for the
//                        cost of making the records themselves
//   BM_Tables_Answer     the whole road; items/s are rows/s, of_feed is its rate over the
//                        reference's, arrow_mb the Arrow bytes produced, and the peak memory
//                        above what the process held before, as a multiple of the Arrow bytes:
//                        heap_x (the largest total of live C++ heap allocations) and rss_x (the
//                        peak resident size); feed_ms, done_ms, wide_ms and arrow_ms split the time of
//                        the last answer into its steps (rows in, table ended, widened, encoded)
//
// Two tables of 1,000,000 rows whose every row has a time and a pod of its own (a time_ column, a
// text factor "pod", five float columns), so that widening would give a field per row:
//
//   BM_Tables_RefusedWide  the table in time order, ended, and widened under the product's size
//                          limit, which refuses it; long_mb is the live heap that the long table
//                          holds, and peak_x the largest live heap while widening refuses it, over
//                          long_mb (1.0: nothing beyond the long table)
//   BM_Tables_ShuffledDone the same rows in shuffled time order, ended (put in time order);
//                          long_mb as above before the end, and peak_x the largest live heap while
//                          the table ends, over long_mb
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/data/arrow.h"
#include "host/data/time_series.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "pkg/grafana_table_mux.h"
#include "pkg/orvane_queries.h"

// ---- Live heap bytes, counted by the global allocation functions --------------------------------

namespace {
std::atomic<int64_t> liveHeap{0};
std::atomic<int64_t> peakHeap{0};

void* counted(size_t n, std::align_val_t align = std::align_val_t{alignof(std::max_align_t)}) {
  void* p = static_cast<size_t>(align) <= alignof(std::max_align_t)
                ? std::malloc(n ? n : 1)
                : std::aligned_alloc(static_cast<size_t>(align), (n + static_cast<size_t>(align) - 1) &
                                                                     ~(static_cast<size_t>(align) - 1));
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = liveHeap.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakHeap.load(std::memory_order_relaxed);
  while (now > peak && !peakHeap.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  liveHeap.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void* operator new(size_t n, std::align_val_t a) { return counted(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return counted(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

using ovapi::types::ColSchema;
using tamrikpb::DataType;

constexpr int kTimes = 81920;
constexpr int kPods = 4, kContainers = 4, kValues = 5;
constexpr int64_t kRows = int64_t{kTimes} * kPods * kContainers;

// A /proc/self/status figure in bytes ("VmRSS", "VmHWM").
int64_t statusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + line.find(':') + 1) * 1024;
  }
  return 0;
}

// Resets the peak resident size to the current one.
void resetPeakRSS() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The table's rows, made into one reused record per row as the result stream makes them.
class RowSource {
 public:
  RowSource() {
    std::vector<ColSchema> cols{{"time_", DataType::TIME64NS, {}}, {"pod", DataType::STRING, {}},
                                {"container", DataType::STRING, {}}};
    for (int v = 0; v < kValues; ++v) cols.push_back({"value_" + std::to_string(v), DataType::FLOAT64, {}});
    md_ = ovapi::types::TableMetadata::New("metrics", std::move(cols));
    record_.TableMetadata = &md_;
    auto col = [&](size_t i) { return std::make_shared<const ColSchema>(md_.ColInfo[i]); };
    time_ = std::make_shared<ovapi::types::Time64NSValue>(col(0));
    pod_ = std::make_shared<ovapi::types::StringValue>(col(1));
    container_ = std::make_shared<ovapi::types::StringValue>(col(2));
    record_.Data = {time_, pod_, container_};
    for (int v = 0; v < kValues; ++v) {
      values_.push_back(std::make_shared<ovapi::types::Float64Value>(col(3 + v)));
      record_.Data.push_back(values_.back());
    }
  }

  const ovapi::types::TableMetadata& Metadata() const { return md_; }

  // Hands every row to `handler`, in time order.
  void Feed(const ovrt::Context& ctx, ovapi::TableRecordHandler& handler) {
    int64_t n = 0;
    for (int t = 0; t < kTimes; ++t) {
      time_->ScanInt64(int64_t{1700000000} * 1000000000 + int64_t{t} * 10000000000);
      for (int p = 0; p < kPods; ++p) {
        pod_->ScanString("checkout-service-" + std::to_string(p));
        for (int c = 0; c < kContainers; ++c) {
          container_->ScanString("container-" + std::to_string(c));
          for (int v = 0; v < kValues; ++v) values_[v]->ScanFloat64(static_cast<double>(n % 1000) * 0.25 + v);
          (void)handler.HandleRecord(ctx, record_);
          ++n;
        }
      }
    }
  }

 private:
  ovapi::types::TableMetadata md_;
  ovapi::types::Record record_;
  std::shared_ptr<ovapi::types::Time64NSValue> time_;
  std::shared_ptr<ovapi::types::StringValue> pod_, container_;
  std::vector<std::shared_ptr<ovapi::types::Float64Value>> values_;
};

class Discard final : public ovapi::TableRecordHandler {
 public:
  ovrt::Error HandleDone(const ovrt::Context&) override { return nullptr; }
  ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata) override { return nullptr; }
  ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record& r) override {
    seen += static_cast<int64_t>(r.Data.size());
    return nullptr;
  }
  int64_t seen = 0;
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double feedRate = 0;  // rows/s of the reference, once it has run

void BM_Tables_FeedOnly(benchmark::State& state) {
  RowSource source;
  ovrt::Context ctx;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Discard handler;
    source.Feed(ctx, handler);
    benchmark::DoNotOptimize(handler.seen);
    total += seconds(start);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  feedRate = static_cast<double>(kRows * state.iterations()) / total;
}

// Milliseconds of each step of one answer.
struct Steps {
  double feed = 0, done = 0, wide = 0, arrow = 0;
};

double millis(std::chrono::steady_clock::time_point& since) {
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - since).count();
  since = now;
  return ms;
}

// The table's frame, widened as a script query widens it, encoded for the host.
ovrt::Error answer(const ovrt::Context& ctx, RowSource& source, std::string& out, Steps& steps) {
  pkg::OrvaneToGrafanaTableMux mux;
  auto [handler, err] = mux.AcceptTable(ctx, source.Metadata());
  (void)handler->HandleInit(ctx, source.Metadata());
  auto t = std::chrono::steady_clock::now();
  source.Feed(ctx, *handler);
  steps.feed = millis(t);
  if (auto doneErr = handler->HandleDone(ctx)) return doneErr;
  steps.done = millis(t);
  std::optional<host::data::Frame> frame = mux.Printers().front()->TakeFrame();
  host::data::FillMissing nulls{host::data::FillMode::Null};
  const host::data::WideSizeCheck limit = pkg::wideSizeLimit(*frame, pkg::kWideCellsFloor);
  auto [wide, wideErr] = host::data::LongToWide(std::move(*frame), &nulls, limit);
  if (wideErr) return wideErr;
  frame.reset();
  steps.wide = millis(t);
  ovrt::Error arrowErr = host::data::MarshalArrow(wide, out);
  steps.arrow = millis(t);
  return arrowErr;
}

void BM_Tables_Answer(benchmark::State& state) {
  RowSource source;
  ovrt::Context ctx;
  double heapX = 0, rssX = 0, arrowMB = 0, total = 0;
  Steps steps;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const int64_t heapBefore = liveHeap.load();
    peakHeap.store(heapBefore);
    const int64_t rssBefore = statusBytes("VmRSS");
    resetPeakRSS();
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    std::string bytes;
    ovrt::Error err = answer(ctx, source, bytes, steps);
    total += seconds(start);
    if (err) {
      state.SkipWithError(err->Message().c_str());
      return;
    }
    state.PauseTiming();
    const double arrow = static_cast<double>(bytes.size());
    arrowMB = arrow / 1e6;
    heapX = static_cast<double>(peakHeap.load() - heapBefore) / arrow;
    rssX = static_cast<double>(statusBytes("VmHWM") - rssBefore) / arrow;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["arrow_mb"] = arrowMB;
  state.counters["heap_x"] = heapX;
  state.counters["rss_x"] = rssX;
  state.counters["feed_ms"] = steps.feed;
  state.counters["done_ms"] = steps.done;
  state.counters["wide_ms"] = steps.wide;
  state.counters["arrow_ms"] = steps.arrow;
  if (feedRate > 0) state.counters["of_feed"] = static_cast<double>(kRows * state.iterations()) / total / feedRate;
}

// ---- A table whose every row is a series of its own --------------------------------------------

constexpr int kDistinctRows = 1000000;

// Rows of a time_ column, a pod of its own per time and kValues floats, in time order or shuffled.
class DistinctRows {
 public:
  explicit DistinctRows(bool shuffled) : order_(kDistinctRows) {
    std::vector<ColSchema> cols{{"time_", DataType::TIME64NS, {}}, {"pod", DataType::STRING, {}}};
    for (int v = 0; v < kValues; ++v) cols.push_back({"value_" + std::to_string(v), DataType::FLOAT64, {}});
    md_ = ovapi::types::TableMetadata::New("pods", std::move(cols));
    record_.TableMetadata = &md_;
    auto col = [&](size_t i) { return std::make_shared<const ColSchema>(md_.ColInfo[i]); };
    time_ = std::make_shared<ovapi::types::Time64NSValue>(col(0));
    pod_ = std::make_shared<ovapi::types::StringValue>(col(1));
    record_.Data = {time_, pod_};
    for (int v = 0; v < kValues; ++v) {
      values_.push_back(std::make_shared<ovapi::types::Float64Value>(col(2 + v)));
      record_.Data.push_back(values_.back());
    }
    for (int i = 0; i < kDistinctRows; ++i) order_[static_cast<size_t>(i)] = i;
    uint64_t x = 88172645463325252u;  // xorshift: the same shuffle every run
    for (size_t i = order_.size() - 1; shuffled && i > 0; --i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::swap(order_[i], order_[x % (i + 1)]);
    }
  }
  const ovapi::types::TableMetadata& Metadata() const { return md_; }

  void Feed(const ovrt::Context& ctx, ovapi::TableRecordHandler& handler) {
    for (int t : order_) {
      time_->ScanInt64(int64_t{1700000000} * 1000000000 + int64_t{t} * 1000000000);
      pod_->ScanString("checkout-service-" + std::to_string(t));
      for (int v = 0; v < kValues; ++v) values_[v]->ScanFloat64(static_cast<double>(t % 1000) * 0.25 + v);
      (void)handler.HandleRecord(ctx, record_);
    }
  }

 private:
  std::vector<int> order_;
  ovapi::types::TableMetadata md_;
  ovapi::types::Record record_;
  std::shared_ptr<ovapi::types::Time64NSValue> time_;
  std::shared_ptr<ovapi::types::StringValue> pod_;
  std::vector<std::shared_ptr<ovapi::types::Float64Value>> values_;
};

double heapMB(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }
// The peak of the live heap starts again from what is live now.
void resetPeakHeap() { peakHeap.store(liveHeap.load()); }

void BM_Tables_RefusedWide(benchmark::State& state) {
  DistinctRows source(false);
  ovrt::Context ctx;
  double longMB = 0, peakX = 0;
  for (auto _ : state) {
    const int64_t base = liveHeap.load();
    std::optional<host::data::Frame> frame;
    {
      pkg::OrvaneToGrafanaTableMux mux;
      auto [handler, err] = mux.AcceptTable(ctx, source.Metadata());
      (void)handler->HandleInit(ctx, source.Metadata());
      source.Feed(ctx, *handler);
      (void)handler->HandleDone(ctx);
      frame = mux.Printers().front()->TakeFrame();
    }
    const int64_t held = liveHeap.load() - base;
    resetPeakHeap();
    host::data::FillMissing nulls{host::data::FillMode::Null};
    const host::data::WideSizeCheck limit = pkg::wideSizeLimit(*frame, pkg::kWideCellsFloor);
    auto [wide, wideErr] = host::data::LongToWide(std::move(*frame), &nulls, limit);
    if (!wideErr) {
      state.SkipWithError("the table was widened");
      return;
    }
    longMB = heapMB(held);
    peakX = static_cast<double>(peakHeap.load() - base) / static_cast<double>(held);
  }
  state.counters["long_mb"] = longMB;
  state.counters["peak_x"] = peakX;
}

void BM_Tables_ShuffledDone(benchmark::State& state) {
  DistinctRows source(true);
  ovrt::Context ctx;
  double longMB = 0, peakX = 0;
  for (auto _ : state) {
    const int64_t base = liveHeap.load();
    pkg::OrvaneToGrafanaTableMux mux;
    auto [handler, err] = mux.AcceptTable(ctx, source.Metadata());
    (void)handler->HandleInit(ctx, source.Metadata());
    source.Feed(ctx, *handler);
    const int64_t held = liveHeap.load() - base;
    resetPeakHeap();
    if (auto doneErr = handler->HandleDone(ctx)) {
      state.SkipWithError(doneErr->Message().c_str());
      return;
    }
    longMB = heapMB(held);
    peakX = static_cast<double>(peakHeap.load() - base) / static_cast<double>(held);
  }
  state.counters["long_mb"] = longMB;
  state.counters["peak_x"] = peakX;
}

BENCHMARK(BM_Tables_FeedOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Tables_Answer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Tables_RefusedWide)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Tables_ShuffledDone)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
