// The packaged plugin, started exactly as the host starts it, answering the host's calls against
// the stand-in cloud over TLS; its frames are read back with the independent Arrow reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/cloud/server.h"
#include "testing/cloud/tls.h"
#include "testing/e2e/arrow_json.h"
#include "testing/host/harness.h"

namespace e2e {
namespace {

namespace tc = ::standin;
using nlohmann::json;
using testing_host::MakeQuery;

constexpr const char* kAPIKey = "e2e-api-key";

// Builds the cloud's answers. Each run's `match` picks the script texts it serves. The run with
// the empty match is pushed last, and the tests expect scripts that no other run names, such as
// "x" and the built-in queries, to get its cpu table.
tc::Scenario MakeScenario() {
  tc::Scenario s;
  s.apiKey = kAPIKey;
  // ClusterList expects only east and west back, so the disconnected cluster is left out. The two
  // numbers become the ID's middle groups: 0x1234 and 0x5678 give
  // "00000000-0000-1234-0000-000000005678".
  s.clusters = {tc::Cluster(0x1234, 0x5678, "east", ov::cloudapi::CS_HEALTHY),
                tc::Cluster(2, 1, "gone", ov::cloudapi::CS_DISCONNECTED),
                tc::Cluster(3, 1, "west", ov::cloudapi::CS_DEGRADED)};

  // Three tables; the stream breaks after the first two ended.
  tc::ScriptRun broken;
  broken.match = "breaks";
  // The tables are announced in the order t1, t2, t3, but their batches arrive as t2, t1, t3. This
  // is why StreamBreakingMidwayKeepsCompletedTables can tell announcement order from completion
  // order.
  broken.steps.push_back(tc::Meta("t1", "first", {{"n", ov::api::tamrikpb::INT64}}));
  broken.steps.push_back(tc::Meta("t2", "second", {{"s", ov::api::tamrikpb::STRING}}));
  broken.steps.push_back(tc::Meta("t3", "third", {{"b", ov::api::tamrikpb::BOOLEAN}}));
  auto b2 = tc::Batch("t2", 1, true);
  tc::AddStrings(b2, {"x"});
  broken.steps.push_back(b2);
  auto b1 = tc::Batch("t1", 2, true);
  tc::AddInt64s(b1, {7, 8});
  broken.steps.push_back(b1);
  // This batch is not marked as the table's last (false), so t3 never ends and yields no frame
  // when the stream breaks.
  auto b3 = tc::Batch("t3", 1, false);
  tc::AddBools(b3, {true});
  broken.steps.push_back(b3);
  // The stream then fails with UNAVAILABLE. The test expects this text inside the error that the
  // plugin reports for the query.
  broken.steps.push_back(tc::EndWith(grpc::StatusCode::UNAVAILABLE, "connection reset"));
  s.scripts.push_back(broken);

  // Tables whose frames stay as they are, and tables whose frames cannot be measured or widened.
  auto table = [&](const std::string& match, std::initializer_list<tc::Col> cols, int64_t rows,
                   const std::function<void(tc::Step&)>& fill) {
    // Captures `s` by reference, so every table added here lands in this scenario. Each run is one
    // announcement plus one final batch of `rows` rows, filled by `fill`.
    tc::ScriptRun run;
    run.match = match;
    run.steps.push_back(tc::Meta("t", match, cols));
    auto b = tc::Batch("t", rows, true);
    fill(b);
    run.steps.push_back(b);
    s.scripts.push_back(run);
  };
  using ov::api::tamrikpb::FLOAT64;
  using ov::api::tamrikpb::INT64;
  using ov::api::tamrikpb::STRING;
  using ov::api::tamrikpb::TIME64NS;
  // Zero rows, but each column is still added empty, so the frame keeps its three fields with no
  // values.
  table("emptytable", {{"time_", TIME64NS}, {"pod", STRING}, {"usage", FLOAT64}}, 0, [](tc::Step& b) {
    tc::AddTimes(b, {});
    tc::AddStrings(b, {});
    tc::AddFloats(b, {});
  });
  // A long shape, but the time column is named "at" rather than "time_", so
  // FramesThatStayAsTheyAre expects it not to be widened.
  table("notimecolumn", {{"at", TIME64NS}, {"pod", STRING}, {"n", INT64}}, 2, [](tc::Step& b) {
    tc::AddTimes(b, {1000, 2000});
    tc::AddStrings(b, {"web", "db"});
    tc::AddInt64s(b, {1, 2});
  });
  // A time and one value with no string factor, so there is nothing to split by and the frame
  // stays as it is.
  table("alreadywide", {{"time_", TIME64NS}, {"n", INT64}}, 2, [](tc::Step& b) {
    tc::AddTimes(b, {1000, 2000});
    tc::AddInt64s(b, {1, 2});
  });
  // A long series whose times and values lie at both ends of int64, out of order.
  table("int64ends", {{"time_", TIME64NS}, {"pod", STRING}, {"n", INT64}}, 7, [](tc::Step& b) {
    // The series holds two neighbouring values near the bottom end of int64 besides the ends
    // themselves.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Seven rows but six distinct times, because kMin + 1 appears once for each pod. The wide
    // frame therefore has six rows sorted ascending, from kMin to kMax. Each value equals its
    // row's time, so every cell shows which source row it came from.
    tc::AddTimes(b, {kMax, kMin + 1, -9223372036000000001, kMin, -9223372036000000000, kMax - 1, kMin + 1});
    tc::AddStrings(b, {"a", "a", "a", "b", "a", "b", "b"});
    tc::AddInt64s(b, {kMax, kMin + 1, -9223372036000000001, kMin, -9223372036000000000, kMax - 1, kMin + 1});
  });
  // Fewer columns than announced: the frame's fields differ in length.
  table("shortbatch", {{"n", INT64}, {"s", STRING}}, 1, [](tc::Step& b) { tc::AddInt64s(b, {1}); });
  // Two factors of one name: the wide form cannot label its fields.
  table("twinfactors", {{"time_", TIME64NS}, {"pod", STRING}, {"pod", STRING}, {"n", INT64}}, 1,
        [](tc::Step& b) {
          // Two factor columns share the name "pod" but hold "a" and "b". The wide form would need
          // two labels with the same key, which ends the call.
          tc::AddTimes(b, {1000});
          tc::AddStrings(b, {"a"});
          tc::AddStrings(b, {"b"});
          tc::AddInt64s(b, {1});
        });

  // A long time series: two pods, two points in time, one point missing.
  tc::ScriptRun series;
  // An empty match, in the last run pushed. The tests expect it to answer any script that the runs
  // before it do not take.
  series.match = "";
  series.steps.push_back(tc::Meta("cpu", "cpu", {{"time_", ov::api::tamrikpb::TIME64NS},
                                                 {"pod", ov::api::tamrikpb::STRING},
                                                 {"usage", ov::api::tamrikpb::FLOAT64}}));
  // Rows (2000, web, 0.5), (1000, web, 0.25) and (1000, db, 1.5) widen to times 1000 and 2000. db
  // becomes 1.5 then null, and web becomes 0.25 then 0.5, as LongSeriesArrivesWide checks.
  auto batch = tc::Batch("cpu", 3, true);
  tc::AddTimes(batch, {2000, 1000, 1000});
  tc::AddStrings(batch, {"web", "web", "db"});
  tc::AddFloats(batch, {0.5, 0.25, 1.5});
  series.steps.push_back(batch);
  series.steps.push_back(tc::Stats(100, 3, 10, 1));
  s.scripts.push_back(series);
  return s;
}

class PluginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = tc::TrustedTestCert();  // the plugin inherits the trusted roots setting
    cloud_ = std::make_unique<tc::StandInCloud>(MakeScenario());
    // Start gives nullptr on success. Any other value aborts SetUp before the plugin is started.
    ASSERT_EQ(cloud_->Start(cert_), nullptr);
    testing_host::StartOptions opts;
    auto [h, err] = testing_host::HostHarness::Start(E2E_PLUGIN_EXE, opts);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    host_ = std::move(h);
    // The key is wrapped in spaces and a newline. ClusterList checks that the cloud still received
    // it bare, so the plugin must trim it.
    settings_ = {{"apiKey", std::string("  ") + kAPIKey + "\n"}, {"cloudAddr", cloud_->Address()}};
  }
  void TearDown() override {
    // `host_` is null after tests that shut the plugin down and reset it themselves, so no second
    // shutdown is attempted.
    if (host_) host_->Shutdown();
    if (cloud_) cloud_->Shutdown();
  }

  // The frames of one response, described by the independent reader.
  json Frames(const pluginv2::DataResponse& r) {
    // Each frame is one Arrow file's bytes. A read error is only an expectation, so the caller's
    // own size checks on the returned description then fail the test.
    std::vector<std::string> files(r.frames().begin(), r.frames().end());
    auto [desc, err] = e2e::ReadArrowFiles(files, E2E_NODE, E2E_ARROW_READER_DIR);
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    return desc;
  }

  // Whether the plugin logs a line at `level` whose message is `message` (or, with `prefix`,
  // starts with it). Its standard error is read as it comes, so the line may arrive a little after
  // the call's answer.
  bool Logged(const std::string& level, const std::string& message, bool prefix = false) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The do/while looks at the lines at least once, then keeps re-reading for up to 10 s as
    // further stderr lines arrive.
    do {
      for (const std::string& line : host_->StderrLines()) {
        // Parsing with exceptions off turns non-JSON lines into discarded values, which are
        // skipped instead of throwing.
        json entry = json::parse(line, nullptr, false);
        if (entry.is_discarded() || entry.value("@level", "") != level) continue;
        const std::string got = entry.value("@message", "");
        // With `prefix`, rfind at position 0 matches only when the message starts with `message`.
        if (prefix ? got.rfind(message, 0) == 0 : got == message) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // The script texts and cluster IDs the cloud received, in order.
  std::vector<std::pair<std::string, std::string>> ScriptsReceived() {
    // The list covers every call the cloud recorded since it started. Callers compare its size
    // before and after a query to find the script that query sent.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : cloud_->Calls()) {
      if (call.method == "ExecuteScript") {
        out.emplace_back(call.scriptRequest.query_str(), call.scriptRequest.cluster_id());
      }
    }
    return out;
  }

  tc::TestCert cert_;
  std::unique_ptr<tc::StandInCloud> cloud_;
  std::unique_ptr<testing_host::HostHarness> host_;
  testing_host::StringMap settings_;
};

std::string ScriptModel(const std::string& script, const std::string& cluster = "c1") {
  // The default cluster "c1" lets tests name only the script.
  return json({{"queryType", "run-script"}, {"queryBody", {{"OvlScript", script}, {"clusterID", cluster}}}}).dump();
}

TEST_F(PluginE2E, CheckHealth) {
  auto reply = host_->CheckHealth(settings_);
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  EXPECT_EQ(reply.Response.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(reply.Response.message(), "Connection to Orvane cluster successfully configured");
}

TEST_F(PluginE2E, ClusterList) {
  // The settings name no cluster, and get-clusters needs none.
  auto reply = host_->QueryData(settings_, {MakeQuery("A", R"({"queryType":"get-clusters"})")});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  const auto& r = reply.Response.responses().at("A");
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.status(), 200);
  json frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  const json& f = frames[0];
  EXPECT_EQ(f["schemaMetadata"]["name"], "Tamrik Clusters");
  EXPECT_EQ(f["schemaMetadata"]["refId"], "A");
  ASSERT_EQ(f["fields"].size(), 2u);
  for (const json& field : f["fields"]) {
    EXPECT_EQ(field["type"]["id"], "Utf8");
    EXPECT_FALSE(field["nullable"]);
    EXPECT_EQ(field["metadata"]["labels"], "{}");
  }
  EXPECT_EQ(*e2e::Column(f, "name"), json({"east", "west"}));
  EXPECT_EQ(*e2e::Column(f, "id"),
            json({"00000000-0000-1234-0000-000000005678", "00000000-0000-0003-0000-000000000001"}));
  // The key reached the cloud stripped of its blanks.
  bool sawKey = false;
  // The loop keeps overwriting `sawKey`, so the result reflects the last recorded call that
  // carried the header.
  for (const auto& call : cloud_->Calls()) {
    auto it = call.metadata.find("orvane-api-key");
    if (it != call.metadata.end()) sawKey = it->second == kAPIKey;
  }
  EXPECT_TRUE(sawKey);
}

TEST_F(PluginE2E, LongSeriesArrivesWide) {
  auto reply = host_->QueryData(
      settings_, {MakeQuery("B", R"({"queryType":"run-script","queryBody":{"OvlScript":"x","clusterID":"c1"}})")});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  const auto& r = reply.Response.responses().at("B");
  EXPECT_EQ(r.error(), "");
  json frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  const json& f = frames[0];
  EXPECT_EQ(f["schemaMetadata"]["name"], "cpu");
  // The widened frame is marked by "timeseries-wide" in its schema's meta string.
  // FramesThatStayAsTheyAre checks that this mark is absent.
  EXPECT_NE(f["schemaMetadata"]["meta"].get<std::string>().find("timeseries-wide"), std::string::npos);
  ASSERT_EQ(f["fields"].size(), 3u);
  EXPECT_EQ(f["fields"][0]["name"], "time_");
  EXPECT_EQ(f["fields"][0]["type"]["id"], "Timestamp");
  // The reader gives timestamps as decimal strings, so int64 times can be compared exactly.
  EXPECT_EQ(f["columns"][0], json({"1000", "2000"}));
  // One nullable value field per pod, ordered by label value; db has no point at 2000.
  EXPECT_EQ(f["fields"][1]["name"], "usage");
  EXPECT_TRUE(f["fields"][1]["nullable"]);
  EXPECT_EQ(f["fields"][1]["metadata"]["labels"], R"({"pod":"db"})");
  EXPECT_EQ(f["columns"][1], json({1.5, nullptr}));
  EXPECT_EQ(f["fields"][2]["metadata"]["labels"], R"({"pod":"web"})");
  EXPECT_EQ(f["columns"][2], json({0.25, 0.5}));
}

// Times at both ends of int64 keep their values and their order through the printer, widening
// and the Arrow file.
TEST_F(PluginE2E, TimesAtBothEndsOfInt64ArriveExact) {
  auto reply = host_->QueryData(settings_, {MakeQuery("E", ScriptModel("int64ends"))});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  const auto& r = reply.Response.responses().at("E");
  EXPECT_EQ(r.error(), "");
  json frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  const json& f = frames[0];
  ASSERT_EQ(f["fields"].size(), 3u);
  // All six distinct times, sorted ascending, from kMin to kMax.
  EXPECT_EQ(f["columns"][0], json({"-9223372036854775808", "-9223372036854775807", "-9223372036000000001",
                                   "-9223372036000000000", "9223372036854775806", "9223372036854775807"}));
  EXPECT_EQ(f["fields"][1]["metadata"]["labels"], R"({"pod":"a"})");
  // Pod a has no point at kMin or kMax - 1, so those cells are null. Its kMax value comes from the
  // first source row.
  EXPECT_EQ(f["columns"][1], json({nullptr, "-9223372036854775807", "-9223372036000000001", "-9223372036000000000",
                                   nullptr, "9223372036854775807"}));
  EXPECT_EQ(f["fields"][2]["metadata"]["labels"], R"({"pod":"b"})");
  EXPECT_EQ(f["columns"][2],
            json({"-9223372036854775808", "-9223372036854775807", nullptr, nullptr, "9223372036854775806", nullptr}));
}

TEST_F(PluginE2E, StreamBreakingMidwayKeepsCompletedTables) {
  auto reply = host_->QueryData(
      settings_, {MakeQuery("C", R"({"queryType":"run-script","queryBody":{"OvlScript":"breaks","clusterID":"c"}})")});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  const auto& r = reply.Response.responses().at("C");
  // The prefix and the ", while streaming" suffix wrap the cloud's own message in the error
  // attached to the query.
  EXPECT_EQ(r.error().rfind("got error : ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("connection reset"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(", while streaming"), std::string::npos) << r.error();
  json frames = Frames(r);
  ASSERT_EQ(frames.size(), 2u);  // announcement order, not completion order; the third never ended
  EXPECT_EQ(frames[0]["schemaMetadata"]["name"], "first");
  EXPECT_EQ(frames[0]["columns"][0], json({"7", "8"}));
  EXPECT_EQ(frames[1]["schemaMetadata"]["name"], "second");
  EXPECT_EQ(frames[1]["columns"][0], json({"x"}));
  // The failure is in the plugin's log as an error line.
  EXPECT_TRUE(Logged("error", "got error : ", /*prefix=*/true));
}

TEST_F(PluginE2E, CallEndingErrorReachesTheHostAlone) {
  // A single query of an unknown type fails the whole call with UNKNOWN and no responses, even
  // though query A on its own would succeed.
  auto reply = host_->QueryData(settings_, {MakeQuery("A", R"({"queryType":"get-clusters"})"),
                                            MakeQuery("B", R"({"queryType":"nope","queryBody":{"clusterID":"c"}})")});
  EXPECT_EQ(reply.Status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.Status.error_message(), "unknown query type: nope");
  EXPECT_EQ(reply.Response.responses_size(), 0);
}

TEST_F(PluginE2E, ParallelCalls) {
  constexpr int kCalls = 8;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // Eight concurrent calls alternate between cluster lists (odd i) and scripts (even i). Each
    // checks only its own refId, so any mixing up of answers between calls fails the test.
    calls.push_back(std::async(std::launch::async, [this, i] {
      const std::string ref = "R" + std::to_string(i);
      const char* model = i % 2 ? R"({"queryType":"get-clusters"})"
                                : R"({"queryType":"run-script","queryBody":{"OvlScript":"x","clusterID":"c"}})";
      auto reply = host_->QueryData(settings_, {MakeQuery(ref, model)});
      return reply.Status.ok() && reply.Response.responses().at(ref).error().empty() &&
             reply.Response.responses().at(ref).frames_size() == 1;
    }));
  }
  // get() waits for each call in turn and gives whether it succeeded.
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

TEST_F(PluginE2E, BuiltInQueriesSendTheirScripts) {
  // The time range starts 1 s after the epoch, so __time_from becomes 1000000000.
  const std::string head = "\nimport ov\ndf = ov.DataFrame(table='process_stats', start_time=1000000000)\n";
  struct Case {
    std::string type;
    std::string script;
  } cases[] = {
      {"get-pods", head + "df.pod = df.ctx['pod_name']\ndf = df[df.pod != '']\ndf = df.groupby('pod').agg()\n"
                          "ov.display(df)\n"},
      {"get-nodes", head + "df.node = df.ctx['node_name']\ndf = df[df.node != '']\n"
                           "ov.display(df.groupby('node').agg())\n"},
      {"get-services", head + "df.service = df.ctx['service']\ndf = df[df.service != '']\n"
                              "df = df.groupby('service').agg()\nov.display(df)\n"},
      {"get-namespaces", head + "df.namespace = df.ctx['namespace']\ndf = df[df.namespace != '']\n"
                                "ov.display(df.groupby('namespace').agg())\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string model = json({{"queryType", c.type}, {"queryBody", {{"clusterID", "c9"}}}}).dump();
    auto reply = host_->QueryData(settings_, {MakeQuery("P", model, 1000, 5000, 1000)});
    ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
    const auto& r = reply.Response.responses().at("P");
    EXPECT_EQ(r.error(), "");
    json frames = Frames(r);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["schemaMetadata"]["name"], "cpu");
    // Script calls accumulate across the cases, so the last one recorded is the one this case's
    // query sent.
    auto sent = ScriptsReceived();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().first, c.script);
    // The cluster ID comes from the query body, since the settings carry none.
    EXPECT_EQ(sent.back().second, "c9");
  }
}

// Frames that reach the host as the table gave them: not widened.
TEST_F(PluginE2E, FramesThatStayAsTheyAre) {
  struct Case {
    std::string script;
    size_t fields;
    json firstColumn;
  } cases[] = {
      {"emptytable", 3, json::array()},    // ended without rows
      {"notimecolumn", 3, json({"1000", "2000"})},  // long, but no "time_" column
      {"alreadywide", 2, json({"1000", "2000"})},   // a time and a value, no factor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto reply = host_->QueryData(settings_, {MakeQuery("F", ScriptModel(c.script))});
    ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
    const auto& r = reply.Response.responses().at("F");
    EXPECT_EQ(r.error(), "");
    json frames = Frames(r);
    ASSERT_EQ(frames.size(), 1u);
    const json& f = frames[0];
    EXPECT_EQ(f["schemaMetadata"]["name"], c.script);
    // value() with a default treats a missing meta as "not widened" instead of throwing.
    EXPECT_EQ(f["schemaMetadata"].value("meta", "").find("timeseries-wide"), std::string::npos);
    ASSERT_EQ(f["fields"].size(), c.fields);
    EXPECT_EQ(f["columns"][0], c.firstColumn);
  }
}

TEST_F(PluginE2E, FrameThatCannotBeMeasuredOrWidenedEndsTheCall) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"shortbatch", "frame has different field lengths"},
      {"twinfactors", "duplicate key 'pod' in lables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The valid query A is sent alongside the broken one to show that a frame the plugin cannot
    // build fails the whole call, not just query B.
    auto reply = host_->QueryData(settings_, {MakeQuery("A", R"({"queryType":"get-clusters"})"),
                                              MakeQuery("B", ScriptModel(c.script))});
    EXPECT_EQ(reply.Status.error_code(), grpc::StatusCode::UNKNOWN);
    // The checked text is searched for anywhere in the message, since the message may carry more
    // around it.
    EXPECT_NE(reply.Status.error_message().find(c.error), std::string::npos) << reply.Status.error_message();
    EXPECT_EQ(reply.Response.responses_size(), 0);
  }
}

TEST_F(PluginE2E, UnreachableCloudEndsTheScriptQuerysCall) {
  // The port is free when chosen, so the script query finds nothing listening at that address.
  const std::string addr = "127.0.0.1:" + std::to_string(tc::FreeLoopbackPort());
  auto reply = host_->QueryData({{"apiKey", kAPIKey}, {"cloudAddr", addr}}, {MakeQuery("A", ScriptModel("x"))});
  EXPECT_EQ(reply.Status.error_code(), grpc::StatusCode::UNKNOWN);
  // The message must start with the connection error and name the address that was tried.
  EXPECT_EQ(reply.Status.error_message().rfind("rpc error: code = Unavailable desc = connection error: ", 0), 0u)
      << reply.Status.error_message();
  EXPECT_NE(reply.Status.error_message().find(addr), std::string::npos) << reply.Status.error_message();
  EXPECT_EQ(reply.Response.responses_size(), 0);
  // The failed script run is also logged at warn level, not only returned to the host.
  EXPECT_TRUE(Logged("warn", "Can't execute script."));
}

TEST_F(PluginE2E, HealthCheckErrorIsLoggedAtWarn) {
  // A key that cannot travel as call metadata: no client can be made.
  auto reply = host_->CheckHealth({{"apiKey", std::string(kAPIKey) + "\x01"}, {"cloudAddr", cloud_->Address()}});
  // The health check itself succeeds at the RPC level. The failure comes back as an ERROR status
  // with a message.
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  EXPECT_EQ(reply.Response.status(), pluginv2::CheckHealthResponse::ERROR);
  const std::string want = "Error connecting Orvane client: invalid API key: it may hold only printable ASCII characters";
  EXPECT_EQ(reply.Response.message(), want);
  EXPECT_TRUE(Logged("warn", want));
}

TEST_F(PluginE2E, RepeatedRefIdKeepsTheLaterResult) {
  auto reply = host_->QueryData(settings_, {MakeQuery("A", ScriptModel("x")),
                                            MakeQuery("A", R"({"queryType":"get-clusters"})")});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  // Both queries share refId "A", so only one response remains. The frame below shows it is the
  // get-clusters answer, which came second.
  ASSERT_EQ(reply.Response.responses_size(), 1);
  json frames = Frames(reply.Response.responses().at("A"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["schemaMetadata"]["name"], "Tamrik Clusters");
}

TEST_F(PluginE2E, ClusterIdWithBlanks) {
  struct Case {
    std::string name;
    std::string bodyCluster;
    std::string settingCluster;
    std::string sent;    // the cluster ID the cloud receives
    std::string error;   // or the error that ends the call
  } cases[] = {
      {"blanks around the body's ID", " \tc7\n", "", "c7", ""},
      {"a body ID of blanks runs with the empty ID", "   ", "dflt", "", ""},
      {"blanks around the setting's ID", "", "  c8 ", "c8", ""},
      {"a setting of blanks is no cluster", "", "   ", "",
       "no clusterID present in the request or default clusterID configured. Please set `orvaneCluster` "
       "dashboard variable to `Orvane Datasource`->`Clusters`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = settings_;
    // Works on a copy, so `settings_` stays unchanged for later cases. The clusterId setting is
    // only added when the case gives one.
    if (!c.settingCluster.empty()) settings["clusterId"] = c.settingCluster;
    const size_t before = ScriptsReceived().size();
    auto reply = host_->QueryData(settings, {MakeQuery("A", ScriptModel("x", c.bodyCluster))});
    if (!c.error.empty()) {
      EXPECT_EQ(reply.Status.error_message(), c.error);
      // The count is unchanged, so a blank setting stops the call before any script reaches the
      // cloud.
      EXPECT_EQ(ScriptsReceived().size(), before);
      continue;
    }
    ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
    auto sent = ScriptsReceived();
    ASSERT_EQ(sent.size(), before + 1);
    // A body ID made only of blanks sends the empty ID rather than falling back to the setting's
    // "dflt".
    EXPECT_EQ(sent.back().second, c.sent);
  }
}

// The key reaches the cloud, and no log line of the plugin, whatever happens to the call.
TEST_F(PluginE2E, APIKeyNeverLogged) {
  // This key differs from the scenario's, so the cloud refuses the calls that carry it.
  const std::string refused = "refused-key-8c1f";
  const std::string unreachable = "127.0.0.1:" + std::to_string(tc::FreeLoopbackPort());
  // The models cover success, a broken stream, an unmeasurable frame, an unknown type, a missing
  // body and malformed JSON, so that every error path gets a chance to log.
  const std::vector<std::string> models = {
      R"({"queryType":"get-clusters"})", ScriptModel("x"), ScriptModel("breaks"), ScriptModel("shortbatch"),
      R"({"queryType":"nope","queryBody":{"clusterID":"c"}})", R"({"queryType":"run-script"})", "{bad json",
  };
  // The replies are ignored; only what reaches the log is checked.
  for (const auto& m : models) host_->QueryData(settings_, {MakeQuery("A", m)});
  for (const auto& m : {std::string(R"({"queryType":"get-clusters"})"), ScriptModel("x")}) {
    host_->QueryData({{"apiKey", refused}, {"cloudAddr", cloud_->Address()}}, {MakeQuery("A", m)});
    host_->QueryData({{"apiKey", kAPIKey}, {"cloudAddr", unreachable}}, {MakeQuery("A", m)});
  }
  host_->CheckHealth(settings_);
  // These two health checks lack a cloud address, or carry a key that cannot travel as metadata,
  // which brings up other failure messages.
  host_->CheckHealth({{"apiKey", kAPIKey}, {"clusterId", "c1"}});
  host_->CheckHealth({{"apiKey", std::string(kAPIKey) + "\x01"}});
  host_->Shutdown();
  // Shutting down and waiting for stderr to close ensures that every log line has been read before
  // the search.
  ASSERT_TRUE(host_->WaitStderrClosed(std::chrono::seconds(10)));
  const auto lines = host_->StderrLines();
  // A non-empty log keeps the check below from passing with nothing to look at.
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kAPIKey), std::string::npos) << line;
    EXPECT_EQ(line.find(refused), std::string::npos) << line;
  }
  // Dropping the harness keeps TearDown from shutting down an already stopped plugin.
  host_.reset();
}

// The plugin ends by itself, with status 0. How soon (the host's 2 s grace) is a speed figure, held
// by the exit benchmark (BM_E2E/10_*): a loaded machine only makes this case wait.
TEST_F(PluginE2E, ShutdownEndsTheProcess) {
  // The 30 s bound is only for a plugin that never ends. The exit code 0 and the graceful flag are
  // what this test checks.
  auto result = host_->Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(result.Graceful);
  EXPECT_TRUE(result.Exit.Exited);
  EXPECT_EQ(result.Exit.ExitCode, 0) << testing_host::ExitText(result.Exit);
  host_.reset();
}

}  // namespace
}  // namespace e2e
