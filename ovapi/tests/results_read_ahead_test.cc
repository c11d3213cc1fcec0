// Encrypted results read ahead by the decryption workers: every way out of a run leaves nothing
// with the workers, nothing is handed on once the call is cancelled, what a run holds read ahead
// stays within its budget and one batch, and the stream's end is given once, as when each batch
// is decrypted in its turn.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovapi/errdefs/errdefs.h"
#include "ovapi/proto/register.h"
#include "ovapi/results.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/kept_threads.h"
#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/tests/allocated.h"
#include "ovapi/utils/tests/on_one_core.h"
#include "ovapi/utils/tests/threads.h"
#include "runtime/grpc/status.h"
#include "runtime/no_destructor.h"
#include "runtime/tests/heap_count.h"

namespace {

using namespace tamrikpb;
using namespace ovapi_testing;
using ovapi::ScriptResults;

// What a run may hold read ahead per decryption worker it may use.
constexpr size_t kBudgetPerWorker = 4 * kMiB;

// Decryption workers of this process that hold a batch.
int BusyWorkers() { return ThreadsNamed("ov-decrypt"); }

// Gives its responses, then waits in Recv until its context ends (the call is cancelled) and
// fails with CANCELLED. WaitBlocked returns once a Recv waits.
class HangingStream final : public StreamStub {
 public:
  HangingStream(const ovrt::Context& call, std::deque<Resp> resps) : resps_(std::move(resps)) {
    std::tie(ctx_, end_) = ovrt::WithCancel(call);
    ctx_.OnCancel([s = sync_] {
      std::lock_guard lock(s->mu);
      s->cancelled = true;
      s->cv.notify_all();
    });
  }
  ovrt::Result<std::shared_ptr<ExecuteScriptResponse>> Recv() override {
    if (!resps_.empty()) {
      Resp r = std::move(resps_.front());
      resps_.pop_front();
      return {r, nullptr};
    }
    std::unique_lock lock(sync_->mu);
    sync_->blocked = true;
    sync_->cv.notify_all();
    sync_->cv.wait(lock, [&] { return sync_->cancelled; });
    return {nullptr, ovrt::StatusErrorf(grpc::StatusCode::CANCELLED, "context canceled")};
  }
  void WaitBlocked() {
    std::unique_lock lock(sync_->mu);
    sync_->cv.wait(lock, [&] { return sync_->blocked; });
  }
  const ovrt::Context& Context() const override { return ctx_; }

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool blocked = false;
    bool cancelled = false;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<Resp> resps_;
  ovrt::Context ctx_;
  ovrt::CancelFunc end_;
};

class ReadAheadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ovproto::RegisterAll();
    Key();
  }

  // Results over a listed stream, for a call made from `parent`.
  std::unique_ptr<ScriptResults> Make(std::deque<Item> items, size_t workers, const ovrt::Context& parent = {}) {
    auto [call, cancel] = ovrt::WithCancel(parent);
    auto stream = std::make_shared<ovapi_testing::ListStream>(call, std::move(items));
    auto res = std::make_unique<ScriptResults>(stream, call, cancel, &mux_, Key().dec);
    res->SetDecryptWorkers(workers);
    return res;
  }

  CountingMuxer mux_;
};

// A handler's exception leaves Stream while a worker decodes a large batch behind the small one
// being handed on; the query then closes and drops the results at once, as the data source does.
TEST_F(ReadAheadTest, AHandlerThatThrowsLeavesNothingWithTheWorkers) {
  std::deque<Item> items{{Meta(DataType::STRING), nullptr}, {Encrypted(Jwe(Strings({"small"}))), nullptr}};
  for (uint32_t i = 0; i < 20; ++i) {
    std::vector<std::string> values;
    for (uint32_t r = 0; r < 4; ++r) values.push_back(Letters(kMiB / 4, i * 4 + r));
    items.push_back({Encrypted(Jwe(Strings(std::move(values)))), nullptr});
  }
  mux_.throwAtRow = 0;
  auto res = Make(std::move(items), 3);
  EXPECT_THROW(static_cast<void>(res->Stream()), std::bad_alloc);
  EXPECT_EQ(BusyWorkers(), 0) << "batches of the run are still being decrypted";
  EXPECT_EQ(res->Close(), nullptr);
  res.reset();
  EXPECT_EQ(mux_.rows, 1);

  // The workers then serve the next query.
  std::deque<Item> next{{Meta(DataType::INT64), nullptr}};
  for (int64_t i = 0; i < 8; ++i) next.push_back({Encrypted(Jwe(Ints(i * 4, 4))), nullptr});
  mux_.throwAtRow = -1;
  mux_.rows = 0;
  auto again = Make(std::move(next), 3);
  EXPECT_EQ(again->Stream(), nullptr);
  EXPECT_EQ(mux_.rows, 8 * 4);
  EXPECT_EQ(again->Close(), nullptr);
}

// No row waits for a later response: while Recv waits, the rows of every response received are
// handed on, as in turn. Once the call is cancelled, by Close or by the caller, no handler is
// called again.
TEST_F(ReadAheadTest, NothingIsHandedOnAfterTheCallIsCancelled) {
  for (size_t workers : {size_t{0}, size_t{1}, size_t{2}, size_t{4}}) {
    for (bool byClose : {true, false}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + (byClose ? ", Close" : ", the caller cancels"));
      CountingMuxer mux;
      std::deque<Resp> resps{Meta(DataType::INT64)};
      for (int64_t i = 0; i < 6; ++i) resps.push_back(Encrypted(Jwe(Ints(i * 2, 2))));
      auto [caller, cancelCaller] = ovrt::WithCancel(ovrt::Context());
      auto [call, cancel] = ovrt::WithCancel(caller);
      auto stream = std::make_shared<HangingStream>(call, std::move(resps));
      ScriptResults res(stream, call, cancel, &mux, Key().dec);
      res.SetDecryptWorkers(workers);

      ovrt::Error streamErr;
      std::thread reader([&] { streamErr = res.Stream(); });
      stream->WaitBlocked();
      if (workers == 0) {
        EXPECT_EQ(mux.calls.load(), 2u + 12u);  // in turn, all was handed on before Recv waited
      }
      EXPECT_TRUE(Eventually([&] { return mux.calls.load() == 2u + 12u; }))
          << "handed on while Recv waits: " << mux.calls.load() << " of 14 calls";
      const size_t before = mux.calls.load();
      EXPECT_EQ(before, 2u + 12u);
      if (byClose) {
        EXPECT_EQ(res.Close(), nullptr);  // returns once Stream has
        EXPECT_EQ(mux.calls.load(), before);
        reader.join();
      } else {
        cancelCaller();
        reader.join();
        EXPECT_EQ(mux.calls.load(), before);
        EXPECT_EQ(res.Close(), nullptr);
      }
      EXPECT_EQ(ovrt::Code(streamErr), grpc::StatusCode::CANCELLED) << ovrt::Text(streamErr);
      EXPECT_EQ(BusyWorkers(), 0);
      EXPECT_EQ(res.Stream().get(), ovapi::errdefs::ErrStreamClosed().get());
    }
  }
}

// A cancellation while a batch is handed on lets that batch finish (its rows are checked against
// the context every 4096 rows) and drops every batch read ahead behind it, decoded or not: nothing
// more is decoded on the calling thread. The batches are larger than a small first batch, so the
// first goes to the workers and the rest are read ahead; the handler cancels at the first row once
// several are decoded.
TEST_F(ReadAheadTest, BatchesReadAheadAreDroppedOnceTheCallIsCancelled) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    for (bool byClose : {true, false}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + (byClose ? ", Close" : ", the caller cancels"));
      CountingMuxer mux;
      std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
      for (uint32_t i = 0; i < 12; ++i) {
        items.push_back({Encrypted(Jwe(Strings({Letters(24 << 10, 2 * i), Letters(24 << 10, 2 * i + 1)}))), nullptr});
      }
      ASSERT_GT(items[1].resp->Size(), 32 << 10);
      auto [caller, cancelCaller] = ovrt::WithCancel(ovrt::Context());
      auto [call, cancel] = ovrt::WithCancel(caller);
      auto stream = std::make_shared<ListStream>(call, std::move(items));
      ScriptResults res(stream, call, cancel, &mux, Key().dec);
      res.SetDecryptWorkers(workers);
      std::atomic<int> decoded{0};
      std::atomic<int> decodedHere{0};
      int decodedHereBefore = -1;
      ovapi::ReadAhead::Seams seams;
      seams.decoded = [&](bool onWorker) {
        ++decoded;
        if (!onWorker) ++decodedHere;
      };
      res.SetReadAheadSeams(std::move(seams));
      std::thread closer;
      mux.onRow = [&, c = call, cc = cancelCaller](int64_t row) {
        if (row != 0) return;
        EXPECT_TRUE(Eventually([&] { return decoded.load() >= 4; })) << "nothing was read ahead";
        decodedHereBefore = decodedHere.load();
        if (!byClose) {
          cc();
          return;
        }
        closer = std::thread([&] { EXPECT_EQ(res.Close(), nullptr); });
        while (!c.Done()) std::this_thread::yield();
      };
      const ovrt::Error err = res.Stream();
      if (closer.joinable()) closer.join();
      EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::CANCELLED) << ovrt::Text(err);
      EXPECT_EQ(mux.rows, 2);
      EXPECT_EQ(decodedHere.load(), decodedHereBefore) << "decoded on the calling thread after the cancellation";
      EXPECT_EQ(BusyWorkers(), 0);
    }
  }
}

// Nothing is decrypted for a cancelled call, on the calling thread either: a small first batch
// read and not yet decoded when the call is cancelled stays as it was read, and Stream gives the
// cancellation. The cancellation comes at the step of the reading loop right after that batch
// was received.
TEST_F(ReadAheadTest, NothingIsDecodedHereForACancelledCall) {
  for (size_t workers : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    CountingMuxer mux;
    std::deque<Item> items{{Meta(DataType::INT64), nullptr}, {Encrypted(Jwe(Ints(0, 2))), nullptr}};
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    auto stream = std::make_shared<ListStream>(call, std::move(items));
    ScriptResults res(stream, call, cancel, &mux, Key().dec);
    res.SetDecryptWorkers(workers);
    int decoded = 0;
    int stepsAfterMetadata = 0;
    ovapi::ReadAhead::Seams seams;
    seams.decoded = [&](bool) { ++decoded; };
    // Steps after the metadata's two calls: the first receives the batch, the second would
    // decode it.
    seams.at = [&, cc = cancel](ovapi::ReadAhead::Point) {
      if (mux.calls.load() >= 2 && ++stepsAfterMetadata == 2) cc();
    };
    res.SetReadAheadSeams(std::move(seams));
    const ovrt::Error err = res.Stream();
    EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::CANCELLED) << ovrt::Text(err);
    EXPECT_EQ(stepsAfterMetadata, 2);
    EXPECT_EQ(decoded, 0);
    EXPECT_EQ(mux.rows, 0);
    EXPECT_EQ(BusyWorkers(), 0);
    EXPECT_EQ(res.Close(), nullptr);
  }
}

// Holds every decryption worker of the process in a job of its own, as other queries would hold
// them, so that the batches a run submits stay queued: until Release, and on every way out of the
// case at the latest (a failed expectation or assertion included), when the guard lets them go
// and waits until each has handed its job back, so that nothing of the case is left with a worker.
class HeldWorkers {
 public:
  // Every worker the process may run, each given a job that it holds; Held() says whether they
  // all took theirs (within a minute, however loaded the machine).
  HeldWorkers() : source_(std::make_shared<Source>()) {
    const size_t all = std::min<size_t>(ovapi::utils::UsableCores(), ovapi::utils::kMaxDecryptWorkers);
    source_->jobs.resize(all);
    for (size_t i = 0; i < all; ++i) {
      if (!ovapi::utils::DecryptWorkers::Shared().Post(source_, true)) return;
    }
    std::unique_lock lock(source_->mu);
    held_ = source_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return source_->holding == all; });
  }
  // Lets every worker go, and waits until each job taken is handed back; the posts not yet taken
  // are dropped.
  ~HeldWorkers() {
    Release();
    ovapi::utils::DecryptWorkers::Shared().Forget(source_.get());
    std::unique_lock lock(source_->mu);
    source_->cv.wait(lock, [&] { return source_->finished == source_->taken; });
  }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

  bool Held() const { return held_; }
  // Lets the workers go on: each hands its job back and is free for the batches queued.
  void Release() {
    std::lock_guard lock(source_->mu);
    source_->released = true;
    source_->cv.notify_all();
  }

 private:
  // A worker holds its job in Options, which waits for the release; once released, no job is
  // given out.
  struct Source final : ovapi::utils::DecryptWorkers::Source {
    ovapi::utils::DecryptJob* Take() noexcept override {
      std::lock_guard lock(mu);
      return released || taken == jobs.size() ? nullptr : &jobs[taken++];
    }
    const ovapi::utils::DecryptionOptions* Options() const noexcept override {
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return Key().dec.get();
    }
    size_t Admit(ovapi::utils::DecryptJob&, size_t total) noexcept override { return total; }
    void Finish(ovapi::utils::DecryptJob&, ovapi::utils::DecryptJob::Outcome) noexcept override {
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    }

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ovapi::utils::DecryptJob> jobs;
    size_t taken = 0;
    mutable size_t holding = 0;
    size_t finished = 0;
    bool released = false;
  };

  std::shared_ptr<Source> source_;
  bool held_ = false;
};

// A call of string batches, one per JWE after their metadata, whose deadline is `after` from now,
// decrypted by up to `workers` workers.
struct DeadlineCall {
  DeadlineCall(const std::vector<std::string>& jwes, std::chrono::milliseconds after, int workers)
      : deadline(ovrt::Context::Clock::now() + after),
        call(ovrt::WithDeadline(ovrt::Context(), deadline)),
        res(std::make_shared<ListStream>(call.first, Items(jwes)), call.first, call.second, &mux, Key().dec) {
    res.SetDecryptWorkers(workers);
  }
  static std::deque<Item> Items(const std::vector<std::string>& jwes) {
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
    for (const std::string& jwe : jwes) items.push_back({Encrypted(jwe), nullptr});
    return items;
  }

  const ovrt::Context::Clock::time_point deadline;
  const std::pair<ovrt::Context, ovrt::CancelFunc> call;
  CountingMuxer mux;
  ScriptResults res;
};

// A case with a deadline cannot keep a loaded machine from passing it during the case's own
// set-up, before what the case looks at could happen (the workers held, the batches queued, the
// calling thread at the front): such a try shows nothing, and is told apart and made again with
// twice the time. The first try's deadline has passed before it begins, as on a machine too slow
// for any, so that every run takes that way too. The last try is not told apart: it is judged as
// it came, every check of the case made on what it saw, so that a case whose every try came too
// late says what went wrong in the last (the product may be what kept it from its point), under a
// trace that says the deadline passed during its set-up. Whatever a try came to, it leaves no
// worker held or busy. `tryOnce(after, last)` gives Try::TooLate only when `last` is false.
enum class Try { InTime, TooLate };
template <class F>
::testing::AssertionResult TriedInTime(std::chrono::milliseconds first, F tryOnce) {
  constexpr int kTries = 8;
  auto after = std::chrono::milliseconds(0);
  for (int tries = 1; tries <= kTries; ++tries) {
    const Try t = tryOnce(after, tries == kTries);
    if (!Eventually([] { return BusyWorkers() == 0; })) {
      return ::testing::AssertionFailure() << "a worker was still held or busy after a try";
    }
    if (t == Try::InTime) return ::testing::AssertionSuccess();
    after = tries == 1 ? first : 2 * after;
  }
  return ::testing::AssertionFailure() << "the last try gave Try::TooLate";
}

// The trace over the checks of the last try when its deadline too passed during its set-up.
std::string LateLastTry(std::chrono::milliseconds after) {
  return "every try came too late, the last with a deadline " + std::to_string(after.count()) +
         " ms ahead, which passed during its set-up: judged as it came";
}

// Gives one job per post, each decoded afresh, and notes the thread that takes it.
class OneJobAtATime final : public ovapi::utils::DecryptWorkers::Source {
 public:
  explicit OneJobAtATime(const std::string& jwe) : jwe_(jwe) {}
  ovapi::utils::DecryptJob* Take() noexcept override {
    std::lock_guard lock(mu_);
    job_ = ovapi::utils::DecryptJob{};
    job_.given.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe_.data()), jwe_.size());
    job_.given.room = SIZE_MAX;
    taker_ = static_cast<pid_t>(::syscall(SYS_gettid));
    return &job_;
  }
  size_t Admit(ovapi::utils::DecryptJob&, size_t total) noexcept override { return total; }
  void Finish(ovapi::utils::DecryptJob&, ovapi::utils::DecryptJob::Outcome) noexcept override {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  const ovapi::utils::DecryptionOptions* Options() const noexcept override { return Key().dec.get(); }
  // Posts one job and waits until it is handed back; the thread that decoded it.
  pid_t PostOne(const std::shared_ptr<OneJobAtATime>& self) {
    {
      std::lock_guard lock(mu_);
      finished_ = false;
    }
    if (!ovapi::utils::DecryptWorkers::Shared().Post(self, true)) return 0;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
    return taker_;
  }

 private:
  const std::string jwe_;
  std::mutex mu_;
  std::condition_variable cv_;
  ovapi::utils::DecryptJob job_;
  pid_t taker_ = 0;
  bool finished_ = false;
};

// Whether the thread sleeps (a worker at rest waits for a post).
bool Sleeping(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}
bool Sleeping(pid_t tid) { return Sleeping(std::to_string(tid)); }

// Whether every decryption worker of the process is named at rest and sleeps.
bool EveryWorkerRests() {
  if (BusyWorkers() != 0) return false;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool all = true;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "ov-decrypt-idle" && !Sleeping(e->d_name)) all = false;
  }
  ::closedir(d);
  return all;
}

// Jobs posted one after another, each once the last was handed back and its worker is at rest
// again, go to that worker whatever other workers rest: a source whose batches come one at a time
// keeps to one worker, and the memory the allocator keeps for that thread.
TEST_F(ReadAheadTest, JobsPostedOneAfterAnotherKeepToOneWorker) {
  {
    // Every worker the process may have, started and then let rest.
    const HeldWorkers every;
    ASSERT_TRUE(every.Held()) << "not every worker took a job";
  }
  ASSERT_TRUE(Eventually(EveryWorkerRests));
  auto source = std::make_shared<OneJobAtATime>(Jwe(Strings({"a", "b"})));
  std::vector<pid_t> takers;
  for (int i = 0; i < 8; ++i) {
    const pid_t taker = source->PostOne(source);
    ASSERT_NE(taker, 0);
    takers.push_back(taker);
    ASSERT_TRUE(Eventually([&] { return Sleeping(taker); }));
  }
  EXPECT_EQ(std::count(takers.begin(), takers.end(), takers.front()), 8) << ::testing::PrintToString(takers);
}

// A call past its deadline decrypts nothing more, though no callback runs at a deadline: a worker
// that comes free after it takes none of the call's queued batches (the look at the call before a
// worker takes a batch; the look under the lock is the next test's). Here every worker is held
// while the handler holds the first row until the deadline has passed, and let go then; a try
// whose deadline passed before the first row was handed on is made again.
TEST_F(ReadAheadTest, NothingIsDecryptedForACallPastItsDeadline) {
  std::vector<std::string> jwes;
  for (uint32_t i = 0; i < 6; ++i) jwes.push_back(Jwe(Strings({Letters(64 << 10, i)})));
  const auto tryOnce = [&](std::chrono::milliseconds after, bool last) {
    HeldWorkers held;
    EXPECT_TRUE(held.Held()) << "not every worker took a job";
    if (!held.Held()) return Try::InTime;
    DeadlineCall c(jwes, after, /*workers=*/4);
    const auto deadline = c.deadline;
    CountingMuxer& mux = c.mux;
    ScriptResults& res = c.res;
    std::atomic<int> byWorkers{0};
    std::atomic<int> taken{0};  // batches a worker took (and so handed back), or began a stage of
    ovapi::ReadAhead::Seams seams;
    seams.decoded = [&](bool onWorker) { byWorkers += onWorker; };
    seams.worker = [&](ovapi::ReadAhead::WorkerPoint) { ++taken; };
    seams.finish = [&](std::function<void()>) {
      ++taken;
      return false;
    };
    res.SetReadAheadSeams(std::move(seams));
    mux.onRow = [&](int64_t) {
      // Past the deadline by the clock alone: asking the context would cancel it.
      while (ovrt::Context::Clock::now() < deadline + std::chrono::milliseconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      held.Release();
      EXPECT_TRUE(Eventually([] { return BusyWorkers() == 0; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // for the workers to look at the queue
      EXPECT_EQ(byWorkers.load(), 0) << "a worker decrypted a batch past the deadline";
    };
    const ovrt::Error err = res.Stream();
    const bool tooLate = mux.rows == 0 && ovrt::Context::Clock::now() >= deadline;
    if (tooLate && !last) {
      EXPECT_EQ(res.Close(), nullptr);
      return Try::TooLate;
    }
    std::optional<::testing::ScopedTrace> trace;
    if (tooLate) trace.emplace(__FILE__, __LINE__, LateLastTry(after));
    EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::DEADLINE_EXCEEDED) << ovrt::Text(err);
    EXPECT_EQ(byWorkers.load(), 0);
    EXPECT_EQ(taken.load(), 0) << "a worker took a batch past the deadline";
    EXPECT_EQ(mux.rows, 1);
    EXPECT_EQ(res.Close(), nullptr);
    return Try::InTime;
  };
  EXPECT_TRUE(TriedInTime(std::chrono::milliseconds(200), tryOnce));
}

// A worker that looked at the call before its deadline and got the reader's lock after it begins
// nothing: it looks again under the lock (the look this test guards). Here the calling thread
// holds the lock across the deadline (in the seam of its own decode of the front) while the
// workers come free for the batches queued behind it, and lets them have the lock first. A try
// that came to its decode of the front too near the deadline for the workers to look before it
// (or after it) is made again.
TEST_F(ReadAheadTest, AWorkerThatLockedAfterTheDeadlineBeginsNothing) {
  std::vector<std::string> jwes;
  for (uint32_t i = 0; i < 3; ++i) jwes.push_back(Jwe(Strings({Letters(64 << 10, i)})));
  // What the workers come free with to look at the call before its deadline.
  constexpr auto kLook = std::chrono::milliseconds(50);
  const auto tryOnce = [&](std::chrono::milliseconds after, bool last) {
    HeldWorkers held;
    EXPECT_TRUE(held.Held()) << "not every worker took a job";
    if (!held.Held()) return Try::InTime;
    // Two workers, so that batches stay queued for a worker while the calling thread decodes the front.
    DeadlineCall c(jwes, after, /*workers=*/2);
    const auto deadline = c.deadline;
    CountingMuxer& mux = c.mux;
    ScriptResults& res = c.res;
    std::atomic<int> byWorkers{0};
    std::atomic<int> taken{0};  // batches a worker took (and so handed back), or began a stage of
    bool holding = false;       // the calling thread holds the lock across the deadline
    bool late = false;
    bool letGo = false;
    ovapi::ReadAhead::Seams seams;
    seams.worker = [&](ovapi::ReadAhead::WorkerPoint) { ++taken; };
    seams.finish = [&](std::function<void()>) {
      ++taken;
      return false;
    };
    seams.at = [&](ovapi::ReadAhead::Point p) {
      // Before the front is decoded here, the batches behind it are received and queued.
      if (p == ovapi::ReadAhead::Point::Decode) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Once the lock is let go after the deadline, the workers that wait for it have it first.
      if (p == ovapi::ReadAhead::Point::Step && holding && !letGo) {
        letGo = true;
        EXPECT_TRUE(Eventually([] { return BusyWorkers() == 0; }));
        std::this_thread::sleep_for(kLook);
      }
    };
    seams.decoded = [&](bool onWorker) {
      if (onWorker) {
        ++byWorkers;
        return;
      }
      if (holding) return;
      holding = true;
      late = ovrt::Context::Clock::now() + kLook >= deadline;
      // The workers come free and look at the call before its deadline; the lock is let go after.
      held.Release();
      std::this_thread::sleep_for(kLook);
      while (ovrt::Context::Clock::now() < deadline + std::chrono::milliseconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    res.SetReadAheadSeams(std::move(seams));
    const ovrt::Error err = res.Stream();
    const bool tooLate = late || (!holding && ovrt::Context::Clock::now() >= deadline);
    if (tooLate && !last) {
      EXPECT_EQ(res.Close(), nullptr);
      return Try::TooLate;
    }
    std::optional<::testing::ScopedTrace> trace;
    if (tooLate) trace.emplace(__FILE__, __LINE__, LateLastTry(after));
    EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::DEADLINE_EXCEEDED) << ovrt::Text(err);
    EXPECT_TRUE(letGo) << "the calling thread never held the lock across the deadline";
    held.Release();
    EXPECT_TRUE(Eventually([] { return BusyWorkers() == 0; }));
    EXPECT_EQ(byWorkers.load(), 0) << "a worker decrypted a batch past the deadline";
    EXPECT_EQ(taken.load(), 0) << "a worker took a batch past the deadline";
    EXPECT_EQ(res.Close(), nullptr);
    return Try::InTime;
  };
  EXPECT_TRUE(TriedInTime(std::chrono::milliseconds(600), tryOnce));
}

// A call that is done when the calling thread comes to decode a small first batch decodes nothing
// and starts no Recv on another thread: it only stops.
TEST_F(ReadAheadTest, ACallDoneBeforeASmallFirstBatchIsDecodedStartsNoRecv) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    std::deque<Item> items{{Meta(DataType::INT64), nullptr}, {Encrypted(Jwe(Ints(0, 4))), nullptr},
                           {Encrypted(Jwe(Ints(4, 4))), nullptr}};
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    auto stream = std::make_shared<ListStream>(call, std::move(items));
    ScriptResults res(stream, call, cancel, &mux_, Key().dec);
    res.SetDecryptWorkers(workers);
    int started = 0;
    int decoded = 0;
    ovapi::ReadAhead::Seams seams;
    seams.startRecv = [&](std::function<void()>) {
      ++started;
      return false;
    };
    seams.decoded = [&](bool) { ++decoded; };
    seams.at = [cancelCall = cancel](ovapi::ReadAhead::Point p) {
      if (p == ovapi::ReadAhead::Point::Decode) cancelCall();
    };
    res.SetReadAheadSeams(std::move(seams));
    mux_.rows = 0;
    const ovrt::Error err = res.Stream();
    EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::CANCELLED) << ovrt::Text(err);
    EXPECT_EQ(started, 0) << "a Recv was started for a call that is done";
    EXPECT_EQ(decoded, 0);
    EXPECT_EQ(mux_.rows, 0);
    EXPECT_EQ(res.Close(), nullptr);
  }
}

// With no thread to take a Recv ahead, the calling thread receives each response itself when it
// is due: a start refused, on whichever thread asked for it, leaves no Recv marked as running, so
// that every row and the stream's end are handed on. The batches fill the budget in a few, so that
// the reader asks again as each is handed on.
TEST_F(ReadAheadTest, WithNoThreadToReceiveAheadTheCallingThreadReceivesEachResponse) {
  for (size_t workers : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    constexpr int kBatches = 12;
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
    for (uint32_t i = 0; i < kBatches; ++i) {
      items.push_back({Encrypted(Jwe(Strings({Letters(512 << 10, i)}))), nullptr});
    }
    mux_.rows = 0;
    auto res = Make(std::move(items), workers);
    std::atomic<int> refused{0};
    ovapi::ReadAhead::Seams seams;
    seams.startRecv = [&](std::function<void()>) {
      ++refused;
      return false;
    };
    res->SetReadAheadSeams(std::move(seams));
    EXPECT_EQ(res->Stream(), nullptr);
    EXPECT_EQ(mux_.rows, kBatches);
    EXPECT_GT(refused.load(), 0) << "no Recv was asked of another thread";
    EXPECT_EQ(res->Close(), nullptr);
  }
}

// With every worker of the process held by other queries, the batches a run queues for the
// workers wait for none: the idle calling thread takes each one back at the front and decodes it.
TEST_F(ReadAheadTest, ACrowdedPoolLeavesTheBatchesToTheCallingThread) {
  HeldWorkers held;
  ASSERT_TRUE(held.Held()) << "not every worker took a job";
  // Should a run wait for the workers after all, they are let go once no row has been handed on
  // for a long while (however loaded the machine, a run that waits for nothing hands on its rows
  // well within it): it then ends with batches decoded ahead.
  std::atomic<int64_t> handed{0};
  mux_.onRow = [&](int64_t) { ++handed; };
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (int64_t seen = -1; seen != handed.load();) {
      seen = handed.load();
      if (cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; }) || stop.stop_requested()) return;
    }
    held.Release();
  });

  std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
  for (uint32_t i = 0; i < 8; ++i) items.push_back({Encrypted(Jwe(Strings({Letters(64 << 10, i)}))), nullptr});
  for (size_t workers : {size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    mux_.rows = 0;
    auto res = Make(items, workers);
    EXPECT_EQ(res->Stream(), nullptr);
    EXPECT_EQ(mux_.rows, 8);
    EXPECT_EQ(res->BatchesDecodedAhead(), 0u) << "the run waited for a worker";
    EXPECT_EQ(res->Close(), nullptr);
  }
  mux_.onRow = nullptr;
}

// Close on another thread while Stream waits in Recv returns only once Stream has let go of the
// results, which the caller then destroys at once. On one core, the thread that Stream's end wakes
// takes the core from it at once.
TEST_F(ReadAheadTest, CloseOnAnotherThreadLetsTheResultsBeDestroyedAtOnce) {
  OnOneCore core;
  ASSERT_TRUE(core.Pinned());
  for (size_t workers : {size_t{0}, size_t{2}}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      CountingMuxer mux;
      std::deque<Resp> resps{Meta(DataType::INT64), Encrypted(Jwe(Ints(0, 2)))};
      auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
      auto stream = std::make_shared<HangingStream>(call, std::move(resps));
      auto res = std::make_unique<ScriptResults>(stream, call, cancel, &mux, Key().dec);
      res->SetDecryptWorkers(workers);
      ovrt::Error streamErr;
      std::thread reader([&, r = res.get()] { streamErr = r->Stream(); });
      stream->WaitBlocked();
      EXPECT_EQ(res->Close(), nullptr);
      res.reset();
      reader.join();
      EXPECT_EQ(ovrt::Code(streamErr), grpc::StatusCode::CANCELLED) << ovrt::Text(streamErr);
    }
  }
}

// One batch that decodes far beyond the others (here about 700 times its encrypted size, the others
// about once) does not stop reading ahead for the rest of the results, wherever it comes.
TEST_F(ReadAheadTest, OneBatchThatDecodesFarBeyondTheOthersLeavesTheRestReadAhead) {
  const std::string compressible = Jwe(RepeatedText());
  std::vector<std::string> plain;
  for (uint32_t i = 0; i < 24; ++i) plain.push_back(Jwe(Strings({Letters(256 << 10, i)})));

  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "the compressible batch first" : "the compressible batch last");
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
    if (first) items.push_back({Encrypted(compressible), nullptr});
    for (const std::string& jwe : plain) items.push_back({Encrypted(jwe), nullptr});
    if (!first) items.push_back({Encrypted(compressible), nullptr});
    mux_.rows = 0;
    auto res = Make(std::move(items), 4);
    EXPECT_EQ(res->Stream(), nullptr);
    EXPECT_EQ(mux_.rows, 24 + 8);
    // All but the batches in flight when the estimate changes go to the workers.
    EXPECT_GE(res->BatchesDecodedAhead(), 18u);
    EXPECT_EQ(res->Close(), nullptr);
  }
}

// What a run holds read ahead is at most its budget or what decoding one batch takes, whichever
// is larger, beside the batch being handed on, however large its batches decode: here 8 MiB each
// from a JWE of a few KiB, over a budget of 4 MiB per worker.
TEST_F(ReadAheadTest, ReadAheadStaysWithinTheBudgetAndOneBatch) {
  const RowBatchData big = RepeatedText();
  const std::string jwe = Jwe(big);
  const size_t batch = static_cast<size_t>(big.Size()) + jwe.size() + 256;
  const size_t need = DecodingOf(jwe).need;
  ASSERT_GE(big.Size(), static_cast<int64_t>(8 * kMiB));
  ASSERT_LT(jwe.size(), 64u << 10);

  for (size_t workers : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
    for (int i = 0; i < 6; ++i) items.push_back({Encrypted(jwe), nullptr});
    mux_.rows = 0;
    auto res = Make(std::move(items), workers);
    // What the allocator has handed out beyond what it had before, whenever a row is handed on.
    const int64_t before = AllocatedBytes();
    int64_t alive = 0;
    mux_.onRow = [&](int64_t) { alive = std::max(alive, AllocatedBytes() - before); };
    EXPECT_EQ(res->Stream(), nullptr);
    mux_.onRow = nullptr;
    EXPECT_EQ(mux_.rows, 6 * 8);
    const size_t ahead = std::max(kBudgetPerWorker * std::max<size_t>(workers, 1), need);
    EXPECT_LE(res->ReadAheadPeak(), ahead + batch);
    // Beside what is read ahead, the batch being handed on and its current row's copy.
    EXPECT_LE(static_cast<size_t>(alive), ahead + 2 * batch + kMiB) << "bytes alive at a row";
    EXPECT_EQ(res->Close(), nullptr);
  }
}

// Gives each response decoded from its encoding when it is received, as the connection does: what
// a response holds is allocated by Recv, and goes when the results drop it.
class WireStream final : public StreamStub {
 public:
  WireStream(const ovrt::Context& call, const std::vector<ovrt::Bytes>* wire) : wire_(wire) {
    std::tie(ctx_, end_) = ovrt::WithCancel(call);
  }
  ovrt::Result<std::shared_ptr<ExecuteScriptResponse>> Recv() override {
    if (ctx_.Err()) return {nullptr, ovrt::StatusErrorf(grpc::StatusCode::CANCELLED, "context canceled")};
    if (next_ == wire_->size()) {
      end_();
      return {nullptr, ovrt::EndOfStream()};
    }
    auto r = std::make_shared<ExecuteScriptResponse>();
    if (ovrt::Error err = r->Unmarshal((*wire_)[next_++])) return {nullptr, err};
    return {r, nullptr};
  }
  const ovrt::Context& Context() const override { return ctx_; }

 private:
  const std::vector<ovrt::Bytes>* wire_;
  size_t next_ = 0;
  ovrt::Context ctx_;
  ovrt::CancelFunc end_;
};

ovrt::Bytes Wire(const Resp& r) { return r->Marshal().first; }

Resp Plain(RowBatchData b) {
  auto d = std::make_shared<QueryData>();
  d->Batch = std::make_shared<RowBatchData>(std::move(b));
  return WithData(d);
}

// The columns of the next test, one case each: a batch of one column type, encrypted, or plain
// behind an encrypted batch.
struct ColumnCase {
  DataType type;
  RowBatchData batch;
  bool encrypted;
};
constexpr const char* kColumnCases[] = {"IntsOfSmallValues", "UInt128sOfZeros", "ShortStrings",
                                        "PlainIntsOfSmallValuesBehindAnEncryptedBatch"};
#if defined(OV_ADDRESS_SANITIZER)
constexpr int64_t kRows = 128 << 10;  // the sanitizer's build hands on a quarter of the rows
#else
constexpr int64_t kRows = 512 << 10;
#endif
// What the run's threads hold beside what the run counts (the row handed on, the queue's nodes,
// the threads' own blocks), allowed in proportion to the rows: a megabyte for the whole run, and
// so well below an eighth of what the batches of a case decode to in either build, so that a room
// that counts an eighth short does not hide in it.
constexpr size_t kBeside = kMiB * static_cast<size_t>(kRows) / (512 << 10);
ColumnCase HeldAheadColumns(int index) {
  switch (index) {
    case 0:
      return {DataType::INT64, SmallInts(kRows), true};
    case 1:
      return {DataType::UINT128, UInt128s(kRows / 2), true};
    case 2: {
      std::vector<std::string> shortStrings;
      for (int i = 0; i < kRows / 10; ++i) shortStrings.emplace_back("v").append(std::to_string(100000 + i));
      return {DataType::STRING, Strings(shortStrings), true};
    }
    default:
      return {DataType::INT64, SmallInts(kRows), false};
  }
}

// Each column case a test of its own, so that each takes a few seconds however loaded the machine.
class ColumnCases : public ReadAheadTest, public ::testing::WithParamInterface<int> {};

// What a run holds ahead is counted as the memory it takes, whatever its columns decode to: the
// bytes its threads' blocks hold at every look while rows are handed on stay within the budget or
// one batch's need, whichever is larger, the response read last and the batch being handed on
// (here with what decoding it takes).
TEST_P(ColumnCases, WhatIsHeldAheadStaysWithinTheBudgetInMemoryWhateverTheColumns) {
  constexpr int kBatches = 8;
  constexpr int64_t kLook = 16 << 10;  // rows between two looks at what the run holds
  const ColumnCase c = HeldAheadColumns(GetParam());
  const std::string jwe = c.encrypted ? Jwe(c.batch) : std::string();
  const Resp resp = c.encrypted ? Encrypted(jwe) : Plain(c.batch);
  std::vector<ovrt::Bytes> wire{Wire(Meta(c.type))};
  // Plain responses behind an encrypted batch (too large to be a small first one): read ahead
  // while it is decoded and handed on.
  RowBatchData lead = Ints(0, 4096);
  uint64_t x = 1;
  for (int64_t& v : *GetInt64Data(lead.Cols->front().get())->Data) {
    v = static_cast<int64_t>(x = x * 6364136223846793005u + 1);
  }
  if (!c.encrypted) wire.push_back(Wire(Encrypted(Jwe(lead))));
  for (int i = 0; i < kBatches; ++i) wire.push_back(Wire(resp));
  // The batch being handed on, with what decoding it takes, and the response read last.
  const size_t readLast = HeldByResponse(wire.back());
  const size_t oneBatch = c.encrypted ? DecodingOf(jwe).need : readLast;
  const int64_t rows = c.batch.NumRows;
  for (size_t workers : {size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    CountingMuxer mux;
    auto res = std::make_unique<ScriptResults>(std::make_shared<WireStream>(call, &wire), call, cancel, &mux,
                                               Key().dec);
    res->SetDecryptWorkers(workers);
    // The blocks of the run's threads, counted as they are made and let go: the calling thread's,
    // the receiving thread's and each worker's from before it opens a batch. (Kept until the
    // process ends: kept threads and workers outlive the run, still joined.)
    static ovrt::NoDestructor<heapcount::Tally> kept;
    heapcount::Tally& tally = *kept;
    ovapi::ReadAhead::Seams seams;
    seams.startRecv = [](std::function<void()> task) {
      return ovapi::utils::KeptThreads::Shared().Start([task = std::move(task)] {
        heapcount::Join(kept.get());
        task();
        heapcount::Leave();
      });
    };
    seams.worker = [](ovapi::ReadAhead::WorkerPoint) { heapcount::Join(kept.get()); };
    res->SetReadAheadSeams(std::move(seams));
    int64_t alive = 0;
    mux.onRow = [&](int64_t row) {
      if (row % kLook != 0) return;
      // The first row is held a while, so that reading ahead fills what it may.
      if (row == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      alive = std::max(alive, tally.Now());
    };
    tally.Open();
    heapcount::Join(&tally);
    EXPECT_EQ(res->Stream(), nullptr);
    heapcount::Leave();
    tally.Close();
    EXPECT_EQ(mux.rows, kBatches * rows + (c.encrypted ? 0 : lead.NumRows));
    const size_t budget = std::max(kBudgetPerWorker * workers, oneBatch);
    EXPECT_LE(res->ReadAheadPeak(), budget + readLast + oneBatch);
    EXPECT_LE(static_cast<size_t>(alive), budget + readLast + oneBatch + kBeside)
        << "the run's threads held more at a row than the run may hold as it counts it (one batch " << oneBatch
        << ", the response read last " << readLast << ", " << kBeside << " beside): its count falls short of "
        << "what it holds";
    EXPECT_EQ(res->Close(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, ColumnCases, ::testing::Range(0, static_cast<int>(std::size(kColumnCases))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kColumnCases[info.param]);
                         });

// A batch decoded on the calling thread lets its encrypted bytes go once it is opened, as on a
// worker: the run never counts them beside the decoded batch (random letters, which inflate to
// about their size and decode to about that again).
TEST_F(ReadAheadTest, TheEncryptedBytesGoOnceTheBatchIsOpenedOnTheCallingThread) {
  std::vector<std::string> values;
  for (uint32_t r = 0; r < 8; ++r) values.push_back(Letters(128 << 10, r));
  const std::string jwe = Jwe(Strings(std::move(values)));
  const std::vector<ovrt::Bytes> wire{Wire(Meta(DataType::STRING)), Wire(Encrypted(jwe))};
  const size_t response = HeldByResponse(wire[1]) + ovapi::ReadAhead::NodeBytes();  // and its node in the queue
  const size_t held = DecodingOf(jwe).held;
  auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
  CountingMuxer mux;
  ScriptResults res(std::make_shared<WireStream>(call, &wire), call, cancel, &mux, Key().dec);
  res.SetDecryptWorkers(0);
  EXPECT_EQ(res.Stream(), nullptr);
  EXPECT_EQ(mux.rows, 8);
  EXPECT_LE(res.ReadAheadPeak(), std::max(response, response - ovrt::AllocatorBlock(jwe.size()) + held));
  EXPECT_EQ(res.Close(), nullptr);
}

// A small first batch that needs more than a small one stops before it takes the memory, and the
// next responses are then received while it is decoded in its turn; a call cancelled in between
// decodes it no more, and the batch received as it was cancelled is given to no worker.
TEST_F(ReadAheadTest, ACallCancelledAfterASmallFirstBatchStoppedDecodesItNoMore) {
  const std::string jwe = Jwe(Strings(std::vector<std::string>(2, std::string(kMiB, 'x'))));
  ASSERT_LE(jwe.size(), 16u << 10);
  for (size_t workers : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}, {Encrypted(jwe), nullptr}, {Encrypted(jwe), nullptr}};
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    auto stream = std::make_shared<ListStream>(call, std::move(items));
    ScriptResults res(stream, call, cancel, &mux_, Key().dec);
    res.SetDecryptWorkers(workers);
    std::atomic<int> decoded{0};
    std::atomic<int> started{0};
    std::atomic<bool> cancelled{false};
    std::atomic<int> givenAfter{0};  // batches given to a worker after the cancellation
    ovapi::ReadAhead::Seams seams;
    seams.decoded = [&](bool) { ++decoded; };
    seams.given = [&](size_t) { givenAfter += cancelled ? 1 : 0; };
    // The first Recv started elsewhere is the one started once the small decode stopped; refused,
    // it runs on the calling thread, and the call is cancelled while it receives, holding no lock:
    // before the batch it brings could be given to a worker, which would rightly decode it.
    seams.startRecv = [&](std::function<void()>) {
      ++started;
      return false;
    };
    stream->onRecv = [&, cancelCall = cancel] {
      if (started.load() == 0 || cancelled) return;
      cancelled = true;
      cancelCall();
    };
    // A reading loop that goes on after the cancellation is stopped after a while, so that it
    // fails here rather than runs until the test is timed out.
    int stepsAfter = 0;
    seams.at = [&](ovapi::ReadAhead::Point p) {
      if (p == ovapi::ReadAhead::Point::Step && cancelled && ++stepsAfter == 1000) {
        throw std::runtime_error("the reading loop went on after the call was cancelled");
      }
    };
    res.SetReadAheadSeams(std::move(seams));
    mux_.rows = 0;
    ovrt::Error err;
    EXPECT_NO_THROW(err = res.Stream());
    EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::CANCELLED) << ovrt::Text(err);
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(decoded.load(), 0) << "a batch was decoded for a cancelled call";
    EXPECT_EQ(givenAfter.load(), 0) << "a batch was given to a worker for a cancelled call";
    EXPECT_EQ(mux_.rows, 0);
    EXPECT_EQ(res.Close(), nullptr);
  }
}

// Batches that decode to a hundred times their encrypted size, all received at once: planned
// before any need is known, they are given back by the workers that find them too large and
// decoded ahead once their need is known, so more workers decode ahead at least as much as one.
TEST_F(ReadAheadTest, ACompressibleStreamIsDecodedAheadWhateverTheWorkers) {
  constexpr int kBatches = 40;
  std::vector<std::string> jwes;
  for (int i = 0; i < kBatches; ++i) {
    // Too large for a small first batch: none is decoded before the workers have them all.
    std::vector<std::string> values{Letters(20 << 10, static_cast<uint32_t>(i))};
    for (int r = 0; r < 7; ++r) values.emplace_back(128 << 10, static_cast<char>('a' + (i + r) % 26));
    jwes.push_back(Jwe(Strings(std::move(values))));
  }
  ASSERT_GT(jwes[0].size(), 16u << 10);
  ASSERT_LT(jwes[0].size(), 48u << 10);
  for (size_t workers : {size_t{1}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
    for (const std::string& jwe : jwes) items.push_back({Encrypted(jwe), nullptr});
    mux_.rows = 0;
    // Rows handed on at a pace that leaves the workers time to decode ahead.
    mux_.onRow = [](int64_t row) {
      if (row % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    auto res = Make(std::move(items), workers);
    EXPECT_EQ(res->Stream(), nullptr);
    mux_.onRow = nullptr;
    EXPECT_EQ(mux_.rows, kBatches * 8);
    EXPECT_GE(res->BatchesDecodedAhead(), static_cast<size_t>(kBatches / 2));
    EXPECT_EQ(res->Close(), nullptr);
  }
}

// After an error of the run's own, a further Stream reads on to the stream's end and gives it
// (null, or the failure that ended the stream), once; reading ahead changes none of it.
TEST_F(ReadAheadTest, AStreamAfterAnOwnErrorGivesTheStreamsEnd) {
  const ovrt::Error broken = ovrt::StatusErrorf(grpc::StatusCode::UNAVAILABLE, "connection reset");
  for (size_t workers : {size_t{0}, size_t{1}, size_t{3}}) {
    for (const ovrt::Error& end : {ovrt::Error(), broken}) {
      for (bool batchAfter : {false, true}) {
        SCOPED_TRACE("workers " + std::to_string(workers) + ", end " + ovrt::Text(end) +
                     (batchAfter ? ", a batch after the bad one" : ", the bad batch last"));
        std::deque<Item> items{{Meta(DataType::INT64), nullptr},
                               {Encrypted(Jwe(Ints(0, 2))), nullptr},
                               {Encrypted("not.a.jwe.at-all"), nullptr}};
        if (batchAfter) items.push_back({Encrypted(Jwe(Ints(2, 2))), nullptr});
        if (end) items.push_back({nullptr, end});
        mux_.rows = 0;
        auto res = Make(std::move(items), workers);
        ovrt::Error first = res->Stream();
        EXPECT_TRUE(ovrt::Is(first, ovapi::utils::ErrMalformedJWE())) << ovrt::Text(first);
        EXPECT_EQ(mux_.rows, 2);
        ovrt::Error second = res->Stream();
        EXPECT_EQ(second.get(), end.get()) << ovrt::Text(second);
        EXPECT_EQ(mux_.rows, batchAfter ? 4 : 2);
        EXPECT_EQ(res->Stream().get(), ovapi::errdefs::ErrStreamClosed().get());
        EXPECT_EQ(res->Close(), nullptr);
      }
    }
  }
}

}  // namespace

namespace {

// Responses that share their records, as a stream that replays or caches them, a test double or a
// shallow copy of a response gives them, are read and not changed: every row is handed on, in turn
// and with workers, and the caller's records keep their encrypted batches.
TEST_F(ReadAheadTest, ResponsesThatShareTheirRecordsAreReadNotChanged) {
  const std::string jwe = Jwe(Strings({Letters(24 << 10, 7), Letters(24 << 10, 8)}));
  ASSERT_GT(jwe.size(), 16u << 10);  // no small first batch: the first goes to a worker too
  const ovrt::Bytes bytes(jwe.begin(), jwe.end());
  enum class Shared { Data, Result, Response, Nothing };
  for (Shared shared : {Shared::Data, Shared::Result, Shared::Response, Shared::Nothing}) {
    for (size_t workers : {size_t{0}, size_t{1}, size_t{4}}) {
      SCOPED_TRACE("shared " + std::to_string(static_cast<int>(shared)) + ", workers " + std::to_string(workers));
      auto data = std::make_shared<QueryData>();
      data->EncryptedBatch = bytes;
      auto result = std::make_shared<ExecuteScriptResponse_Data>(data);
      auto response = std::make_shared<ExecuteScriptResponse>();
      response->Result = result;
      std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
      for (int i = 0; i < 6; ++i) {
        Resp r;
        switch (shared) {
          case Shared::Data:
            r = WithData(data);
            break;
          case Shared::Result:
            r = std::make_shared<ExecuteScriptResponse>();
            r->Result = result;
            break;
          case Shared::Response:
            r = response;
            break;
          case Shared::Nothing:
            r = Encrypted(jwe);
            break;
        }
        items.push_back({std::move(r), nullptr});
      }
      if (shared == Shared::Response) result.reset();
      mux_.rows = 0;
      auto res = Make(std::move(items), workers);
      EXPECT_EQ(res->Stream(), nullptr);
      EXPECT_EQ(mux_.rows, 6 * 2);
      EXPECT_EQ(res->Close(), nullptr);
      res.reset();
      ASSERT_TRUE(data->EncryptedBatch.has_value());
      EXPECT_TRUE(*data->EncryptedBatch == bytes) << "the caller's record was changed";
    }
  }
}

// The call is looked at before each stage a worker begins (opening, inflating, decoding) and
// before it is given more room: a call cancelled right before any of these looks begins nothing
// more, and nothing is decoded by a worker after it. The batches behind the front (which the
// calling thread decodes) are compressible, so that each is inflated and asks for more room.
TEST_F(ReadAheadTest, AWorkerLooksAtTheCallBeforeEachStageAndMoreRoom) {
  using WP = ovapi::ReadAhead::WorkerPoint;
  std::deque<Item> base{{Meta(DataType::STRING), nullptr}, {Encrypted(Jwe(Strings({Letters(24 << 10, 3)}))), nullptr}};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> values{Letters(20 << 10, static_cast<uint32_t>(i))};
    for (int r = 0; r < 7; ++r) values.emplace_back(128 << 10, static_cast<char>('a' + (i + r) % 26));
    base.push_back({Encrypted(Jwe(Strings(std::move(values)))), nullptr});
  }
  for (WP at : {WP::Open, WP::Inflate, WP::Decode, WP::More}) {
    SCOPED_TRACE("cancelled at " + std::to_string(static_cast<int>(at)));
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    auto stream = std::make_shared<ListStream>(call, base);
    ScriptResults res(stream, call, cancel, &mux_, Key().dec);
    res.SetDecryptWorkers(1);
    std::atomic<bool> cancelled{false};
    std::atomic<int> after{0};
    ovapi::ReadAhead::Seams seams;
    seams.worker = [&, cancelCall = cancel](WP p) {
      if (cancelled) {
        ++after;
      } else if (p == at) {
        cancelled = true;
        cancelCall();
      }
    };
    seams.decoded = [&](bool onWorker) {
      if (onWorker && cancelled) ++after;
    };
    res.SetReadAheadSeams(std::move(seams));
    mux_.rows = 0;
    // The first row is held until a worker met the point, or long enough to tell it never did.
    mux_.onRow = [&](int64_t row) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (row == 0 && !cancelled && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    const ovrt::Error err = res.Stream();
    mux_.onRow = nullptr;
    EXPECT_TRUE(cancelled.load()) << "no worker met the point";
    EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::CANCELLED) << ovrt::Text(err);
    EXPECT_TRUE(Eventually([] { return BusyWorkers() == 0; }));
    EXPECT_EQ(after.load(), 0) << "a worker went on after the call was cancelled";
    EXPECT_EQ(res.Close(), nullptr);
  }
}

// A stream that alternates batches that decode far beyond their size (a few rows whose fixed costs
// dwarf their bytes, or repeated text) with ordinary ones keeps reading the ordinary ones ahead:
// the estimate is not set by the others. What it holds ahead stays within the budget or one
// batch's need, whichever is larger, the response read last and the batch being handed on.
TEST_F(ReadAheadTest, AStreamAlternatingCompressibleAndOrdinaryBatchesReadsTheOrdinaryAhead) {
  std::vector<std::string> ordinary;
  for (uint32_t i = 0; i < 8; ++i) {
    std::vector<std::string> values;
    for (uint32_t r = 0; r < 8; ++r) values.push_back(Letters(32 << 10, i * 8 + r));
    ordinary.push_back(Jwe(Strings(std::move(values))));
  }
  struct Case {
    const char* name;
    std::string other;
    int64_t rows;
  } cases[] = {
      {"one row", Jwe(Strings({"x"})), 1},
      {"repeated text", Jwe(Strings(std::vector<std::string>(8, std::string(96 << 10, 'y')))), 8},
  };
  for (const Case& c : cases) {
    std::vector<ovrt::Bytes> wire{Wire(Meta(DataType::STRING))};
    // Where each batch's rows begin, and whether it is an ordinary one.
    std::vector<std::pair<int64_t, bool>> starts;
    int64_t rows = 0;
    for (const std::string& jwe : ordinary) {
      wire.push_back(Wire(Encrypted(jwe)));
      starts.emplace_back(rows, true);
      rows += 8;
      wire.push_back(Wire(Encrypted(c.other)));
      starts.emplace_back(rows, false);
      rows += c.rows;
    }
    const size_t need = std::max(DecodingOf(ordinary[0]).need, DecodingOf(c.other).need);
    const size_t readLast = HeldByResponse(wire[1]);
    for (size_t workers : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
      CountingMuxer mux;
      ScriptResults res(std::make_shared<WireStream>(call, &wire), call, cancel, &mux, Key().dec);
      res.SetDecryptWorkers(workers);
      std::atomic<int> decoded{0};
      ovapi::ReadAhead::Seams seams;
      seams.decoded = [&](bool) { ++decoded; };
      res.SetReadAheadSeams(std::move(seams));
      // At the first row of each ordinary batch, held there until the four batches behind it are
      // decoded (or a while has passed): how many were decoded ahead. The hold waits for the
      // workers, however slow the machine; only a run that does not read them ahead waits it out.
      int mostAhead = 0;
      size_t batch = 0;
      mux.onRow = [&](int64_t row) {
        while (batch + 1 < starts.size() && starts[batch + 1].first <= row) ++batch;
        if (starts[batch].first != row || !starts[batch].second) return;
        const int want = std::min(static_cast<int>(batch) + 1 + 4, static_cast<int>(starts.size()));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (decoded.load() < want && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mostAhead = std::max(mostAhead, decoded.load() - static_cast<int>(batch) - 1);
      };
      EXPECT_EQ(res.Stream(), nullptr);
      EXPECT_EQ(mux.rows, rows);
      // Two ordinary batches behind it and the two others: not one ordinary batch at a time, alone.
      EXPECT_GE(mostAhead, 4) << "the ordinary batches were not read ahead";
      const size_t budget = std::max(kBudgetPerWorker * workers, need);
      EXPECT_LE(res.ReadAheadPeak(), budget + readLast + need);
      EXPECT_EQ(res.Close(), nullptr);
    }
  }
}

}  // namespace

namespace {

// Gives its responses, holding those from `gateAt` on until Open is called or the call is
// cancelled (as a call's cancellation ends a Recv that waits: a run that ends before it opens the
// gate, past its deadline on a slow machine, does not leave its results waiting for a Recv).
class GatedStream final : public StreamStub {
 public:
  GatedStream(const ovrt::Context& call, std::deque<Resp> resps, size_t gateAt)
      : resps_(std::move(resps)), gateAt_(gateAt) {
    std::tie(ctx_, end_) = ovrt::WithCancel(call);
    ctx_.OnCancel([s = sync_] {
      std::lock_guard lock(s->mu);
      s->cancelled = true;
      s->cv.notify_all();
    });
  }
  ovrt::Result<std::shared_ptr<ExecuteScriptResponse>> Recv() override {
    if (given_++ >= gateAt_) {
      std::unique_lock lock(sync_->mu);
      sync_->cv.wait(lock, [&] { return sync_->open || sync_->cancelled; });
    }
    if (ctx_.Err()) return {nullptr, ovrt::StatusErrorf(grpc::StatusCode::CANCELLED, "context canceled")};
    if (resps_.empty()) {
      end_();
      return {nullptr, ovrt::EndOfStream()};
    }
    Resp r = std::move(resps_.front());
    resps_.pop_front();
    return {r, nullptr};
  }
  void Open() {
    std::lock_guard lock(sync_->mu);
    sync_->open = true;
    sync_->cv.notify_all();
  }
  const ovrt::Context& Context() const override { return ctx_; }

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool cancelled = false;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<Resp> resps_;
  size_t gateAt_;
  size_t given_ = 0;
  ovrt::Context ctx_;
  ovrt::CancelFunc end_;
};

// `rows` UINT128 values of random lows: a batch that decodes to several times its plaintext.
RowBatchData RandomUInt128s(int64_t rows, uint64_t seed) {
  std::vector<std::shared_ptr<UInt128>> values;
  for (int64_t i = 0; i < rows; ++i) {
    auto u = std::make_shared<UInt128>();
    u->Low = seed = seed * 6364136223846793005u + 1442695040888963407u;
    values.push_back(u);
  }
  return OneColumn<Column_Uint128Data, UInt128Column>(std::move(values));
}

// Each period of the next test a test of its own, so that each takes a few seconds however loaded
// the machine.
class CompressiblePeriods : public ReadAheadTest, public ::testing::WithParamInterface<size_t> {};

// One compressible batch (a few KiB that inflate to 3 MiB) in every period of 2 to 9 batches, the
// others ordinary (about 400 KiB of random letters), whatever order batches finish in: what the
// run holds (as it counts it, and in the allocator's bytes at each row) stays within the budget or
// one batch's need, whichever is larger, the response read last and the batch being handed on,
// read in turn or ahead; and with workers the ordinary batches are still decoded ahead. (That the
// compressible ones size no ordinary batch's first buffer, which is freed before a row is handed
// on, is metered block by block on the calling thread in utils/tests/decode_room_check.cc.)
TEST_P(CompressiblePeriods, ACompressibleBatchInEveryPeriodLeavesTheOrdinaryReadAheadWithinTheBound) {
  const size_t period = GetParam();
  // The batches, made once for every period that runs in this process.
  struct Batches {
    std::string compressible = Jwe(Strings(std::vector<std::string>(8, std::string(384 << 10, 'y'))));
    std::vector<std::string> ordinary;
    size_t need = 0;
  };
  static const Batches made = [] {
    Batches b;
    for (uint32_t i = 0; i < 8; ++i) {
      std::vector<std::string> values;
      for (uint32_t r = 0; r < 8; ++r) values.push_back(Letters(64 << 10, i * 8 + r));
      b.ordinary.push_back(Jwe(Strings(std::move(values))));
    }
    b.need = std::max(DecodingOf(b.ordinary[0]).need, DecodingOf(b.compressible).need);
    return b;
  }();
  const std::string& compressible = made.compressible;
  const std::vector<std::string>& ordinary = made.ordinary;
  const size_t need = made.need;
  // Two periods and a half, the compressible batch first in each.
  std::vector<ovrt::Bytes> wire{Wire(Meta(DataType::STRING))};
  size_t ordinaryBatches = 0;
  for (size_t i = 0; i < period * 5 / 2; ++i) {
    const bool other = i % period == 0;
    wire.push_back(Wire(Encrypted(other ? compressible : ordinary[ordinaryBatches++ % ordinary.size()])));
  }
  const size_t batches = wire.size() - 1;
  const size_t readLast = HeldByResponse(wire[2]);
  for (size_t workers : {size_t{0}, size_t{1}, size_t{4}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    CountingMuxer mux;
    ScriptResults res(std::make_shared<WireStream>(call, &wire), call, cancel, &mux, Key().dec);
    res.SetDecryptWorkers(workers);
    std::mutex mu;
    std::condition_variable cv;
    size_t decoded = 0;
    ovapi::ReadAhead::Seams seams;
    seams.decoded = [&](bool) {
      std::lock_guard lock(mu);
      ++decoded;
      cv.notify_all();
    };
    res.SetReadAheadSeams(std::move(seams));
    const int64_t before = AllocatedBytes();
    int64_t alive = 0;
    bool waitedOut = false;
    mux.onRow = [&](int64_t row) {
      alive = std::max(alive, AllocatedBytes() - before);
      // At each batch's first row, an ordinary batch next is decoded (ahead, by a worker) before
      // this one is handed on; the wait ends on the event, its bound only for a run that reads
      // nothing ahead, which then waits no more. (A compressible one next, over the budget of one
      // worker, waits for the front to be handed on: it is decoded alone.)
      const auto next = static_cast<size_t>(row / 8) + 1;
      if (workers == 0 || waitedOut || row % 8 != 0 || next == batches || next % period == 0) return;
      std::unique_lock lock(mu);
      waitedOut = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return decoded > next; });
    };
    EXPECT_EQ(res.Stream(), nullptr);
    EXPECT_EQ(mux.rows, static_cast<int64_t>(8 * batches));
    if (workers > 0) {
      EXPECT_GE(res.BatchesDecodedAhead(), ordinaryBatches - 1) << "the ordinary batches were not decoded ahead";
    }
    const size_t bound = std::max(kBudgetPerWorker * workers, need) + readLast + need;
    EXPECT_LE(res.ReadAheadPeak(), bound);
    EXPECT_LE(static_cast<size_t>(alive), bound + kMiB) << "bytes alive at a row";
    EXPECT_EQ(res.Close(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, CompressiblePeriods, ::testing::Range(size_t{2}, size_t{10}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "Period" + std::to_string(info.param);
                         });

// A batch that needs more than the budget and every need learned before it asks for its room a few
// times, not once per block it decodes: here batches rising from 1.1 to 2 times the budget, each
// past the largest need learned before it.
TEST_F(ReadAheadTest, ABatchPastEveryNeedLearnedAsksAFewTimes) {
  const size_t unit = DecodingOf(Jwe(RandomUInt128s(10000, 1))).need;
  std::vector<std::string> jwes;
  for (int i = 0; i < 6; ++i) {
    const double times = 1.1 + 0.9 * i / 5;
    const auto rows = static_cast<int64_t>(times * static_cast<double>(kBudgetPerWorker) / static_cast<double>(unit) * 10000);
    jwes.push_back(Jwe(RandomUInt128s(rows, i + 2)));
  }
  ASSERT_GT(DecodingOf(jwes[0]).need, kBudgetPerWorker);
  std::deque<Item> items{{Meta(DataType::UINT128), nullptr}};
  for (const std::string& jwe : jwes) items.push_back({Encrypted(jwe), nullptr});
  auto res = Make(std::move(items), 1);
  std::atomic<int> asks{0};
  ovapi::ReadAhead::Seams seams;
  seams.worker = [&](ovapi::ReadAhead::WorkerPoint p) { asks += p == ovapi::ReadAhead::WorkerPoint::More; };
  res->SetReadAheadSeams(std::move(seams));
  EXPECT_EQ(res->Stream(), nullptr);
  EXPECT_GE(res->BatchesDecodedAhead(), 1u);
  EXPECT_LE(asks.load(), 8 * static_cast<int>(jwes.size()));
  EXPECT_EQ(res->Close(), nullptr);
}

// A batch deferred (given room to open and inflate alone, refused the rest with its plaintext
// kept) is decoded no more once the call is cancelled, past its deadline or closed: nothing is
// handed on, no worker begins a stage of it, and what it kept goes with the results. The first
// batch, decoded on the calling thread, teaches the needs and is held while the calling thread
// waits between two steps; the next, received after it, is then given room to open only. The
// deadline is short and doubled until a run reaches the deferral before it, a few times at most,
// so that the wait for it is brief on a fast machine and the case still holds on a slow one.
TEST_F(ReadAheadTest, ADeferredBatchIsDecodedNoMoreOnceTheCallIsDone) {
  using Kind = ovapi::utils::DecryptJob::Outcome::Kind;
  std::vector<std::string> jwes;
  for (uint64_t i = 0; i < 3; ++i) jwes.push_back(Jwe(RandomUInt128s(60000, i + 1)));
  const Decoding one = DecodingOf(jwes[0]);
  ASSERT_GT(2 * one.need, 2 * kBudgetPerWorker) << "two batches fit the budget at once";
  enum class Stop { Cancel, Deadline, Close };
  for (Stop stop : {Stop::Cancel, Stop::Deadline, Stop::Close}) {
    SCOPED_TRACE("stop " + std::to_string(static_cast<int>(stop)));
    // Deadline: true when the run came to the deferral after the deadline, to be tried again.
    const auto run = [&](std::chrono::milliseconds after) {
      std::deque<Resp> resps{Meta(DataType::UINT128)};
      for (const std::string& jwe : jwes) resps.push_back(Encrypted(jwe));
      const auto deadline = ovrt::Context::Clock::now() + after;
      auto [call, cancel] = stop == Stop::Deadline ? ovrt::WithDeadline(ovrt::Context(), deadline)
                                                   : ovrt::WithCancel(ovrt::Context());
      auto stream = std::make_shared<GatedStream>(call, std::move(resps), 2);
      CountingMuxer mux;
      ScriptResults res(stream, call, cancel, &mux, Key().dec);
      res.SetDecryptWorkers(2);
      std::atomic<bool> deferred{false};
      std::atomic<bool> stopped{false};
      std::atomic<bool> late{false};
      std::atomic<int> decoded{0};
      std::atomic<int> began{0};  // stages a worker went to begin after the stop
      std::thread closer;
      ovapi::ReadAhead::Seams seams;
      seams.decoded = [&](bool) {
        if (++decoded == 1) stream->Open();
      };
      seams.returned = [&](Kind k) { deferred = deferred || k == Kind::Deferred; };
      seams.worker = [&](ovapi::ReadAhead::WorkerPoint p) {
        if (stopped && p != ovapi::ReadAhead::WorkerPoint::More) ++began;
      };
      seams.at = [&, cc = cancel, c = call](ovapi::ReadAhead::Point p) {
        if (p != ovapi::ReadAhead::Point::Step || decoded.load() == 0 || stopped) return;
        if (stop == Stop::Deadline) {
          // Too slow for this deadline: the deadline came before the deferral, or before this.
          static_cast<void>(Eventually([&] { return deferred.load() || ovrt::Context::Clock::now() >= deadline; }));
          static_cast<void>(Eventually([] { return BusyWorkers() == 0; }));
          late = !deferred.load() || ovrt::Context::Clock::now() >= deadline;
        }
        EXPECT_TRUE(late || Eventually([&] { return deferred.load(); })) << "no batch was deferred";
        EXPECT_TRUE(Eventually([] { return BusyWorkers() == 0; }));
        stopped = true;
        switch (stop) {
          case Stop::Cancel:
            cc();
            break;
          case Stop::Deadline:
            while (ovrt::Context::Clock::now() < deadline + std::chrono::milliseconds(5)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            break;
          case Stop::Close:
            closer = std::thread([&] { EXPECT_EQ(res.Close(), nullptr); });
            while (!c.Done()) std::this_thread::yield();
            break;
        }
      };
      res.SetReadAheadSeams(std::move(seams));
      const ovrt::Error err = res.Stream();
      if (closer.joinable()) closer.join();
      if (stop == Stop::Deadline && (late || !stopped)) {
        EXPECT_TRUE(Eventually([] { return BusyWorkers() == 0; }));
        return true;
      }
      EXPECT_TRUE(stopped.load());
      EXPECT_EQ(ovrt::Code(err), stop == Stop::Deadline ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                        : grpc::StatusCode::CANCELLED)
          << ovrt::Text(err);
      EXPECT_EQ(mux.rows, 0) << "rows were handed on after the call was done";
      EXPECT_EQ(decoded.load(), 1) << "the deferred batch was decoded";
      EXPECT_EQ(began.load(), 0) << "a worker began a stage after the call was done";
      EXPECT_TRUE(Eventually([] { return BusyWorkers() == 0; }));
      EXPECT_EQ(res.Close(), nullptr);
      return false;
    };
    // At most eight tries, to a deadline of 12.8 s (25.5 s in all): far beyond what reaching the
    // deferral takes on a loaded machine, and a run that never defers fails here in its time.
    constexpr int kTries = 8;
    auto after = std::chrono::milliseconds(100);
    for (int tries = 1; run(after); ++tries) {
      ASSERT_LT(tries, kTries) << "no run came to the deferral before its deadline, the last of "
                               << after.count() << " ms";
      after *= 2;
    }
  }
}

}  // namespace

namespace {

// Holds each Recv that the results start on another thread until Run, which runs it on a thread of
// its own and waits for it: run from a seam of the calling thread (which holds no lock there), each
// response enters the queue between two steps of the reading loop, and its scheduling step is done
// when Run returns. A Recv left held keeps the results waiting for it: run them all before Close.
class HeldRecvs {
 public:
  std::function<bool(std::function<void()>)> Seam() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      ++started_;
      return true;
    };
  }
  // Runs up to `n` of the Recvs held, those they start included.
  void Run(int n = 1 << 20) {
    for (int i = 0; i < n; ++i) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      std::thread(std::move(task)).join();
    }
  }
  // The Recvs started so far.
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  int started_ = 0;
};

// The rooms batches were given to a worker with, in order, and whether one came back refused room.
struct Given {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> rooms;
  bool refused = false;

  void Seams(ovapi::ReadAhead::Seams& s) {
    s.given = [this](size_t room) {
      std::lock_guard lock(mu);
      rooms.push_back(room);
    };
    s.returned = [this](ovapi::utils::DecryptJob::Outcome::Kind k) {
      std::lock_guard lock(mu);
      refused = refused || k == ovapi::utils::DecryptJob::Outcome::Kind::NeedsMore;
      cv.notify_all();
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return rooms.size();
  }
  size_t PastTheBudget() {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(rooms.begin(), rooms.end(), [](size_t r) { return r > kBudgetPerWorker; }));
  }
  // Waits for a batch refused room: the event ends the wait, its bound only a run that never
  // refuses one.
  bool WaitRefused() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return refused; });
  }
};

// A batch of `mib` strings of 1 MiB of one letter behind 20 KiB of random letters: too large for a
// small first batch (some 30 KiB encrypted), planned before any need is learned at four times
// that, and needing over twice `mib` MiB to decode.
std::string Compressible(int mib, uint32_t seed) {
  std::vector<std::string> values{Letters(20 << 10, seed)};
  for (int i = 0; i < mib; ++i) values.emplace_back(kMiB, static_cast<char>('a' + (seed + i) % 26));
  return Jwe(Strings(std::move(values)));
}

// A batch behind a front that waits to be decoded by the calling thread, not yet begun, is given no
// room where its plan passes the budget: it could only be refused at the budget while that front
// is decoded. Here batches of random letters, planned before any need is learned at four times
// their encrypted size, over the budget; the second arrives while the calling thread is between
// two steps with the first at the front.
TEST_F(ReadAheadTest, ABatchBehindAFrontNotYetBegunIsGivenNoRoomPastTheBudget) {
  std::vector<std::string> jwes;
  for (uint32_t b = 0; b < 2; ++b) {
    std::vector<std::string> values;
    for (uint32_t r = 0; r < 12; ++r) values.push_back(Letters(96 << 10, b * 12 + r));
    jwes.push_back(Jwe(Strings(std::move(values))));
  }
  ASSERT_GT(4 * jwes[1].size(), kBudgetPerWorker);
  std::deque<Item> items{{Meta(DataType::STRING), nullptr}, {Encrypted(jwes[0]), nullptr}, {Encrypted(jwes[1]), nullptr}};
  auto res = Make(std::move(items), 1);
  HeldRecvs held;
  Given given;
  std::optional<size_t> givenBeforeTheFront;
  ovapi::ReadAhead::Seams seams;
  seams.startRecv = held.Seam();
  given.Seams(seams);
  seams.at = [&](ovapi::ReadAhead::Point p) {
    if (p != ovapi::ReadAhead::Point::Decode) {
      held.Run();
    } else if (!givenBeforeTheFront) {
      givenBeforeTheFront = given.Count();
    }
  };
  res->SetReadAheadSeams(std::move(seams));
  EXPECT_EQ(res->Stream(), nullptr);
  held.Run();
  EXPECT_EQ(mux_.rows, 24);
  ASSERT_TRUE(givenBeforeTheFront.has_value());
  EXPECT_EQ(*givenBeforeTheFront, 0u) << "a batch planned past the budget was given room while the front waited";
  EXPECT_EQ(res->Close(), nullptr);
}

// Whether a batch goes to a worker alone, past the budget, is decided by what lies beside it: here
// the calling thread decodes the front (repeated text, 8 MiB to decode) while the responses behind
// it are received, and the batch right behind the front's is given the budget's room, which it
// outgrows and is refused; as the front is handed on, that batch goes to a worker past the budget
// where it is alone: no other batch with a worker or holding one, no batch before it waiting to be
// decoded, at most one response besides it and the front. Checked at the front's first row, as
// the front is handed on, before any other thread could change what lies there.
TEST_F(ReadAheadTest, ABatchGoesAloneWhereNothingButOneResponseLiesBesideIt) {
  const std::string front = Compressible(4, 1);
  const std::string alone = Compressible(4, 2);
  const std::string later = Compressible(1, 3);
  const Resp plain = Plain(Strings({"p"}));
  struct Case {
    const char* name;
    std::vector<Resp> behind;  // the responses behind the front
    int64_t rows;
    bool goesAlone;
  } cases[] = {
      {"a batch not yet decoded after it", {Encrypted(alone), Encrypted(later)}, 5 + 2, true},
      {"a plain front before it, a batch after it", {plain, Encrypted(alone), Encrypted(later)}, 1 + 5 + 2, true},
      {"a plain front before it, two batches after it",
       {plain, Encrypted(alone), Encrypted(later), Encrypted(later)}, 1 + 5 + 2 + 2, false},
      {"a plain front before it, a plain response and a batch after it",
       {plain, Encrypted(alone), plain, Encrypted(later)}, 1 + 5 + 1 + 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}, {Encrypted(front), nullptr}};
    for (const Resp& r : c.behind) items.push_back({r, nullptr});
    mux_.rows = 0;
    auto res = Make(std::move(items), 1);
    HeldRecvs held;
    Given given;
    std::mutex mu;
    std::condition_variable cv;
    bool opens = false;  // the first batch a worker takes may be opened
    bool refused = false;
    int decodesHere = 0;
    std::optional<size_t> pastTheBudget;
    ovapi::ReadAhead::Seams seams;
    seams.startRecv = held.Seam();
    given.Seams(seams);
    seams.worker = [&](ovapi::ReadAhead::WorkerPoint p) {
      if (p != ovapi::ReadAhead::WorkerPoint::Open) return;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return opens; });
    };
    seams.at = [&](ovapi::ReadAhead::Point p) {
      // Every response is received while the front waits to be decoded, the batch behind it held
      // by its worker until then; that batch is then refused the room past the budget.
      held.Run();
      if (p != ovapi::ReadAhead::Point::Decode || decodesHere++ != 0) return;
      {
        std::lock_guard lock(mu);
        opens = true;
      }
      cv.notify_all();
      refused = given.WaitRefused();
    };
    res->SetReadAheadSeams(std::move(seams));
    mux_.onRow = [&](int64_t row) {
      if (row == 0) pastTheBudget = given.PastTheBudget();
    };
    EXPECT_EQ(res->Stream(), nullptr);
    mux_.onRow = nullptr;
    held.Run();
    EXPECT_EQ(mux_.rows, 5 + c.rows);
    EXPECT_TRUE(refused) << "the batch behind the front was not refused room past the budget";
    ASSERT_TRUE(pastTheBudget.has_value());
    EXPECT_EQ(*pastTheBudget, c.goesAlone ? 1u : 0u)
        << (c.goesAlone ? "the batch alone was not given room past the budget"
                        : "a batch was given room past the budget beside other responses");
    EXPECT_EQ(res->Close(), nullptr);
  }
}

}  // namespace

namespace {

// A batch queued for a worker before the call's deadline and come to by a worker only after it
// has passed, with nothing that asked the call in between (every worker busy with other queries
// until then), is not taken: the worker looks at the call before it takes a batch, and begins no
// stage of it. The workers are held before the call is made, and its deadline is short and
// doubled until the batch is queued before it, so that the wait is brief on a fast machine and
// the case still holds on a slow one.
TEST_F(ReadAheadTest, ABatchQueuedBeforeTheDeadlineIsNotTakenAfterIt) {
  const std::string jwe = Compressible(1, 7);
  const auto tryOnce = [&](std::chrono::milliseconds after, bool last) {
    HeldWorkers held;
    EXPECT_TRUE(held.Held()) << "not every worker took a job";
    if (!held.Held()) return Try::InTime;
    std::deque<Item> items{{Meta(DataType::STRING), nullptr}, {Encrypted(jwe), nullptr}, {Encrypted(jwe), nullptr}};
    const auto deadline = ovrt::Context::Clock::now() + after;
    auto [call, cancel] = ovrt::WithDeadline(ovrt::Context(), deadline);
    const auto asked = std::make_shared<std::atomic<bool>>(false);  // the call was found done
    call.OnCancel([asked] { *asked = true; });
    CountingMuxer mux;
    ScriptResults res(std::make_shared<ListStream>(call, std::move(items)), call, cancel, &mux, Key().dec);
    res.SetDecryptWorkers(1);
    HeldRecvs recvs;
    Given given;
    std::atomic<int> began{0};  // stages a worker went to begin
    bool late = false;
    bool looked = false;
    ovapi::ReadAhead::Seams seams;
    seams.startRecv = recvs.Seam();
    given.Seams(seams);
    seams.worker = [&](ovapi::ReadAhead::WorkerPoint) { ++began; };
    seams.at = [&](ovapi::ReadAhead::Point p) {
      if (p != ovapi::ReadAhead::Point::Decode) {
        recvs.Run();
        return;
      }
      if (looked) return;
      looked = true;
      // The calling thread is about to decode the front; the batch behind it is queued for a
      // worker, and every worker is busy.
      late = given.Count() == 0 || ovrt::Context::Clock::now() >= deadline;
      if (late) return;
      while (ovrt::Context::Clock::now() <= deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held.Release();
      // A worker that comes to the run's post asks the call, which finds its deadline passed.
      EXPECT_TRUE(Eventually([&] { return asked->load(); })) << "no worker came to the batch";
    };
    res.SetReadAheadSeams(std::move(seams));
    const ovrt::Error err = res.Stream();
    recvs.Run();
    // Too late: the deadline passed before the calling thread came to the front (Stream then
    // stops at once), or before the batch behind it was queued.
    const bool tooLate = late || (!looked && ovrt::Context::Clock::now() >= deadline);
    if (tooLate && !last) {
      EXPECT_EQ(res.Close(), nullptr);
      return Try::TooLate;
    }
    std::optional<::testing::ScopedTrace> trace;
    if (tooLate) trace.emplace(__FILE__, __LINE__, LateLastTry(after));
    EXPECT_TRUE(looked) << "Stream ended before the calling thread came to the front: " << ovrt::Text(err);
    EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::DEADLINE_EXCEEDED) << ovrt::Text(err);
    EXPECT_EQ(began.load(), 0) << "a worker took a batch after the deadline";
    EXPECT_EQ(mux.rows, 0);
    EXPECT_EQ(res.Close(), nullptr);
    return Try::InTime;
  };
  EXPECT_TRUE(TriedInTime(std::chrono::milliseconds(100), tryOnce));
}

}  // namespace

namespace {

// A batch inflated in an earlier Decode (here deferred once it had its plaintext, as a batch given
// room to open alone is) teaches what one decoded at once teaches: its plaintext's size, and its
// need with the plaintext it kept counted as the buffer a batch like it is given, not as the
// buffer it happens to hold. Random letters inflate without a hint into a buffer fitted to the
// plaintext afterwards, a thirty-second below what a batch like it is given; repeated text grows
// its buffer by doubling.
TEST_F(ReadAheadTest, ABatchInflatedInAnEarlierDecodeTeachesWhatOneDecodedAtOnceDoes) {
  using ovapi::utils::DecryptJob;
  std::vector<std::string> letters;
  for (uint32_t r = 0; r < 8; ++r) letters.push_back(Letters(64 << 10, r));
  const std::pair<const char*, std::string> cases[] = {{"random letters", Jwe(Strings(std::move(letters)))},
                                                       {"repeated text", Compressible(2, 5)}};
  for (const auto& [name, jwe] : cases) {
    SCOPED_TRACE(name);
    const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
    DecryptJob once;
    once.given.data = data;
    once.given.room = SIZE_MAX;
    const DecryptJob::Outcome atOnce = once.Decode(Key().dec.get());
    ASSERT_TRUE(atOnce);
    ASSERT_GT(atOnce.inflated, 0u);

    DecryptJob twice;
    twice.given.data = data;
    twice.given.room = 2 * atOnce.need;
    twice.given.whole = SIZE_MAX;  // asked with the plaintext, and refused
    ASSERT_EQ(twice.Decode(Key().dec.get()).kind, DecryptJob::Outcome::Kind::Deferred);
    twice.given.room = SIZE_MAX;
    twice.given.whole = 0;
    const DecryptJob::Outcome later = twice.Decode(Key().dec.get());
    ASSERT_TRUE(later);
    EXPECT_EQ(later.inflated, atOnce.inflated) << "the plaintext's size was not taught";
    EXPECT_EQ(later.need, atOnce.need) << "the need was taught with the buffer the batch kept";
    EXPECT_EQ(later.openNeed, 0u);
  }
}

}  // namespace

namespace {

// What plaintexts inflate to is learned from the batches handed on, whichever decode inflated them,
// and sizes the first buffer of the batches after them: a batch of repeated text like those handed
// on inflates into one buffer of its size within the room it was planned, and asks for no more,
// where without the hint its buffer would grow by doubling, the old beside the new, past its room.
// Each response is received at the first row of the batch before it, so that it is given to the
// worker once that batch was handed on, and decoded there before the next row.
TEST_F(ReadAheadTest, ABatchLikeThoseHandedOnInflatesWithinItsRoom) {
  constexpr int kBatches = 5;
  // Alike to the byte, so that each needs what those before it needed: a batch that needs more
  // than its plan asks for more whatever its buffer.
  const std::string jwe = Compressible(1, 10);
  std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
  for (int i = 0; i < kBatches; ++i) items.push_back({Encrypted(jwe), nullptr});
  auto res = Make(std::move(items), 1);
  HeldRecvs held;
  std::mutex mu;
  std::condition_variable cv;
  int decoded = 0;
  std::atomic<int> asks{0};
  ovapi::ReadAhead::Seams seams;
  seams.startRecv = held.Seam();
  seams.decoded = [&](bool) {
    std::lock_guard lock(mu);
    ++decoded;
    cv.notify_all();
  };
  seams.worker = [&](ovapi::ReadAhead::WorkerPoint p) { asks += p == ovapi::ReadAhead::WorkerPoint::More ? 1 : 0; };
  seams.at = [&](ovapi::ReadAhead::Point p) {
    if (p == ovapi::ReadAhead::Point::Wait) held.Run();
  };
  res->SetReadAheadSeams(std::move(seams));
  mux_.rows = 0;
  bool waitedOut = false;
  mux_.onRow = [&](int64_t row) {
    if (row % 2 != 0 || waitedOut) return;
    held.Run(1);
    if (row / 2 + 1 == kBatches) return;
    // The event ends the wait; its bound only a run whose worker never decodes the batch.
    std::unique_lock lock(mu);
    waitedOut = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return decoded > row / 2 + 1; });
  };
  EXPECT_EQ(res->Stream(), nullptr);
  mux_.onRow = nullptr;
  held.Run();
  EXPECT_EQ(mux_.rows, 2 * kBatches);
  EXPECT_FALSE(waitedOut) << "a batch was not decoded ahead";
  EXPECT_EQ(res->BatchesDecodedAhead(), static_cast<size_t>(kBatches - 1));
  EXPECT_EQ(asks.load(), 0) << "a batch like those handed on asked for more room";
  EXPECT_EQ(res->Close(), nullptr);
}

}  // namespace

namespace {

// A batch not yet tried is planned anew as the estimate changes: here a batch of random letters
// planned, before any need is learned, at four times its encrypted size, past the budget, stops
// reading on behind it; once the front (random letters too) is decoded, it is planned at what
// batches like it need, well within the budget, and the next response is read before the front is
// handed on. The only worker holds the batch between them before it opens, so that the letters'
// batch stays with no one.
TEST_F(ReadAheadTest, ABatchNotYetTriedIsPlannedAnewAsTheEstimateChanges) {
  std::vector<std::string> small;
  for (uint32_t r = 0; r < 2; ++r) small.push_back(Letters(32 << 10, r));
  std::vector<std::string> large;
  for (uint32_t r = 0; r < 11; ++r) large.push_back(Letters(96 << 10, 10 + r));
  const std::string front = Jwe(Strings(small));
  const std::string behind = Compressible(1, 4);
  const std::string letters = Jwe(Strings(large));
  // What the front teaches: its need as a batch like it is counted.
  ovapi::utils::DecryptJob job;
  job.given.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(front.data()), front.size());
  job.given.room = SIZE_MAX;
  const size_t taught = job.Decode(Key().dec.get()).need;
  const double needPerByte = static_cast<double>(taught) / static_cast<double>(front.size());
  ASSERT_GE(4 * letters.size(), kBudgetPerWorker) << "planned within the budget before any need is learned";
  ASSERT_LT(needPerByte * static_cast<double>(letters.size()) + static_cast<double>(job.made.held + 4 * behind.size() + kMiB / 2),
            static_cast<double>(kBudgetPerWorker))
      << "planned past the budget once the front's need is learned";
  std::deque<Item> items{{Meta(DataType::STRING), nullptr},
                         {Encrypted(front), nullptr},
                         {Encrypted(behind), nullptr},
                         {Encrypted(letters), nullptr},
                         {Plain(Strings({"p"})), nullptr}};
  auto res = Make(std::move(items), 1);
  HeldRecvs held;
  std::mutex mu;
  std::condition_variable cv;
  bool opens = false;
  std::optional<int> startedAtTheFront;
  ovapi::ReadAhead::Seams seams;
  seams.startRecv = held.Seam();
  seams.worker = [&](ovapi::ReadAhead::WorkerPoint p) {
    if (p != ovapi::ReadAhead::WorkerPoint::Open) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opens; });
  };
  seams.at = [&](ovapi::ReadAhead::Point) { held.Run(); };
  res->SetReadAheadSeams(std::move(seams));
  mux_.rows = 0;
  mux_.onRow = [&](int64_t row) {
    if (row != 0) return;
    startedAtTheFront = held.Started();
    std::lock_guard lock(mu);
    opens = true;
    cv.notify_all();
  };
  EXPECT_EQ(res->Stream(), nullptr);
  mux_.onRow = nullptr;
  held.Run();
  EXPECT_EQ(mux_.rows, 2 + 2 + 11 + 1);
  ASSERT_TRUE(startedAtTheFront.has_value());
  // The Recvs of the batch behind the front, of the letters, and of what comes after them.
  EXPECT_GE(*startedAtTheFront, 3) << "the batch not yet tried was not planned anew";
  EXPECT_EQ(res->Close(), nullptr);
}

}  // namespace

namespace {

// What a plaintext inflates to is learned only as its batch is handed on, in stream order: a batch
// decoded ahead teaches the hint nothing while a batch before it waits to be decoded. Here the
// calling thread holds the front (repeated text) before decoding it while the worker decodes the
// batch behind it, alike to the byte, and then the next, alike too: that one, given no hint, grows
// its buffer by doubling past the room it was planned at what the batch before it needed, and asks
// for more; had the batch decoded ahead taught its plaintext's size, it would inflate into one
// buffer within that room. The worker holds its first batch before it opens until every response
// is received, so that the third waits for it with no one.
TEST_F(ReadAheadTest, ABatchDecodedAheadTeachesTheInflaterNothingBeforeItIsHandedOn) {
  const std::string jwe = Compressible(1, 11);
  std::deque<Item> items{{Meta(DataType::STRING), nullptr}};
  for (int i = 0; i < 3; ++i) items.push_back({Encrypted(jwe), nullptr});
  auto res = Make(std::move(items), 1);
  HeldRecvs held;
  std::mutex mu;
  std::condition_variable cv;
  bool opens = false;
  int done = 0;        // batches a worker decoded or gave back
  int asksAfter = 0;   // asks for more room once the first batch a worker had was decoded
  int decodesHere = 0;
  bool waitedOut = false;
  ovapi::ReadAhead::Seams seams;
  seams.startRecv = held.Seam();
  seams.decoded = [&](bool onWorker) {
    if (!onWorker) return;
    std::lock_guard lock(mu);
    ++done;
    cv.notify_all();
  };
  seams.returned = [&](ovapi::utils::DecryptJob::Outcome::Kind) {
    std::lock_guard lock(mu);
    ++done;
    cv.notify_all();
  };
  seams.worker = [&](ovapi::ReadAhead::WorkerPoint p) {
    std::unique_lock lock(mu);
    if (p == ovapi::ReadAhead::WorkerPoint::More && done > 0) ++asksAfter;
    if (p == ovapi::ReadAhead::WorkerPoint::Open) cv.wait(lock, [&] { return opens; });
  };
  seams.at = [&](ovapi::ReadAhead::Point p) {
    if (p != ovapi::ReadAhead::Point::Decode) {
      held.Run();
      return;
    }
    if (decodesHere++ != 0) return;
    // The front waits here, before it is decoded, until the worker is done with both batches
    // behind it: the event ends the wait, its bound only a run whose worker never comes to them.
    std::unique_lock lock(mu);
    opens = true;
    cv.notify_all();
    waitedOut = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return done >= 2; });
  };
  res->SetReadAheadSeams(std::move(seams));
  mux_.rows = 0;
  EXPECT_EQ(res->Stream(), nullptr);
  held.Run();
  EXPECT_EQ(mux_.rows, 3 * 2);
  EXPECT_FALSE(waitedOut) << "the worker did not come to both batches behind the front";
  EXPECT_GE(asksAfter, 1) << "a batch decoded ahead taught what plaintexts inflate to before it was handed on";
  EXPECT_EQ(res->Close(), nullptr);
}

}  // namespace
