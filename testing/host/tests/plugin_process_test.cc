// The host framework served by a real plugin process, called through the host harness over its
// Unix socket.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "host/backend/tls.h"
#include "host/log/tests/log_shape.h"
#include "testing/host/harness.h"

namespace {

using nlohmann::json;
using testing_host::HostHarness;
using testing_host::MakeQuery;
using testing_host::StartOptions;

// The plugin binary every test starts, given by the build through the HOST_FAKE_PLUGIN macro; its
// behaviour is steered by the query JSON, the secure settings and variables such as
// FAKE_PLUGIN_HANDLERS, as the tests below use them.
const char* kPlugin = HOST_FAKE_PLUGIN;

// A fresh directory for the plugin's socket, removed afterwards.
class TempDir {
 public:
  // Each instance is a new directory, so tests never share a socket location and the handshake
  // path can be checked against it exactly.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hosttestXXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the writable buffer in place and returns null on
    // failure, in which case the path is left empty.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload of remove_all does not throw, so the destructor stays quiet when
    // removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Whether `line` is the handshake of a plugin serving gRPC on a socket in `dir` named "plugin" and
// six letters or digits: "1|2|unix|<dir>/pluginXXXXXX|grpc|".
bool IsSocketHandshake(std::string_view line, std::string_view dir) {
  // Example: dir "/tmp/hosttestAb12Cd" gives head "1|2|unix|/tmp/hosttestAb12Cd/plugin", and the
  // line must be head, then six characters, then "|grpc|".
  std::string head = "1|2|unix|";
  head.append(dir).append("/plugin");
  constexpr std::string_view kTail = "|grpc|";
  constexpr size_t kName = 6;
  // The exact length check comes first, so the six-character range scanned below always lies
  // inside the line and ends right where the tail starts.
  if (line.size() != head.size() + kName + kTail.size() || !line.starts_with(head) || !line.ends_with(kTail)) {
    return false;
  }
  // An explicit ASCII test rather than isalnum, so the result does not depend on the locale or on
  // the signedness of char.
  const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return std::all_of(line.begin() + static_cast<ptrdiff_t>(head.size()),
                     line.begin() + static_cast<ptrdiff_t>(head.size() + kName), alnum);
}

bool IsSocket(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link pointing to a socket counts as not a socket.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void;
// on failure this returns a null pointer, and callers ASSERT_TRUE on it.
std::unique_ptr<HostHarness> MustStart(StartOptions opts = {}) {
  auto [h, err] = HostHarness::Start(kPlugin, std::move(opts));
  EXPECT_EQ(err, nullptr) << ovrt::Text(err);
  return std::move(h);
}

TEST(HandshakeTest, LineFormatAndSocketLocation) {
  struct Case {
    const char* name;
    bool setTmpdir;
    bool setSocketDir;
    bool multiplex;
  };
  // The third case sets only the multiplexing variable; the plugin is expected to ignore it and
  // still print the plain six-field line.
  const Case cases[] = {
      {"socket in TMPDIR", true, false, false},
      {"PLUGIN_UNIX_SOCKET_DIR wins over TMPDIR", true, true, false},
      {"multiplexing asked for but not offered: still six fields", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two separate directories, so when both variables are set the handshake path shows which one
    // the plugin chose.
    TempDir tmp, sockDir;
    StartOptions opts;
    if (c.setTmpdir) opts.Env["TMPDIR"] = tmp.Path();
    if (c.setSocketDir) opts.Env["PLUGIN_UNIX_SOCKET_DIR"] = sockDir.Path();
    if (c.multiplex) opts.Env["PLUGIN_MULTIPLEX_GRPC"] = "true";
    auto h = MustStart(opts);
    ASSERT_TRUE(h);
    const auto& hs = h->GetHandshake();
    const std::string& dir = c.setSocketDir ? sockDir.Path() : tmp.Path();
    EXPECT_TRUE(IsSocketHandshake(hs.Line, dir)) << hs.Line;
    // Without AutoMTLS the sixth field is present but empty, which is why FieldCount is six and
    // ServerCertField is blank.
    EXPECT_EQ(hs.FieldCount, 6u);
    EXPECT_TRUE(hs.ServerCertField.empty());
    EXPECT_TRUE(IsSocket(hs.Address));
    EXPECT_EQ(h->Health().Response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
    // A generous wait, so a slow machine does not turn a graceful stop into a SIGKILL and fail the
    // Graceful check.
    auto res = h->Shutdown(std::chrono::seconds(20));
    EXPECT_TRUE(res.Graceful);
    // Checked after Shutdown, once the process has ended, so any stray output the plugin wrote
    // would have been collected by then.
    EXPECT_TRUE(h->StdoutAfterHandshake().empty()) << "nothing but the handshake on standard output";
  }
}

TEST(HandshakeTest, RefusesToRunWithoutTheMagicCookie) {
  struct Case {
    const char* name;
    bool unset;
    const char* value;
  };
  const Case cases[] = {
      {"cookie missing", true, nullptr},
      {"cookie with another value", false, "app"},
      {"cookie empty", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions opts;
    // Unset removes the variable the harness would otherwise pass, while Env replaces its value;
    // together the three cases cover missing, wrong and empty.
    if (c.unset) opts.Unset.push_back("grafana_plugin_type");
    else opts.Env["grafana_plugin_type"] = c.value;
    // RunToExit captures the whole output of a plugin that is expected to refuse to start, instead
    // of waiting for a handshake.
    auto [run, err] = testing_host::RunToExit(kPlugin, opts);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_TRUE(run.Exit.Exited);
    EXPECT_EQ(run.Exit.ExitCode, 1);
    EXPECT_EQ(run.Stdout, "");
    EXPECT_NE(run.Stderr.find("This binary is a plugin"), std::string::npos) << run.Stderr;
  }
  // The harness reports it the way the host does.
  StartOptions opts;
  opts.Unset.push_back("grafana_plugin_type");
  // Through Start, the same refusal shows up as a null harness plus the error text the host itself
  // would report.
  auto [h, err] = HostHarness::Start(kPlugin, opts);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ovrt::Text(err), "plugin exited before we could connect");
}

TEST(HandshakeTest, ParseHandshakeFollowsTheHostsRules) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: accepted
  };
  // The cases trace the host's rules: a trailing newline and a missing sixth field are both
  // accepted; three fields are unrecognized; a wrong first or second field is a version error;
  // four fields default the protocol to netrpc, which is refused; "pipe" is an unknown network.
  const Case cases[] = {
      {"1|2|unix|/tmp/plugin1|grpc|\n", nullptr},
      {"1|2|unix|/tmp/plugin1|grpc", nullptr},
      {"1|2|unix", "Unrecognized remote plugin message: 1|2|unix"},
      {"2|2|unix|/tmp/p|grpc|", "incompatible core API version with plugin. Plugin version: 2, Core version: 1"},
      {"1|1|unix|/tmp/p|grpc|", "incompatible API version with plugin. Plugin version: 1, Client versions: [2]"},
      {"1|2|unix|/tmp/p", "unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
      {"1|2|pipe|/tmp/p|grpc|", "unknown address type: /tmp/p"},
  };
  for (const auto& c : cases) {
    auto [hs, err] = testing_host::ParseHandshake(c.line);
    if (c.error) {
      EXPECT_EQ(ovrt::Text(err), c.error) << c.line;
    } else {
      EXPECT_EQ(err, nullptr) << c.line;
      // Both accepted lines carry the same address, so one expected value covers them.
      EXPECT_EQ(hs.Address, "/tmp/plugin1");
    }
  }
}

// Each test gets a freshly started plugin with its socket in its own directory.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartOptions opts;
    opts.Env["TMPDIR"] = tmp_.Path();
    h_ = MustStart(opts);
    ASSERT_TRUE(h_);
  }
  void TearDown() override {
    // A 20-second wait so the stop normally ends gracefully; a harness whose Start failed is null
    // and skipped.
    if (h_) h_->Shutdown(std::chrono::seconds(20));
  }
  // Declared before h_ and therefore destroyed after it, so the harness kills the plugin before
  // the socket directory is removed.
  TempDir tmp_;
  std::unique_ptr<HostHarness> h_;
};

TEST_F(PluginTest, QueryDataRoundTrip) {
  // The fake plugin answers each query with a frame holding a JSON echo of the query's fields and
  // settings; "fail" makes a per-query error, with status 500 unless "status" overrides it, as C
  // and D show.
  auto reply = h_->QueryData({{"echo", "hello"}, {"apiKey", "k"}},
                             {MakeQuery("A", R"({"queryType":"run-script"})", 1700000000000, 1700000360000, 15000,
                                        500, "qt"),
                              MakeQuery("B", "{}"), MakeQuery("C", R"({"fail":"got error : x, while streaming"})"),
                              MakeQuery("D", R"({"fail":"nope","status":404})")});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  const auto& responses = reply.Response.responses();
  ASSERT_EQ(responses.size(), 4u);

  const auto& a = responses.at("A");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.format(), pluginv2::ARROW);
  ASSERT_EQ(a.frames_size(), 1);
  json echo = json::parse(a.frames(0));
  EXPECT_EQ(echo["refId"], "A");
  EXPECT_EQ(echo["queryType"], "qt");
  EXPECT_EQ(echo["maxDataPoints"], 500);
  EXPECT_EQ(echo["intervalMs"], 15000);
  EXPECT_EQ(echo["fromMs"], 1700000000000);
  EXPECT_EQ(echo["toMs"], 1700000360000);
  EXPECT_EQ(echo["json"], R"({"queryType":"run-script"})");
  // The key names of the secure settings, expected in sorted order, which is also the order of the
  // std::map the test passed.
  EXPECT_EQ(echo["secureKeys"], json::array({"apiKey", "echo"}));
  EXPECT_EQ(echo["echo"], "hello");
  // True here because the overload taking secure settings builds a plugin context through
  // MakePluginContext.
  EXPECT_EQ(echo["hasSettings"], true);

  EXPECT_EQ(json::parse(responses.at("B").frames(0))["refId"], "B");
  EXPECT_EQ(responses.at("B").status(), 200);

  const auto& c = responses.at("C");
  EXPECT_EQ(c.error(), "got error : x, while streaming");
  EXPECT_EQ(c.status(), 500);
  EXPECT_EQ(c.frames_size(), 0);
  EXPECT_EQ(responses.at("D").status(), 404);
  EXPECT_EQ(responses.at("D").error(), "nope");
}

TEST_F(PluginTest, QueryDataWithoutDataSourceSettingsAndWithoutQueries) {
  // A bare request with no plugin context at all: the echo then reports no settings and an empty
  // key list.
  pluginv2::QueryDataRequest req;
  *req.add_queries() = MakeQuery("A", "{}");
  auto reply = h_->QueryData(req);
  ASSERT_TRUE(reply.Status.ok());
  json echo = json::parse(reply.Response.responses().at("A").frames(0));
  EXPECT_EQ(echo["hasSettings"], false);
  EXPECT_EQ(echo["secureKeys"], json::array());

  // A request with no queries still succeeds and returns an empty response map.
  auto empty = h_->QueryData(pluginv2::QueryDataRequest());
  ASSERT_TRUE(empty.Status.ok());
  EXPECT_EQ(empty.Response.responses_size(), 0);
}

TEST_F(PluginTest, WholeCallFailures) {
  struct Case {
    const char* name;
    const char* model;
    const char* message;
  };
  // Either model fails the whole call, not just query B: the answer for query A is dropped too,
  // and a throw in the handler surfaces as "panic triggered: " followed by its text.
  const Case cases[] = {
      {"handler error", R"({"failCall":"unknown query type: get-pod"})", "unknown query type: get-pod"},
      {"handler throws", R"({"throw":"bad state"})", "panic triggered: bad state"},
  };
  for (const auto& c : cases) {
    auto reply = h_->QueryData({}, {MakeQuery("A", "{}"), MakeQuery("B", c.model)});
    EXPECT_EQ(reply.Status.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(reply.Status.error_message(), c.message) << c.name;
    EXPECT_EQ(reply.Response.responses_size(), 0) << c.name;
  }
  // The plugin goes on serving.
  EXPECT_TRUE(h_->QueryData({}, {MakeQuery("A", "{}")}).Status.ok());
}

TEST_F(PluginTest, CheckHealthRoundTrip) {
  struct Case {
    const char* name;
    testing_host::StringMap settings;
    pluginv2::CheckHealthResponse::HealthStatus status;
    const char* message;
    const char* details;
  };
  // The secure settings drive the fake health handler: "health" picks the status, "message" and
  // "details" fill the matching fields, and a missing "health" gives OK.
  const Case cases[] = {
      {"ok", {{"message", "Connection to Orvane cluster successfully configured"}},
       pluginv2::CheckHealthResponse::OK, "Connection to Orvane cluster successfully configured", ""},
      {"error with details", {{"health", "ERROR"}, {"message", "bad"}, {"details", R"({"message":"m"})"}},
       pluginv2::CheckHealthResponse::ERROR, "bad", R"({"message":"m"})"},
      {"unknown", {{"health", "UNKNOWN"}}, pluginv2::CheckHealthResponse::UNKNOWN, "", ""},
  };
  for (const auto& c : cases) {
    auto reply = h_->CheckHealth(c.settings);
    ASSERT_TRUE(reply.Status.ok()) << c.name;
    EXPECT_EQ(reply.Response.status(), c.status) << c.name;
    EXPECT_EQ(reply.Response.message(), c.message) << c.name;
    EXPECT_EQ(reply.Response.jsondetails(), c.details) << c.name;
  }
  // "fail" makes the handler return an error, so the gRPC call itself fails rather than reporting
  // an unhealthy status.
  auto failed = h_->CheckHealth({{"health", "fail"}});
  EXPECT_EQ(failed.Status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(failed.Status.error_message(), "health check failed");
}

TEST_F(PluginTest, FrameworkServicesAndUnofferedOnes) {
  auto metrics = h_->CollectMetrics();
  ASSERT_TRUE(metrics.Status.ok());
  // The Prometheus exposition text; the process_start_time_seconds gauge must be present with its
  // TYPE line directly before the sample.
  const std::string& text = metrics.Response.metrics().prometheus();
  EXPECT_NE(text.find("# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds "), std::string::npos)
      << text;

  EXPECT_EQ(h_->Health("plugin").Response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(h_->Health("").Response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  // The health service answers for "plugin" and for the empty service name, and reports NOT_FOUND
  // for anything else.
  EXPECT_EQ(h_->Health("other").Status.error_code(), grpc::StatusCode::NOT_FOUND);

  // Fresh stubs on the harness's channel reach services the harness does not wrap.
  auto data = pluginv2::Data::NewStub(h_->Channel());
  grpc::ClientContext chunkedCtx;
  auto chunked = data->QueryChunkedData(&chunkedCtx, pluginv2::QueryChunkedDataRequest());
  pluginv2::QueryChunkedDataResponse chunk;
  // These are streaming calls: the first Read returns false right away, and Finish then carries
  // UNIMPLEMENTED.
  EXPECT_FALSE(chunked->Read(&chunk));
  EXPECT_EQ(chunked->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto resource = pluginv2::Resource::NewStub(h_->Channel());
  grpc::ClientContext resourceCtx;
  auto call = resource->CallResource(&resourceCtx, pluginv2::CallResourceRequest());
  pluginv2::CallResourceResponse rr;
  EXPECT_FALSE(call->Read(&rr));
  EXPECT_EQ(call->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(PluginTest, ParallelCallsRunConcurrently) {
  // Every query waits until all of them are inside the handler at once, so this only passes when
  // each call has its own thread.
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  // Sized up front so each thread writes only its own element and no lock is needed; i is captured
  // by value for the same reason.
  std::vector<testing_host::Reply<pluginv2::QueryDataResponse>> replies(kCalls);
  const auto refId = [](int i) { return std::string("Q").append(std::to_string(i)); };
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // The barrier count of 8 equals kCalls, so no call can finish until all eight are inside the
      // handler together.
      replies[i] = h_->QueryData({}, {MakeQuery(refId(i), R"({"barrier":8})")});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(replies[i].Status.ok()) << replies[i].Status.error_message();
    const auto& r = replies[i].Response.responses().at(refId(i));
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(json::parse(r.frames(0))["refId"], refId(i));
  }
  // Many more calls than that, all answered.
  threads.clear();
  // 8 threads times 25 calls is 200; each ok() adds 1 or 0 to the atomic counter.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The same refId "A" in every call is fine, because each call is answered on its own.
      for (int i = 0; i < 25; ++i) ok += h_->QueryData({}, {MakeQuery("A", "{}")}).Status.ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

// The plugin accepts requests up to 16 MiB (more than gRPC's default of 4 MiB) and refuses
// larger ones; its responses are not limited.
TEST_F(PluginTest, RequestsAboveTheDefaultLimitAreAccepted) {
  pluginv2::QueryDataRequest req;
  (*req.mutable_headers())["http_X-Pad"] = std::string(5 << 20, 'a');
  *req.add_queries() = MakeQuery("A", "{}");
  auto ok = h_->QueryData(req);
  EXPECT_TRUE(ok.Status.ok()) << ok.Status.error_message();
}

TEST_F(PluginTest, RequestsAbove16MiBAreRefused) {
  // 17 << 20 is 17 MiB of query JSON, over the 16 MiB limit; the call fails with
  // RESOURCE_EXHAUSTED, and the next call shows the plugin kept serving.
  auto refused = h_->QueryData({}, {MakeQuery("A", std::string(17 << 20, 'a'))});
  EXPECT_EQ(refused.Status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(h_->QueryData({}, {MakeQuery("A", "{}")}).Status.ok());
}

TEST_F(PluginTest, LargeResponsesAreSent) {
  // 5,000,000 bytes is more than 4 MiB (4,194,304), so this only passes if the harness's receive
  // limit and the plugin's send limit are both above gRPC's default.
  auto large = h_->QueryData({}, {MakeQuery("A", R"({"frameBytes":5000000})")});
  ASSERT_TRUE(large.Status.ok()) << large.Status.error_message();
  EXPECT_EQ(large.Response.responses().at("A").frames(0).size(), 5000000u);
}

// Every line the plugin writes to standard error is a JSON object the host can file.
void ExpectHostLogLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // With exceptions turned off, a line that is not JSON parses to a discarded value, so the
    // is_object check below fails with the line shown instead of throwing.
    json j = json::parse(line, nullptr, false);
    // ASSERT in this void helper returns from the helper only, stopping at the first bad line; the
    // calling test goes on.
    ASSERT_TRUE(j.is_object()) << line;
    for (const char* key : {"@level", "@message", "@timestamp"}) {
      ASSERT_TRUE(j.contains(key) && j[key].is_string()) << key << " in " << line;
    }
    EXPECT_TRUE(host::log::testing::IsHostLevel(j["@level"].get<std::string>())) << line;
    EXPECT_TRUE(host::log::testing::IsHostTimestamp(j["@timestamp"].get<std::string>())) << line;
  }
}

TEST(LifecycleTest, ShutdownEndsTheProcessWithStatusZeroAndRemovesTheSocket) {
  TempDir tmp;
  StartOptions opts;
  opts.Env["TMPDIR"] = tmp.Path();
  auto h = MustStart(opts);
  ASSERT_TRUE(h);
  // The path is copied before shutdown, so it can be checked afterwards for removal.
  std::string socket = h->GetHandshake().Address;
  ASSERT_TRUE(IsSocket(socket));
  ASSERT_TRUE(h->QueryData({}, {MakeQuery("A", "{}")}).Status.ok());
  // The message setting becomes the health handler's log text, which the loop below finds at warn
  // level.
  ASSERT_TRUE(h->CheckHealth({{"message", "all good"}}).Status.ok());

  auto res = h->Shutdown(std::chrono::seconds(20));
  EXPECT_TRUE(res.ShutdownStatus.ok()) << res.ShutdownStatus.error_message();
  EXPECT_TRUE(res.Graceful);
  EXPECT_TRUE(res.Exit.Exited);
  EXPECT_EQ(res.Exit.ExitCode, 0) << testing_host::ExitText(res.Exit);
  EXPECT_FALSE(std::filesystem::exists(socket));

  // Waits for the end of standard error first, so the lines read next include everything the
  // plugin wrote before exiting.
  ASSERT_TRUE(h->WaitStderrClosed(std::chrono::seconds(20)));
  auto lines = h->StderrLines();
  ExpectHostLogLines(lines);
  // The handlers' own log lines, with their key-value pairs and levels.
  bool sawQuery = false, sawHealth = false;
  for (const auto& line : lines) {
    // Parsing here can throw on bad input, but ExpectHostLogLines has already checked that every
    // line is a JSON object.
    json j = json::parse(line);
    // The query handler's line must carry its "queries" count as a number: 1 here, for the single
    // query sent above.
    if (j["@message"] == "query data" && j["@level"] == "info" && j["queries"] == 1) sawQuery = true;
    if (j["@message"] == "all good" && j["@level"] == "warn") sawHealth = true;
  }
  EXPECT_TRUE(sawQuery);
  EXPECT_TRUE(sawHealth);
}

// Waits until the plugin logged that `n` query-data calls arrived.
bool WaitForQueryCalls(HostHarness& h, size_t n) {
  // Polls every 10 ms for up to 20 s; each matching log line counts as one call that reached the
  // handler.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    size_t seen = 0;
    // The message is matched with its quotes, so only a JSON string that is exactly "query data"
    // counts.
    for (const auto& line : h.StderrLines()) seen += line.find("\"query data\"") != std::string::npos;
    if (seen >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The plugin gives calls in progress 500 ms after the host asked it to stop: a short one (300 ms)
// finishes and is answered, a long one is cancelled at the end of those 500 ms, not before, and
// not several times later. A machine too loaded to let the short call answer within that time, or
// to let the cancelled call's answer come back within four times the grace, cannot show it: a try
// whose short call failed only once the 500 ms had passed, or whose long call was answered later
// than that, is made again; the last try is judged as it came. A plugin that waits several times
// its grace before it cancels fails every try.
TEST(LifecycleTest, ShutdownLetsShortCallsFinishAndCancelsLongOnes) {
  constexpr auto kGrace = std::chrono::milliseconds(500);
  // 4 × 500 ms = 2000 ms, the latest the long call's answer may come after the stop before the try
  // counts as late.
  constexpr auto kCancelledBy = 4 * kGrace;  // from the stop to the long call's answer
  constexpr int kTries = 5;
  // Converts durations to whole milliseconds for the messages below.
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (int tries = 1;; ++tries) {
    const bool last = tries == kTries;
    TempDir tmp;
    StartOptions opts;
    opts.Env["TMPDIR"] = tmp.Path();
    auto h = MustStart(opts);
    ASSERT_TRUE(h);
    testing_host::Reply<pluginv2::QueryDataResponse> shortCall, longCall;
    std::chrono::steady_clock::time_point shortEnded, longEnded;
    // A 300 ms sleep ends well inside the 500 ms grace, so this call should be answered normally.
    std::thread a([&] {
      shortCall = h->QueryData({}, {MakeQuery("A", R"({"sleepMs":300})")});
      shortEnded = std::chrono::steady_clock::now();
    });
    std::thread b;
    // Joined on every way out of the try.
    struct Join {
      std::thread& a;
      std::thread& b;
      HostHarness& h;
      ~Join() {
        if (a.joinable() || b.joinable()) h.Shutdown(std::chrono::seconds(20));
        if (a.joinable()) a.join();
        if (b.joinable()) b.join();
      }
    } join{a, b, *h};
    // The long call starts only after the short one has reached the handler, and the stop waits
    // until both are inside, so it finds both in progress.
    ASSERT_TRUE(WaitForQueryCalls(*h, 1));
    b = std::thread([&] {
      // 600000 ms is ten minutes, so this call can only end because the stop cancels it.
      longCall = h->QueryData({}, {MakeQuery("B", R"({"sleepMs":600000})")});
      longEnded = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(WaitForQueryCalls(*h, 2));

    const auto stop = std::chrono::steady_clock::now();
    auto res = h->Shutdown(std::chrono::seconds(20));
    a.join();
    b.join();
    EXPECT_TRUE(res.Graceful);
    EXPECT_EQ(res.Exit.ExitCode, 0) << testing_host::ExitText(res.Exit);
    EXPECT_FALSE(longCall.Status.ok());
    // Checked on every try, retried ones included: a cancellation before the grace is over is a
    // failure however busy the machine is.
    EXPECT_GE(longEnded - stop, kGrace) << "the long call was cancelled " << ms(longEnded - stop)
                                        << " ms after the stop, before the grace was out";
    // Example: a short call that failed 520 ms after the stop is late, and the try is repeated;
    // one that failed after 200 ms is not, and the assertion below judges it.
    const bool shortLate = !shortCall.Status.ok() && shortEnded - stop >= kGrace;
    const bool longLate = longEnded - stop > kCancelledBy;
    // On the fifth try, last is true, so the checks below run whatever the timings were.
    if ((shortLate || longLate) && !last) {
      std::printf("try %d: short call %s after %lld ms, long call answered after %lld ms; again\n", tries,
                  shortCall.Status.ok() ? "answered" : "failed", static_cast<long long>(ms(shortEnded - stop)),
                  static_cast<long long>(ms(longEnded - stop)));
      continue;
    }
    EXPECT_LE(longEnded - stop, kCancelledBy)
        << "the long call was answered " << ms(longEnded - stop) << " ms after the stop, more than "
        << ms(kCancelledBy) << " ms, in every try: the stop waited past its grace of " << ms(kGrace) << " ms";
    ASSERT_TRUE(shortCall.Status.ok()) << "the short call failed " << ms(shortEnded - stop) << " ms after the stop (the grace is "
                                       << ms(kGrace) << " ms): " << shortCall.Status.error_message();
    // The echo's "cancelled" field is false, showing the short call finished on its own rather
    // than after noticing a cancellation.
    EXPECT_EQ(json::parse(shortCall.Response.responses().at("A").frames(0))["cancelled"], false);
    break;
  }
}

TEST(LifecycleTest, SignalsTerminateIgnoreInterrupt) {
  TempDir tmp;
  StartOptions opts;
  opts.Env["TMPDIR"] = tmp.Path();
  auto h = MustStart(opts);
  ASSERT_TRUE(h);
  std::string socket = h->GetHandshake().Address;

  // An interrupt meant for the host's process group leaves the plugin serving.
  h->Kill(SIGINT);
  h->Kill(SIGINT);
  EXPECT_EQ(h->Health().Response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  // A zero timeout only checks whether the process has already ended; nullopt means it is still
  // running.
  EXPECT_FALSE(h->WaitExit(std::chrono::milliseconds(0)).has_value());

  // SIGTERM stops it cleanly.
  h->Kill(SIGTERM);
  // SIGTERM ends the process by itself with status 0, and it removes its socket on the way out.
  auto exit = h->WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Exited) << testing_host::ExitText(*exit);
  EXPECT_EQ(exit->ExitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  ASSERT_TRUE(h->WaitStderrClosed(std::chrono::seconds(20)));
  ExpectHostLogLines(h->StderrLines());
}

// Waits until the plugin logged a line with this message.
bool WaitForLogMessage(HostHarness& h, const std::string& message) {
  // The message is wrapped in quotes so that it matches the whole JSON string value and not part
  // of a longer message.
  const std::string quoted = "\"" + message + "\"";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& line : h.StderrLines()) {
      if (line.find(quoted) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The stop lasts while a call in progress has its grace period, and the host's process group may
// get an interrupt meanwhile: from the moment the plugin says it is stopping until it has exited,
// the signal comes again and again, and the plugin still exits by itself with status 0.
TEST(LifecycleTest, SignalsDuringTheStopLeaveTheExitClean) {
  TempDir tmp;
  StartOptions opts;
  opts.Env["TMPDIR"] = tmp.Path();
  auto h = MustStart(opts);
  ASSERT_TRUE(h);
  testing_host::Reply<pluginv2::QueryDataResponse> call;
  // The ten-minute sleep keeps a call running, so the stop has to wait through its grace period.
  std::thread caller([&] { call = h->QueryData({}, {MakeQuery("A", R"({"sleepMs":600000})")}); });
  ASSERT_TRUE(WaitForQueryCalls(*h, 1));

  testing_host::ShutdownResult res;
  // Shutdown blocks until the process ends, so it runs in its own thread while this one sends
  // signals.
  std::thread host([&] { res = h->Shutdown(std::chrono::seconds(20)); });
  const bool stopping = WaitForLogMessage(*h, "plugin stopping");
  int sent = 0;
  // Sends SIGINT about every 5 ms until the exit is seen; sent counts them, and must be above zero
  // for the test to have shown anything.
  for (; !h->WaitExit(std::chrono::milliseconds(5)).has_value(); ++sent) h->Kill(SIGINT);
  // Both threads are joined before the ASSERT below, because returning early with joinable threads
  // would call std::terminate.
  host.join();
  caller.join();
  ASSERT_TRUE(stopping);
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(res.Graceful);
  EXPECT_TRUE(res.Exit.Exited) << testing_host::ExitText(res.Exit);
  EXPECT_EQ(res.Exit.ExitCode, 0) << testing_host::ExitText(res.Exit);
  EXPECT_FALSE(call.Status.ok());
}

// A stop can hang on a call that ignores its cancellation. Once the stop is under way, whether the
// first SIGTERM or the host started it, a further SIGTERM ends the process at once, by that
// signal; interrupts in between change nothing.
TEST(LifecycleTest, SIGTERMDuringTheStopEndsTheProcess) {
  for (bool byHost : {false, true}) {
    SCOPED_TRACE(byHost ? "stop started by the host" : "stop started by SIGTERM");
    TempDir tmp;
    StartOptions opts;
    opts.Env["TMPDIR"] = tmp.Path();
    auto h = MustStart(opts);
    ASSERT_TRUE(h);
    testing_host::Reply<pluginv2::QueryDataResponse> call;
    // A "hang" query ignores its cancellation, so the graceful stop can never finish.
    std::thread caller([&] { call = h->QueryData({}, {MakeQuery("A", R"({"hang":true})")}); });
    ASSERT_TRUE(WaitForQueryCalls(*h, 1));

    std::thread host;
    if (byHost) {
      // A 30-second wait keeps the harness from sending SIGKILL within the test's window, so the
      // ending signal seen below comes from this test.
      host = std::thread([&] { h->Shutdown(std::chrono::seconds(30)); });
    } else {
      h->Kill(SIGTERM);
    }
    const bool stopping = WaitForLogMessage(*h, "plugin stopping");
    h->Kill(SIGINT);
    // The call never ends, so neither does the stop.
    EXPECT_FALSE(h->WaitExit(std::chrono::milliseconds(700)).has_value());
    h->Kill(SIGTERM);
    const std::optional<testing_host::ExitStatus> exit = h->WaitExit(std::chrono::seconds(20));
    if (host.joinable()) host.join();
    caller.join();
    EXPECT_TRUE(stopping);
    EXPECT_TRUE(exit.has_value()) << "the plugin did not end";
    if (exit) {
      // Killed by the signal rather than exited, and the signal must be SIGTERM, not the harness's
      // SIGKILL.
      EXPECT_FALSE(exit->Exited) << "exit status " << exit->ExitCode;
      EXPECT_EQ(exit->Signal, SIGTERM);
    }
    EXPECT_FALSE(call.Status.ok());
  }
}

TEST(LifecycleTest, SocketGroupFromTheHost) {
  TempDir tmp;
  StartOptions opts;
  opts.Env["TMPDIR"] = tmp.Path();
  // The group is given as the numeric gid of this process, so the plugin can hand the socket to a
  // group this user belongs to.
  opts.Env["PLUGIN_UNIX_SOCKET_GROUP"] = std::to_string(::getgid());
  auto h = MustStart(opts);
  ASSERT_TRUE(h);
  struct stat st{};
  ASSERT_EQ(::lstat(h->GetHandshake().Address.c_str(), &st), 0);
  // Owner and group may read and write, nobody else may.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());
  h->Shutdown(std::chrono::seconds(20));

  // A group that does not exist: serving fails, the plugin logs why and exits with status 1.
  opts.Env["PLUGIN_UNIX_SOCKET_GROUP"] = "no-such-group-for-the-plugin";
  // The same directory is reused: the first plugin removed its socket when it shut down, so the
  // emptiness check below also covers the failing run.
  auto [run, err] = testing_host::RunToExit(kPlugin, opts);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(run.Exit.ExitCode, 1);
  EXPECT_NE(run.Stderr.find("failed to find gid from no-such-group-for-the-plugin"), std::string::npos)
      << run.Stderr;
  // The socket is not left behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST(LifecycleTest, WithoutAQueryDataHandlerTheDataServiceIsNotOffered) {
  TempDir tmp;
  StartOptions opts;
  opts.Env["TMPDIR"] = tmp.Path();
  // With only a health handler, the plugin does not offer the data service at all, so QueryData
  // gets UNIMPLEMENTED rather than an error from a handler.
  opts.Env["FAKE_PLUGIN_HANDLERS"] = "health";
  auto h = MustStart(opts);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->QueryData({}, {MakeQuery("A", "{}")}).Status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The explicit StringMap type picks the secure-settings overload; a bare {} would match the
  // request overload as well.
  EXPECT_TRUE(h->CheckHealth(testing_host::StringMap{}).Status.ok());
  EXPECT_TRUE(h->Shutdown(std::chrono::seconds(20)).Graceful);
}

TEST(MutualTLSTest, HandshakeCarriesTheServerCertificateAndOnlyTheHostGetsIn) {
  TempDir tmp;
  StartOptions opts;
  opts.Env["TMPDIR"] = tmp.Path();
  opts.AutoMTLS = true;
  auto h = MustStart(opts);
  ASSERT_TRUE(h);
  const auto& hs = h->GetHandshake();
  EXPECT_EQ(hs.FieldCount, 6u);
  // The sixth field is the server certificate in DER, encoded as base64 without padding or line
  // breaks; more than 50 characters shows it is not empty.
  EXPECT_GT(hs.ServerCertField.size(), 50u);
  EXPECT_EQ(hs.ServerCertField.find('='), std::string::npos) << "base64 without padding";
  EXPECT_EQ(hs.ServerCertField.find('\n'), std::string::npos);
  auto [der, derErr] = host::backend::tls::Base64RawDecode(hs.ServerCertField);
  ASSERT_EQ(derErr, nullptr);
  // Decoding the field and turning it into PEM must give exactly the certificate the harness
  // trusts for its connection.
  EXPECT_EQ(host::backend::tls::CertificateDERToPEM(der).first, h->ServerCertPEM());

  // The host gets in.
  auto reply = h->QueryData({{"echo", "tls"}}, {MakeQuery("A", "{}")});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  EXPECT_EQ(json::parse(reply.Response.responses().at("A").frames(0))["echo"], "tls");
  EXPECT_EQ(h->Health().Response.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  // Nobody else does: not in plaintext, not without a client certificate, not with another one.
  auto [other, otherErr] = host::backend::tls::GenerateSelfSigned();
  ASSERT_EQ(otherErr, nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> creds;
  };
  grpc::SslCredentialsOptions noCert;
  noCert.pem_root_certs = h->ServerCertPEM();
  grpc::SslCredentialsOptions wrongCert = noCert;
  wrongCert.pem_private_key = other.KeyPEM;
  wrongCert.pem_cert_chain = other.CertPEM;
  const Case cases[] = {
      {"plaintext", grpc::InsecureChannelCredentials()},
      {"TLS without a client certificate", grpc::SslCredentials(noCert)},
      {"TLS with a certificate the host did not pass", grpc::SslCredentials(wrongCert)},
  };
  for (const auto& c : cases) {
    grpc::ChannelArguments args;
    // The server's certificate is checked against the name "localhost" instead of the socket path.
    args.SetSslTargetNameOverride("localhost");
    auto channel = grpc::CreateCustomChannel("unix:" + hs.Address, c.creds, args);
    auto health = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext ctx;
    // A 5-second deadline bounds each refused attempt, so a connection that hangs cannot stall the
    // test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = health->Check(&ctx, req, &resp);
    EXPECT_FALSE(st.ok()) << c.name;
  }

  auto res = h->Shutdown(std::chrono::seconds(20));
  EXPECT_TRUE(res.Graceful);
  EXPECT_EQ(res.Exit.ExitCode, 0) << testing_host::ExitText(res.Exit);
}

TEST(MutualTLSTest, AnUnreadableHostCertificateStopsThePlugin) {
  TempDir tmp;
  StartOptions opts;
  opts.Env["TMPDIR"] = tmp.Path();
  // An unreadable value placed directly in the variable, without AutoMTLS; the plugin exits with
  // status 1 before printing any handshake.
  opts.Env["PLUGIN_CLIENT_CERT"] = "not a certificate";
  auto [run, err] = testing_host::RunToExit(kPlugin, opts);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(run.Exit.ExitCode, 1);
  EXPECT_EQ(run.Stdout, "");
  EXPECT_NE(run.Stderr.find("failed to parse the host's client certificate"), std::string::npos) << run.Stderr;
}

}  // namespace
