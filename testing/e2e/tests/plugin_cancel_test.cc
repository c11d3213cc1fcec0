// Calls that end early: the host cancels a call, its deadline passes, or the host stops the
// plugin while calls run. The packaged plugin is started as the host starts it; its script
// queries run against the stand-in cloud, whose script stream never ends on its own.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/cloud/server.h"
#include "testing/cloud/tls.h"
#include "testing/host/harness.h"

namespace e2e {
namespace {

namespace tc = ::standin;
using Clock = std::chrono::steady_clock;
using testing_host::MakeQuery;

constexpr const char* kHangModel =
    R"({"queryType":"run-script","queryBody":{"OvlScript":"hang forever","clusterID":"c1"}})";
constexpr const char* kQuickModel =
    R"({"queryType":"run-script","queryBody":{"OvlScript":"quick","clusterID":"c1"}})";

// How long a test waits for the stand-in to see a cancellation: the event ends the wait, the bound
// only a cancellation that never comes (the stand-in's script stream ends by itself a minute after
// it began or after the call's deadline). A wait for a deadline adds it to the time left until then.
// How soon it comes (a few milliseconds on an idle machine) is printed, not checked: a machine
// shared with other work may take its time, and speed is a benchmark's to measure.
constexpr double kCancelWaitSeconds = 45;

tc::Scenario MakeScenario() {
  tc::Scenario s;
  // A table that has sent part of its rows when the stream stops answering.
  tc::ScriptRun hang;
  hang.match = "hang";
  hang.steps.push_back(tc::Meta("h", "hung", {{"n", ov::api::tamrikpb::INT64}}));
  auto part = tc::Batch("h", 1, false);
  tc::AddInt64s(part, {1});
  hang.steps.push_back(part);
  hang.steps.push_back(tc::Hang());
  s.scripts.push_back(hang);

  tc::ScriptRun quick;
  quick.match = "quick";
  quick.steps.push_back(tc::Meta("q", "quick", {{"n", ov::api::tamrikpb::INT64}}));
  auto rows = tc::Batch("q", 2, true);
  tc::AddInt64s(rows, {7, 8});
  quick.steps.push_back(rows);
  s.scripts.push_back(quick);
  return s;
}

// The names of the process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

// The threads of the plugin's own code (named "ov-<role>") that a call may hold: a call's handler,
// its result reader and decryption workers, and the signal watcher. The RPC library's own pools
// grow and shrink by its own rules, so they are not counted; nor are the plugin's workers that
// wait for the next call (named "ov-<role>-idle"): they hold nothing of an ended call; nor are the
// key supply's threads ("ov-keygen"), whose generations come and go as it refills, in the idle
// class: beside busy threads of the machine one can wait long for the CPU, whatever the calls do.
int ThreadCount(pid_t pid) {
  int n = 0;
  for (const std::string& name : ThreadNames(pid)) {
    if (name.rfind("ov-", 0) != 0 || name == "ov-keygen") continue;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, "-idle") != 0) ++n;
  }
  return n;
}

// The plugin's own threads by name, "ov-call x2, ov-keygen x4, ...", for a failure's message.
std::string OwnThreads(pid_t pid) {
  std::map<std::string, int> count;
  for (const std::string& name : ThreadNames(pid)) {
    if (name.rfind("ov-", 0) == 0) ++count[name];
  }
  std::string out;
  for (const auto& [name, n] : count) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return out;
}

// The plugin's workers that run a call or a decryption job at this moment (a worker's name while
// it works; at rest it carries "-idle").
int BusyWorkers(pid_t pid) {
  int n = 0;
  for (const std::string& name : ThreadNames(pid)) n += name == "ov-call" || name == "ov-decrypt";
  return n;
}

class PluginCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = tc::TrustedTestCert();
    cloud_ = std::make_unique<tc::StandInCloud>(MakeScenario());
    ASSERT_EQ(cloud_->Start(cert_), nullptr);
    auto [h, err] = testing_host::HostHarness::Start(E2E_PLUGIN_EXE);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    host_ = std::move(h);
    settings_ = {{"apiKey", "k"}, {"cloudAddr", cloud_->Address()}};
  }
  void TearDown() override {
    if (host_) host_->Shutdown();
    if (cloud_) cloud_->Shutdown();
  }

  pluginv2::QueryDataRequest Request(const std::string& refId, const std::string& model) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = testing_host::MakePluginContext(settings_);
    *req.add_queries() = MakeQuery(refId, model);
    return req;
  }

  // Runs one complete query, so that the plugin has started every thread it keeps, and gives the
  // settled thread count after it in `*count`. `took` is how long the query took (making its key
  // pair most of it).
  void Baseline(int* count, Clock::duration* took = nullptr) {
    const auto start = Clock::now();
    auto reply = host_->QueryData(Request("W", kQuickModel));
    if (took) *took = Clock::now() - start;
    EXPECT_TRUE(reply.Status.ok()) << reply.Status.error_message();
    ASSERT_NO_FATAL_FAILURE(SettledThreadCount(count));
  }

  // The thread count once the threads of calls already answered have ended (a call's threads
  // finish just after its answer is sent): once no worker runs a call or a decryption job (a
  // loaded machine may leave a worker that has sent its answer unscheduled for long before it
  // rests; counted then, it would be gone by the next look), and then unchanged for a quarter of a
  // second, or after 5 s. A worker that still runs one after 30 s never rested after its call.
  void SettledThreadCount(int* count) {
    const auto busyUntil = Clock::now() + std::chrono::seconds(30);
    while (BusyWorkers(host_->Pid()) > 0 && Clock::now() < busyUntil) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(BusyWorkers(host_->Pid()), 0) << "a worker still runs an answered call: " << OwnThreads(host_->Pid());
    const auto until = Clock::now() + std::chrono::seconds(5);
    int n = ThreadCount(host_->Pid());
    auto since = Clock::now();
    while (Clock::now() < until && Clock::now() - since < std::chrono::milliseconds(250)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int now = ThreadCount(host_->Pid());
      if (now != n) n = now, since = Clock::now();
    }
    *count = n;
  }

  // Waits (generously) until the plugin runs no more threads than `baseline`.
  bool ThreadsBackTo(int baseline) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (ThreadCount(host_->Pid()) <= baseline) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "threads: %d (%s), before: %d\n", ThreadCount(host_->Pid()), OwnThreads(host_->Pid()).c_str(),
                 baseline);
    return false;
  }

  // A later call gets its own answer only: one frame of two rows, no error.
  void ExpectCleanLaterCall() {
    auto reply = host_->QueryData(Request("L", kQuickModel));
    ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
    ASSERT_EQ(reply.Response.responses_size(), 1);
    const auto& r = reply.Response.responses().at("L");
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.frames_size(), 1);
  }

  // A host call on its own thread; ended (cancelled) and joined when the test leaves early.
  struct Call {
    grpc::ClientContext ctx;
    testing_host::Reply<pluginv2::QueryDataResponse> reply;
    std::atomic<bool> done{false};
    std::thread thread;
    void Start(testing_host::HostHarness* h, pluginv2::QueryDataRequest req) {
      thread = std::thread([this, h, req = std::move(req)] {
        reply = h->QueryData(req, ctx);
        done = true;
      });
    }
    void Join() {
      if (thread.joinable()) thread.join();
    }
    ~Call() {
      ctx.TryCancel();
      Join();
    }
  };

  tc::TestCert cert_;
  std::unique_ptr<tc::StandInCloud> cloud_;
  std::unique_ptr<testing_host::HostHarness> host_;
  testing_host::StringMap settings_;
};

TEST_F(PluginCancel, HostCancellationReachesTheCloudAndFreesTheThread) {
  int baseline = 0;
  ASSERT_NO_FATAL_FAILURE(Baseline(&baseline));
  const std::string before = OwnThreads(host_->Pid());
  Call call;
  call.Start(host_.get(), Request("A", kHangModel));
  ASSERT_TRUE(cloud_->WaitForHangs(1, 60));
  // The hanging call's worker is seen. (The count itself may have moved meanwhile either way: the
  // key supply's helper threads, which carry its generators' name "ov-keygen", come and go with
  // each generation, such as the refill after the baseline's query and the hanging call's take.)
  EXPECT_GE(BusyWorkers(host_->Pid()), 1)
      << "the hanging call's worker is not seen: " << OwnThreads(host_->Pid()) << "; before: " << before;

  const auto cancelled = Clock::now();
  call.ctx.TryCancel();
  ASSERT_TRUE(cloud_->WaitForCancelledHangs(1, kCancelWaitSeconds)) << "the cancellation never reached the cloud";
  const auto seen = Clock::now() - cancelled;
  call.Join();
  std::printf("host cancel -> cloud stream cancelled: %.1f ms\n",
              std::chrono::duration<double, std::milli>(seen).count());
  EXPECT_EQ(call.reply.Status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(ThreadsBackTo(baseline));
  ExpectCleanLaterCall();
}

TEST_F(PluginCancel, HostDeadlineReachesTheCloudAndFreesTheThread) {
  Clock::duration warm{};
  int baseline = 0;
  ASSERT_NO_FATAL_FAILURE(Baseline(&baseline, &warm));
  // The stream must hang before the deadline passes, and the query's key pair comes first. With
  // no pair ready, on a loaded machine, making one can outlast any room chosen in advance; such a
  // try shows nothing about deadlines, so it is made again with twice the room (a pair finished
  // for a try that gave up stays in the plugin's supply for the next).
  auto room = std::chrono::duration_cast<std::chrono::system_clock::duration>(warm) + std::chrono::seconds(1);
  std::unique_ptr<Call> call;
  std::chrono::system_clock::time_point deadline, started;
  for (int attempt = 1;; ++attempt) {
    started = std::chrono::system_clock::now();
    deadline = started + room;
    call = std::make_unique<Call>();
    call->ctx.set_deadline(deadline);
    call->Start(host_.get(), Request("A", kHangModel));
    while (!cloud_->WaitForHangs(1, 0.05) && !call->done) continue;
    if (cloud_->WaitForHangs(1, 0)) break;
    call->Join();
    ASSERT_EQ(call->reply.Status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
        << call->reply.Status.error_message();
    ASSERT_LT(attempt, 5) << "the script stream never started before the deadline";
    room *= 2;
    std::printf("try %d: the deadline passed before the stream started; again with %.1f s\n", attempt,
                std::chrono::duration<double>(room).count());
  }

  const auto hung = std::chrono::system_clock::now();
  // The cloud's call carries the host's deadline: the time left that each hop sends is counted from
  // when the call arrives, so it may pass the host's by what the hops took at most (the time from
  // the host's call to the hang seen here), and by the rounding of the time left as each hop sends
  // it (up to a hundredth of it, or a second past 100 s).
  std::optional<std::chrono::system_clock::time_point> cloudDeadline;
  for (const tc::CallRecord& rec : cloud_->Calls()) {
    if (rec.method == "ExecuteScript" && rec.scriptRequest.query_str() == "hang forever") cloudDeadline = rec.deadline;
  }
  ASSERT_TRUE(cloudDeadline.has_value()) << "the cloud holds no record of the script call";
  ASSERT_NE(*cloudDeadline, std::chrono::system_clock::time_point::max()) << "the cloud's call carries no deadline";
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LE(ms(*cloudDeadline - deadline), ms(hung - started) + 1000 + ms(room) / 50)
      << "the cloud's call ends later than the host's deadline, by more than the hops took";

  // The wait lasts until the deadline the call was given, however much room its try had, and then
  // as long as a cancellation is waited for.
  const double untilDeadline =
      std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::system_clock::now()).count());
  ASSERT_TRUE(cloud_->WaitForCancelledHangs(1, untilDeadline + kCancelWaitSeconds))
      << "the deadline never reached the cloud: waited " << untilDeadline << " s for the deadline and "
      << kCancelWaitSeconds << " s after it";
  const auto seen = std::chrono::system_clock::now() - deadline;
  call->Join();
  std::printf("host deadline -> cloud stream cancelled: %.1f ms\n",
              std::chrono::duration<double, std::milli>(seen).count());
  EXPECT_EQ(call->reply.Status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(ThreadsBackTo(baseline));
  ExpectCleanLaterCall();
}

// The stop cancels the calls in flight and the plugin exits by itself, without waiting for the
// cloud's streams, which would answer nothing for a minute. (The 30 s allowed is only for a plugin
// that never ends. When the stop cancels calls, at its grace, is the host framework's lifecycle
// test's to check; how soon the plugin exits, against the two seconds a host waits, is printed: a
// machine shared with other work may take its time, and speed is a benchmark's to measure.)
TEST_F(PluginCancel, ShutdownWithCallsInFlightCancelsThemAndExits) {
  constexpr int kCalls = 3;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    calls.back()->Start(host_.get(), Request("A", kHangModel));
  }
  ASSERT_TRUE(cloud_->WaitForHangs(kCalls, 90));

  const auto start = Clock::now();
  auto result = host_->Shutdown(std::chrono::seconds(30));
  const auto took = Clock::now() - start;
  for (auto& c : calls) c->Join();
  std::printf("shutdown with %d calls in flight: %.1f ms\n", kCalls,
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_TRUE(result.Graceful);
  EXPECT_TRUE(result.Exit.Exited);
  EXPECT_EQ(result.Exit.ExitCode, 0) << testing_host::ExitText(result.Exit);
  EXPECT_TRUE(cloud_->WaitForCancelledHangs(kCalls, kCancelWaitSeconds));
  for (const auto& c : calls) EXPECT_FALSE(c->reply.Status.ok());
  host_.reset();
}

}  // namespace
}  // namespace e2e
