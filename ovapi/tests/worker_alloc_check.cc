// A decryption worker that cannot have the memory for a batch fails only that batch's query, with
// an error: the process lives on, and the same workers serve the next query.
//
// A test binary of its own: it replaces the global operator new so that it can make allocations
// fail on the decryption workers' threads only.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <exception>
#include <string>
#include <thread>

#include "ovapi/proto/register.h"
#include "ovapi/results.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/decrypt_workers.h"

namespace {

// While set, every allocation on a thread named as a busy decryption worker fails: with
// std::bad_alloc, or with another exception when `otherException` is set.
std::atomic<bool> failOnWorkers{false};
std::atomic<bool> otherException{false};
std::atomic<int> failed{0};

// An exception other than std::bad_alloc, made without allocating.
struct NoRoom : std::exception {
  const char* what() const noexcept override { return "no room for the batch"; }
};

bool OnABusyWorker() noexcept {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "ov-decrypt") == 0;
}

void* Allocate(size_t size) {
  if (failOnWorkers.load(std::memory_order_relaxed) && OnABusyWorker()) {
    failed.fetch_add(1);
    if (otherException.load()) throw NoRoom();
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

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

}  // namespace
