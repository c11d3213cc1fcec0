// Encrypted results decrypted ahead on worker threads reach the handlers exactly as when each
// batch is decrypted in its turn on the reading thread: the same tables, rows and ends, and the
// same first error, over the stand-in cloud's TLS road.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ovapi/client.h"
#include "ovapi/proto/register.h"
#include "ovapi/results.h"
#include "ovapi/tamrik.h"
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
      for (const auto& d : r.Data) line += " " + (d ? d->String() : "-");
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
      strs->add_data("s" + std::to_string(n));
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

// Decryption workers of this process that are still running.
int DecryptWorkers() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "ov-decrypt") ++n;
  }
  ::closedir(d);
  return n;
}

struct Outcome {
  std::vector<std::string> log;
  std::string err;  // "" when the run ended normally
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

  Outcome Run(const std::string& script, size_t workers) {
    logMuxer mux;
    auto [res, err] = tk_->ExecuteScript(ctx_, script, &mux);
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    if (!res) return {};
    res->SetDecryptWorkers(workers);
    Outcome out;
    if (ovrt::Error e = res->Stream()) out.err = ovrt::Text(e);
    EXPECT_EQ(DecryptWorkers(), 0) << "workers still running after the run has ended";
    res->Close();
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

}  // namespace
