// A decryption worker that cannot have the memory for a batch fails only that batch's query, with
// an error: the process lives on, and the same workers serve the next query. And what a run holds,
// against every block operator new hands out on any thread, stays within what reading ahead may
// hold (ovapi/read_ahead.h, rule 4).
//
// A test binary of its own: it replaces the global operator new and delete, to make allocations
// fail on the decryption workers' threads only, and to meter every block (its bytes kept in a
// header of its own, so that its freeing is metered at the same size).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <thread>

#include "ovapi/proto/register.h"
#include "ovapi/read_ahead_policy.h"
#include "ovapi/results.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/decrypt_workers.h"
#include "runtime/room.h"

namespace {

// While set, every allocation on a thread named as a busy decryption worker fails: with
// std::bad_alloc, or with another exception when `otherException` is set.
std::atomic<bool> failOnWorkers{false};
std::atomic<bool> otherException{false};
std::atomic<int> failed{0};

// The blocks operator new holds now, at the allocator's size for each block's bytes (the size a
// room counts), and the most held at once since the peak was last set to what is held.
std::atomic<int64_t> heldNow{0};
std::atomic<int64_t> heldPeak{0};

// An exception other than std::bad_alloc, made without allocating.
struct NoRoom : std::exception {
  const char* what() const noexcept override { return "no room for the batch"; }
};

bool OnABusyWorker() noexcept {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "ov-decrypt") == 0;
}

constexpr size_t kHeader = 16;

void Meter(size_t n, int sign) noexcept {
  const int64_t now = heldNow.fetch_add(sign * static_cast<int64_t>(ovrt::AllocatorBlock(n))) +
                      sign * static_cast<int64_t>(ovrt::AllocatorBlock(n));
  int64_t peak = heldPeak.load(std::memory_order_relaxed);
  while (now > peak && !heldPeak.compare_exchange_weak(peak, now)) {
  }
}

void* Allocate(size_t size) {
  if (failOnWorkers.load(std::memory_order_relaxed) && OnABusyWorker()) {
    failed.fetch_add(1);
    if (otherException.load()) throw NoRoom();
    throw std::bad_alloc();
  }
  if (auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader))) {
    std::memcpy(p, &size, sizeof size);
    Meter(size, +1);
    return p + kHeader;
  }
  throw std::bad_alloc();
}

void Free(void* q) noexcept {
  if (q == nullptr) return;
  unsigned char* p = static_cast<unsigned char*>(q) - kHeader;
  size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  Meter(size, -1);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace {

using namespace ovapi_testing;

std::deque<Item> Batches(int n) {
  std::deque<Item> items{{Meta(DataType::INT64), nullptr}};
  for (int64_t i = 0; i < n; ++i) items.push_back({Encrypted(Jwe(Ints(i * 4, 4))), nullptr});
  return items;
}

TEST(DecryptWorkers, AnAllocationFailureOnAWorkerFailsOnlyItsQuery) {
  ovproto::RegisterAll();
  Key();
  struct Case {
    size_t workers;
    bool other;
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{2, true}}) {
    const size_t workers = c.workers;
    SCOPED_TRACE("workers " + std::to_string(workers) + (c.other ? ", another exception" : ", std::bad_alloc"));
    otherException.store(c.other);
    CountingMuxer mux;
    // Rows handed on slowly: the workers decode ahead while they are (an idle calling thread
    // decodes the batch at the front itself).
    mux.onRow = [](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    auto stream = std::make_shared<ListStream>(call, Batches(16));
    ovapi::ScriptResults res(stream, call, cancel, &mux, Key().dec);
    res.SetDecryptWorkers(workers);
    failed.store(0);
    failOnWorkers.store(true);
    const ovrt::Error err = res.Stream();
    failOnWorkers.store(false);
    EXPECT_GT(failed.load(), 0) << "no batch went to a worker";
    if (c.other) {
      // Every allocation fails there, the error's own too: the worker reports the bare error.
      EXPECT_TRUE(ovrt::Is(err, ovapi::utils::ErrWorkerFailed())) << ovrt::Text(err);
    } else {
      EXPECT_TRUE(ovrt::Is(err, ovapi::utils::ErrWorkerOutOfMemory())) << ovrt::Text(err);
    }
    EXPECT_LT(mux.rows, 16 * 4);
    EXPECT_EQ(res.Close(), nullptr);

    // The next query on the same workers.
    CountingMuxer next;
    next.onRow = mux.onRow;
    auto [call2, cancel2] = ovrt::WithCancel(ovrt::Context());
    auto stream2 = std::make_shared<ListStream>(call2, Batches(16));
    ovapi::ScriptResults again(stream2, call2, cancel2, &next, Key().dec);
    again.SetDecryptWorkers(workers);
    EXPECT_EQ(again.Stream(), nullptr);
    EXPECT_EQ(next.rows, 16 * 4);
    EXPECT_GT(again.BatchesDecodedAhead(), 0u);
    EXPECT_EQ(again.Close(), nullptr);
  }
}


// A table "a" of eight columns as a panel's query gives them: time, pod, cpu, bytes, ready, upid,
// service, count.
Resp EightColumnMeta() {
  const std::pair<const char*, DataType> cols[] = {
      {"time_", DataType::TIME64NS}, {"pod", DataType::STRING},    {"cpu", DataType::FLOAT64},
      {"bytes", DataType::INT64},    {"ready", DataType::BOOLEAN}, {"upid", DataType::UINT128},
      {"service", DataType::STRING}, {"count", DataType::INT64}};
  Resp r = Meta(DataType::TIME64NS);
  auto& columns = *tamrikpb::GetMetaData(r.get())->Relation->Columns;
  columns.clear();
  for (auto [name, type] : cols) {
    auto ci = std::make_shared<Relation_ColumnInfo>();
    ci->ColumnName = name;
    ci->ColumnType = type;
    columns.push_back(ci);
  }
  return r;
}

std::shared_ptr<Column> ColumnOf(std::shared_ptr<isColumn_ColData> d) {
  auto c = std::make_shared<Column>();
  c->ColData = std::move(d);
  return c;
}

RowBatchData EightColumns(int rows) {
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
    t->Data->push_back(1700000000000000000 + int64_t{i} * 1000000);
    pod->Data->push_back("pod-" + std::to_string(i % 37) + "-abcde");
    cpu->Data->push_back(i * 0.001);
    bytes->Data->push_back(int64_t{i} * 4096);
    ready->Data->push_back(i % 3 != 0);
    auto u = std::make_shared<UInt128>();
    u->High = uint64_t(i) << 32;
    u->Low = uint64_t(i) * 7919;
    upid->Data->push_back(u);
    svc->Data->push_back("ns/service-" + std::to_string(i % 5));
    count->Data->push_back(i);
  }
  RowBatchData b;
  b.TableID = "a";
  b.NumRows = rows;
  b.Cols = std::vector<std::shared_ptr<Column>>{
      ColumnOf(std::make_shared<Column_Time64NsData>(t)),   ColumnOf(std::make_shared<Column_StringData>(pod)),
      ColumnOf(std::make_shared<Column_Float64Data>(cpu)),  ColumnOf(std::make_shared<Column_Int64Data>(bytes)),
      ColumnOf(std::make_shared<Column_BooleanData>(ready)), ColumnOf(std::make_shared<Column_Uint128Data>(upid)),
      ColumnOf(std::make_shared<Column_StringData>(svc)),   ColumnOf(std::make_shared<Column_Int64Data>(count))};
  return b;
}

// What a run held at most (beyond what it held before, the responses excepted: the test holds
// them), and its ReadAheadPeak.
struct Held {
  int64_t peak = 0;
  size_t counted = 0;
};

// Each Recv of a list's responses takes a while, as a connection's does.
class SlowStream final : public StreamStub {
 public:
  explicit SlowStream(std::shared_ptr<ListStream> list) : list_(std::move(list)) {}
  ovrt::Result<std::shared_ptr<tamrikpb::ExecuteScriptResponse>> Recv() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return list_->Recv();
  }
  const ovrt::Context& Context() const override { return list_->Context(); }

 private:
  std::shared_ptr<ListStream> list_;
};

enum class Pace { Fast, SlowRows, SlowRecv };

// Eight small batches, then `largeCount` whose need passes the budget, streamed with `workers`
// (0: in turn): rows handed on at once or slowly, or each response received slowly.

Held Stream(const std::string& small, const std::string& large, int largeRows, int largeCount, size_t workers,
            Pace pace) {
  std::deque<Item> items{{EightColumnMeta(), nullptr}};
  for (int i = 0; i < 8; ++i) items.push_back({Encrypted(small), nullptr});
  for (int i = 0; i < largeCount; ++i) items.push_back({Encrypted(large), nullptr});
  const std::deque<Item> kept = items;  // so that the encrypted bytes stay where they are
  CountingMuxer mux;
  if (pace == Pace::SlowRows) {
    mux.onRow = [](int64_t row) {
      if (row % 10000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
  auto list = std::make_shared<ListStream>(call, std::move(items));
  std::shared_ptr<tamrikpb::TamrikService_ExecuteScriptClient> stream = list;
  if (pace == Pace::SlowRecv) stream = std::make_shared<SlowStream>(list);
  ovapi::ScriptResults res(stream, call, cancel, &mux, Key().dec);
  res.SetDecryptWorkers(workers);
  const int64_t before = heldNow.load();
  heldPeak.store(before);
  EXPECT_EQ(res.Stream(), nullptr);
  const Held held{heldPeak.load() - before, res.ReadAheadPeak()};
  EXPECT_EQ(mux.rows, 8 * 1000 + int64_t{largeCount} * largeRows);
  EXPECT_EQ(res.Close(), nullptr);
  return held;
}

// The parts of the next test, one case each: large batches of `rows` each (`count` of them, behind
// 8 small ones) streamed with `workers`, at one pace.
struct BoundPart {
  int rows;
  int count;
  size_t workers;
  Pace pace;
};
constexpr BoundPart kBoundParts[] = {
    {170000, 4, 1, Pace::Fast}, {170000, 4, 1, Pace::SlowRows}, {170000, 4, 1, Pace::SlowRecv},
    {170000, 4, 8, Pace::Fast}, {170000, 4, 8, Pace::SlowRows}, {170000, 4, 8, Pace::SlowRecv},
    {40000, 6, 2, Pace::Fast},  {40000, 6, 2, Pace::SlowRows},  {40000, 6, 2, Pace::SlowRecv},
};
std::string BoundPartName(const BoundPart& p) {
  return "Rows" + std::to_string(p.rows) + "Workers" + std::to_string(p.workers) +
         (p.pace == Pace::SlowRows ? "RowsHandedOnSlowly" : p.pace == Pace::SlowRecv ? "SlowRecv" : "Fast");
}
void PrintTo(const BoundPart& p, std::ostream* os) { *os << BoundPartName(p); }

// Each part a test of its own, so that each stays well within its time limit on a loaded machine.
class ReadAheadBound : public ::testing::TestWithParam<BoundPart> {};

// Batches whose need passes the budget, behind small ones that set the estimate: every block the
// run holds at once is at most what reading in turn holds (the front's batch being decoded, or
// handed on) and, beside it, what is read ahead: the budget, or one batch alone, which is given
// to a worker only while the calling thread decodes no batch. So a batch alone lies beside a
// decoded batch being handed on, never beside another batch's decoding. What the run counts
// holds the same: the budget and a batch the calling thread decoded, or one batch alone (its room
// up to an eighth more than it needs).
TEST_P(ReadAheadBound, WhatARunHoldsAgainstEveryBlock) {
  ovproto::RegisterAll();
  Key();
  const BoundPart& c = GetParam();
  const std::string small = Jwe(EightColumns(1000));
  const std::string large = Jwe(EightColumns(c.rows));
  const size_t held = DecodingOf(large).held;
  // What reading in turn holds at most: the batch being decoded, as this stream's hints have
  // it decoded (its need).
  const int64_t need = Stream(small, large, c.rows, c.count, 0, Pace::Fast).peak;
  ovapi::ReadAheadPolicy policy;
  policy.SetWorkers(c.workers);
  ASSERT_GT(static_cast<size_t>(need), policy.Budget()) << "the large batches must fit no budget";
  const int64_t budget = static_cast<int64_t>(policy.Budget());
  // Beside them, a megabyte for the handler's rows, the queue's nodes and the threads' own.
  const int64_t bound = std::max(budget + need, need + static_cast<int64_t>(held)) + int64_t{kMiB};
  const size_t counted =
      std::max(policy.Budget() + held, static_cast<size_t>(need) + static_cast<size_t>(need) / 8) + kMiB;
  const Held h = Stream(small, large, c.rows, c.count, c.workers, c.pace);
  EXPECT_LE(h.peak, bound) << "in turn " << need << ", a decoded batch " << held;
  EXPECT_LE(h.counted, counted) << "in turn " << need << ", a decoded batch " << held;
  RecordProperty("held", std::to_string(static_cast<double>(h.peak) / kMiB) + " MiB held, " +
                             std::to_string(static_cast<double>(h.counted) / kMiB) + " counted, in turn " +
                             std::to_string(static_cast<double>(need) / kMiB));
}

INSTANTIATE_TEST_SUITE_P(EveryPart, ReadAheadBound, ::testing::ValuesIn(kBoundParts),
                         [](const ::testing::TestParamInfo<BoundPart>& info) { return BoundPartName(info.param); });

}  // namespace
