// Encrypted results decrypted ahead on worker threads reach the handlers exactly as when each
// batch is decrypted in its turn on the reading thread: the same tables, rows and ends, and the
// same first error, over the stand-in cloud's TLS road.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovapi/client.h"
#include "ovapi/proto/register.h"
#include "ovapi/results.h"
#include "ovapi/tamrik.h"
#include "ovapi/utils/key_supply.h"
#include "testing/cloud/scenario.h"
#include "testing/cloud/server.h"
#include "testing/cloud/tls.h"

namespace {

namespace tc = ::standin;
namespace stockpb = ::ov::api::tamrikpb;

// Logs every muxer and handler call, one line each.
class logMuxer final : public ovapi::TableMuxer {
 public:
  class handler final : public ovapi::TableRecordHandler {
   public:
    handler(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
    ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata) override {
      log_->push_back("init " + name_);
      return nullptr;
    }
    ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record& r) override {
      std::string line = "row " + name_;
      for (const auto& d : r.Data) {
        line += ' ';
        line += d ? d->String() : "-";
      }
      log_->push_back(line);
      return nullptr;
    }
    ovrt::Error HandleDone(const ovrt::Context&) override {
      log_->push_back("done " + name_);
      return nullptr;
    }

   private:
    std::vector<std::string>* log_;
    std::string name_;
  };

  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context&,
                                                                       ovapi::types::TableMetadata md) override {
    log.push_back("accept " + md.Name);
    return {std::make_shared<handler>(&log, md.Name), nullptr};
  }
  std::vector<std::string> log;
};

// Two interleaved tables of `batches` batches each, rows numbered through.
tc::ScriptRun TwoTables(int batches) {
  tc::ScriptRun run;
  run.steps.push_back(tc::Meta("a", "alpha", {{"n", stockpb::INT64}, {"s", stockpb::STRING}}));
  run.steps.push_back(tc::Meta("b", "beta", {{"x", stockpb::FLOAT64}}));
  int64_t n = 0;
  for (int i = 0; i < batches; ++i) {
    const bool last = i == batches - 1;
    tc::Step a = tc::Batch("a", 1 + i % 5, last);
    auto* ints = tc::AddCol(a)->mutable_int64_data();
    auto* strs = tc::AddCol(a)->mutable_string_data();
    for (int r = 0; r < 1 + i % 5; ++r, ++n) {
      ints->add_data(n);
      std::string s = "s";
      s += std::to_string(n);
      strs->add_data(s);
    }
    run.steps.push_back(std::move(a));
    tc::Step b = tc::Batch("b", 2, last);
    auto* xs = tc::AddCol(b)->mutable_float64_data();
    xs->add_data(i + 0.5);
    xs->add_data(-i - 0.25);
    run.steps.push_back(std::move(b));
  }
  run.steps.push_back(tc::Stats(100, n, 5, 6));
  return run;
}

// A response whose encrypted batch is not a JWE at all.
tc::Step Garbage() {
  tc::Step s;
  s.response.mutable_data()->set_encrypted_batch("not.a.jwe.at-all");
  return s;
}

// The names of this process's threads, by thread id.
std::map<std::string, std::string> ThreadNames() {
  std::map<std::string, std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names[e->d_name] = name;
  }
  ::closedir(d);
  return names;
}

// The ids of the threads whose name starts with `prefix`.
std::set<std::string> ThreadsNamed(const std::string& prefix) {
  std::set<std::string> tids;
  for (const auto& [tid, name] : ThreadNames()) {
    if (name.rfind(prefix, 0) == 0) tids.insert(tid);
  }
  return tids;
}

// Records, for every muxer and handler call, whether it ran on the thread that called Stream and
// whether its context was done; cancels the query at the row whose first value is `cancelAtRow`.
class viewMuxer final : public ovapi::TableMuxer {
 public:
  struct Call {
    bool onCaller;
    bool done;
  };
  class handler final : public ovapi::TableRecordHandler {
   public:
    explicit handler(viewMuxer* m) : m_(m) {}
    ovrt::Error HandleInit(const ovrt::Context& ctx, ovapi::types::TableMetadata) override { return m_->note(ctx); }
    ovrt::Error HandleRecord(const ovrt::Context& ctx, const ovapi::types::Record& r) override {
      ovrt::Error err = m_->note(ctx);
      if (m_->cancel && !r.Data.empty() && r.Data[0] && r.Data[0]->String() == m_->cancelAtRow) {
        m_->cancel();
        m_->cancelledAt = m_->calls.size();
      }
      return err;
    }
    ovrt::Error HandleDone(const ovrt::Context& ctx) override { return m_->note(ctx); }

   private:
    viewMuxer* m_;
  };

  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context& ctx,
                                                                       ovapi::types::TableMetadata) override {
    return {std::make_shared<handler>(this), note(ctx)};
  }
  ovrt::Error note(const ovrt::Context& ctx) {
    calls.push_back({std::this_thread::get_id() == caller, ctx.Done()});
    return nullptr;
  }

  std::thread::id caller = std::this_thread::get_id();
  ovrt::CancelFunc cancel;
  std::string cancelAtRow;
  size_t cancelledAt = 0;  // calls made up to the cancellation
  std::vector<Call> calls;
};

// Decryption workers of this process that are still running.
int DecryptWorkers() {
  int n = 0;
  for (const auto& [tid, name] : ThreadNames()) n += name == "ov-decrypt";
  return n;
}

// Ends a process of a death test's own after its case's body: its failures written where the
// parent reads them, and its exit status 1 when there are any, 0 otherwise.
[[noreturn]] void ExitWithFailures() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
  std::fflush(stderr);
  std::_Exit(result->Failed() ? 1 : 0);
}

struct Outcome {
  std::vector<std::string> log;
  std::string err;  // "" when the run ended normally
  size_t readAheadPeak = 0;
};

class OrderedDecryption : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ovproto::RegisterAll();
    tc::TrustedTestCert();
  }

  // One cloud serving every case's run (told apart by the script), one client and one key pair.
  void Start(tc::Scenario s) {
    cloud_ = std::make_unique<tc::StandInCloud>(std::move(s));
    ASSERT_EQ(cloud_->Start(tc::TrustedTestCert()), nullptr);
    auto [cl, err] = ovapi::NewClient(ctx_, {ovapi::WithAPIKey("k"), ovapi::WithCloudAddr(cloud_->Address())});
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    auto [tk, err2] = cl->NewTamrikClient(ctx_, "c");
    ASSERT_EQ(err2, nullptr) << ovrt::Text(err2);
    tk_ = tk;
  }

  // The body of the case of that name.
  void OneBatchNeedsNoWorkerAndWorkersAreKept();

  Outcome Run(const std::string& script, size_t workers) {
    logMuxer mux;
    auto [res, err] = tk_->ExecuteScript(ctx_, script, &mux);
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    if (!res) return {};
    res->SetDecryptWorkers(workers);
    Outcome out;
    if (ovrt::Error e = res->Stream()) out.err = ovrt::Text(e);
    EXPECT_EQ(DecryptWorkers(), 0) << "workers still running after the run has ended";
    EXPECT_EQ(res->Close(), nullptr);
    out.readAheadPeak = res->ReadAheadPeak();
    out.log = std::move(mux.log);
    return out;
  }

  ovrt::Context ctx_;
  std::unique_ptr<tc::StandInCloud> cloud_;
  std::shared_ptr<ovapi::TamrikClient> tk_;
};

TEST_F(OrderedDecryption, WorkersGiveTheSameRowsAndTheSameFirstErrorAsDecryptingInTurn) {
  struct Case {
    std::string name;
    tc::ScriptRun run;
    bool wantErr;
  };
  std::vector<Case> cases;
  cases.push_back({"many good batches", TwoTables(24), false});
  {
    tc::ScriptRun run = TwoTables(24);
    run.steps.insert(run.steps.begin() + 25, Garbage());
    cases.push_back({"a bad batch in the middle of many good ones", std::move(run), true});
  }
  {
    tc::ScriptRun run = TwoTables(24);
    run.steps.insert(run.steps.begin() + 20, tc::Batch("nobody", 1, false));
    cases.push_back({"a batch of an unannounced table after good ones", std::move(run), true});
  }
  {
    tc::ScriptRun run = TwoTables(24);
    run.steps.resize(36);
    tc::Step broken;
    broken.kind = tc::Step::Kind::Status;
    broken.code = grpc::StatusCode::UNAVAILABLE;
    broken.message = "connection reset";
    run.steps.push_back(broken);
    cases.push_back({"a stream that breaks after many batches", std::move(run), true});
  }
  {
    tc::ScriptRun run = TwoTables(8);
    run.form = tc::JWEForm::FlattenedJSON;
    run.steps.push_back(tc::Batch("a", 1, false));  // data after the table's end
    cases.push_back({"data after a table's end, JSON JWE", std::move(run), true});
  }

  tc::Scenario s;
  for (const Case& c : cases) {
    s.scripts.push_back(c.run);
    s.scripts.back().match = c.name;
  }
  Start(std::move(s));
  ASSERT_NE(tk_, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome inTurn = Run(c.name, 0);
    EXPECT_EQ(!inTurn.err.empty(), c.wantErr) << inTurn.err;
    EXPECT_GT(inTurn.log.size(), 20u);
    for (size_t workers : {size_t{1}, size_t{3}, size_t{8}}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      const Outcome ahead = Run(c.name, workers);
      EXPECT_EQ(ahead.err, inTurn.err);
      EXPECT_EQ(ahead.log, inTurn.log);
    }
  }
}

// The handlers' context is the call's as when each response is read in its turn: not done because
// the responses read ahead already reached the end of the stream, done from a cancellation on.
TEST_F(OrderedDecryption, HandlersRunOnTheCallingThreadAndSeeTheCallsContext) {
  tc::Scenario s;
  s.scripts.push_back(TwoTables(24));
  Start(std::move(s));
  ASSERT_NE(tk_, nullptr);

  for (size_t workers : {size_t{0}, size_t{1}, size_t{8}}) {
    for (bool cancelling : {false, true}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + (cancelling ? ", cancelled" : ""));
      auto [query, cancel] = ovrt::WithCancel(ctx_);
      viewMuxer mux;
      if (cancelling) {
        mux.cancel = cancel;
        mux.cancelAtRow = "1";  // the first of the two rows of the second batch
      }
      auto [res, err] = tk_->ExecuteScript(query, "", &mux);
      ASSERT_EQ(err, nullptr) << ovrt::Text(err);
      res->SetDecryptWorkers(workers);
      ovrt::Error streamErr = res->Stream();
      if (!cancelling) {
        EXPECT_EQ(streamErr, nullptr) << ovrt::Text(streamErr);
      }
      EXPECT_EQ(res->Close(), nullptr);
      cancel();

      if (!cancelling) {
        ASSERT_GT(mux.calls.size(), 20u);
      }
      const size_t until = cancelling ? mux.cancelledAt : mux.calls.size();
      if (cancelling) {
        ASSERT_GT(mux.calls.size(), until) << "no call after the cancellation";
      }
      for (size_t i = 0; i < mux.calls.size(); ++i) {
        EXPECT_TRUE(mux.calls[i].onCaller) << "call " << i;
        EXPECT_EQ(mux.calls[i].done, i >= until) << "call " << i;
      }
    }
  }
}

// A run with one encrypted batch decrypts it on the calling thread and starts no worker; the
// workers that larger runs start stay for the next runs (at most one per core, 16 at most).
// The process's workers, once started, stay until it ends, and earlier cases of this binary start
// them: the case runs in a process of its own, the test binary started anew to run it alone, whose
// exit status says whether every expectation held (its failures are in the message).
TEST_F(OrderedDecryption, OneBatchNeedsNoWorkerAndWorkersAreKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OneBatchNeedsNoWorkerAndWorkersAreKept();
        ExitWithFailures();
      },
      ::testing::ExitedWithCode(0), "");
}

void OrderedDecryption::OneBatchNeedsNoWorkerAndWorkersAreKept() {
  tc::Scenario s;
  tc::ScriptRun one;
  one.match = "one";
  one.steps.push_back(tc::Meta("a", "alpha", {{"n", stockpb::INT64}}));
  one.steps.push_back(tc::Batch("a", 1, true));
  tc::AddInt64s(one.steps.back(), {42});
  one.steps.push_back(tc::Stats(1, 1, 1, 1));
  s.scripts.push_back(std::move(one));
  s.scripts.push_back(TwoTables(24));
  s.scripts.back().match = "many";
  Start(std::move(s));
  ASSERT_NE(tk_, nullptr);
  ASSERT_TRUE(ThreadsNamed("ov-decrypt").empty()) << "needs a process of its own";

  EXPECT_EQ(Run("one", 8).log, (std::vector<std::string>{"accept alpha", "init alpha", "row alpha 42", "done alpha"}));
  EXPECT_TRUE(ThreadsNamed("ov-decrypt").empty()) << "a worker was started for one batch";

  const size_t cap = std::min<size_t>(ovapi::utils::UsableCores(), 16);
  EXPECT_TRUE(Run("many", 8).err.empty());
  const std::set<std::string> first = ThreadsNamed("ov-decrypt");
  EXPECT_FALSE(first.empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Run("many", 16).err.empty());
  const std::set<std::string> later = ThreadsNamed("ov-decrypt");
  EXPECT_LE(later.size(), cap);
  EXPECT_TRUE(std::includes(later.begin(), later.end(), first.begin(), first.end())) << "a worker has gone";
}

// What a run holds read ahead is bounded by bytes, 4 MiB per worker, not by a count of responses.
TEST_F(OrderedDecryption, ReadAheadIsBoundedByBytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  // 16 batches of about 1 MiB each (random letters: DEFLATE keeps most of their size).
  std::mt19937 rng(7);
  tc::ScriptRun run;
  run.steps.push_back(tc::Meta("a", "alpha", {{"s", stockpb::STRING}}));
  for (int i = 0; i < 16; ++i) {
    tc::Step b = tc::Batch("a", 4, i == 15);
    auto* col = tc::AddCol(b)->mutable_string_data();
    for (int r = 0; r < 4; ++r) {
      std::string v(kMiB / 4, ' ');
      for (char& ch : v) ch = static_cast<char>('A' + rng() % 58);
      col->add_data(std::move(v));
    }
    run.steps.push_back(std::move(b));
  }
  tc::Scenario s;
  s.scripts.push_back(std::move(run));
  Start(std::move(s));
  ASSERT_NE(tk_, nullptr);

  const Outcome inTurn = Run("", 0);
  const Outcome ahead = Run("", 1);
  EXPECT_EQ(ahead.err, "");
  EXPECT_EQ(ahead.log, inTurn.log);
  ASSERT_EQ(ahead.log.size(), 2u + 64u + 1u);
  // The budget, the response read when just under it, and the two batches being decrypted then
  // (the worker's and the front's), each about 1 MiB decrypted and 1 MiB encrypted.
  EXPECT_GT(ahead.readAheadPeak, kMiB);
  EXPECT_LT(ahead.readAheadPeak, 4 * kMiB + 5 * kMiB);
  // In turn, one response and its batch at a time.
  EXPECT_LT(inTurn.readAheadPeak, 3 * kMiB);
}

}  // namespace
