// The packaged plugin, started exactly as the host starts it, answering the host's calls against
// the stand-in cloud over TLS; its frames are read back with the independent Arrow reader.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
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

tc::Scenario MakeScenario() {
  tc::Scenario s;
  s.apiKey = kAPIKey;
  s.clusters = {tc::Cluster(0x1234, 0x5678, "east", ov::cloudapi::CS_HEALTHY),
                tc::Cluster(2, 1, "gone", ov::cloudapi::CS_DISCONNECTED),
                tc::Cluster(3, 1, "west", ov::cloudapi::CS_DEGRADED)};

  // Three tables; the stream breaks after the first two ended.
  tc::ScriptRun broken;
  broken.match = "breaks";
  broken.steps.push_back(tc::Meta("t1", "first", {{"n", ov::api::tamrikpb::INT64}}));
  broken.steps.push_back(tc::Meta("t2", "second", {{"s", ov::api::tamrikpb::STRING}}));
  broken.steps.push_back(tc::Meta("t3", "third", {{"b", ov::api::tamrikpb::BOOLEAN}}));
  auto b2 = tc::Batch("t2", 1, true);
  tc::AddStrings(b2, {"x"});
  broken.steps.push_back(b2);
  auto b1 = tc::Batch("t1", 2, true);
  tc::AddInt64s(b1, {7, 8});
  broken.steps.push_back(b1);
  auto b3 = tc::Batch("t3", 1, false);
  tc::AddBools(b3, {true});
  broken.steps.push_back(b3);
  broken.steps.push_back(tc::EndWith(grpc::StatusCode::UNAVAILABLE, "connection reset"));
  s.scripts.push_back(broken);

  // A long time series: two pods, two points in time, one point missing.
  tc::ScriptRun series;
  series.match = "";
  series.steps.push_back(tc::Meta("cpu", "cpu", {{"time_", ov::api::tamrikpb::TIME64NS},
                                                 {"pod", ov::api::tamrikpb::STRING},
                                                 {"usage", ov::api::tamrikpb::FLOAT64}}));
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
    ASSERT_EQ(cloud_->Start(cert_), nullptr);
    testing_host::StartOptions opts;
    auto [h, err] = testing_host::HostHarness::Start(E2E_PLUGIN_EXE, opts);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    host_ = std::move(h);
    settings_ = {{"apiKey", std::string("  ") + kAPIKey + "\n"}, {"cloudAddr", cloud_->Address()}};
  }
  void TearDown() override {
    if (host_) host_->Shutdown();
    if (cloud_) cloud_->Shutdown();
  }

  // The frames of one response, described by the independent reader.
  json Frames(const pluginv2::DataResponse& r) {
    std::vector<std::string> files(r.frames().begin(), r.frames().end());
    auto [desc, err] = e2e::ReadArrowFiles(files, E2E_NODE, E2E_ARROW_READER_DIR);
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    return desc;
  }

  tc::TestCert cert_;
  std::unique_ptr<tc::StandInCloud> cloud_;
  std::unique_ptr<testing_host::HostHarness> host_;
  testing_host::StringMap settings_;
};

TEST_F(PluginE2E, CheckHealth) {
  auto reply = host_->CheckHealth(settings_);
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  EXPECT_EQ(reply.Response.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(reply.Response.message(), "Connection to Orvane cluster successfully configured");
}

TEST_F(PluginE2E, ClusterList) {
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
  EXPECT_NE(f["schemaMetadata"]["meta"].get<std::string>().find("timeseries-wide"), std::string::npos);
  ASSERT_EQ(f["fields"].size(), 3u);
  EXPECT_EQ(f["fields"][0]["name"], "time_");
  EXPECT_EQ(f["fields"][0]["type"]["id"], "Timestamp");
  EXPECT_EQ(f["columns"][0], json({"1000", "2000"}));
  // One nullable value field per pod, ordered by label value; db has no point at 2000.
  EXPECT_EQ(f["fields"][1]["name"], "usage");
  EXPECT_TRUE(f["fields"][1]["nullable"]);
  EXPECT_EQ(f["fields"][1]["metadata"]["labels"], R"({"pod":"db"})");
  EXPECT_EQ(f["columns"][1], json({1.5, nullptr}));
  EXPECT_EQ(f["fields"][2]["metadata"]["labels"], R"({"pod":"web"})");
  EXPECT_EQ(f["columns"][2], json({0.25, 0.5}));
}

TEST_F(PluginE2E, StreamBreakingMidwayKeepsCompletedTables) {
  auto reply = host_->QueryData(
      settings_, {MakeQuery("C", R"({"queryType":"run-script","queryBody":{"OvlScript":"breaks","clusterID":"c"}})")});
  ASSERT_TRUE(reply.Status.ok()) << reply.Status.error_message();
  const auto& r = reply.Response.responses().at("C");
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
  bool logged = false;
  for (const std::string& line : host_->StderrLines()) {
    json entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.value("@level", "") == "error" &&
        entry.value("@message", "").rfind("got error : ", 0) == 0) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(PluginE2E, CallEndingErrorReachesTheHostAlone) {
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
    calls.push_back(std::async(std::launch::async, [this, i] {
      const std::string ref = "R" + std::to_string(i);
      const char* model = i % 2 ? R"({"queryType":"get-clusters"})"
                                : R"({"queryType":"run-script","queryBody":{"OvlScript":"x","clusterID":"c"}})";
      auto reply = host_->QueryData(settings_, {MakeQuery(ref, model)});
      return reply.Status.ok() && reply.Response.responses().at(ref).error().empty() &&
             reply.Response.responses().at(ref).frames_size() == 1;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

TEST_F(PluginE2E, ShutdownEndsTheProcess) {
  auto result = host_->Shutdown();
  EXPECT_TRUE(result.Graceful);
  EXPECT_TRUE(result.Exit.Exited);
  EXPECT_EQ(result.Exit.ExitCode, 0);
  host_.reset();
}

}  // namespace
}  // namespace e2e
