/*
 * Checks the conversions between the host's protobuf messages and the plugin's own request and
 * response types. Each case builds its input by hand, converts it and compares fields. Requests go
 * through FromProto, replies through ToProto or ToWire, and the time helpers are checked at the
 * int64 extremes. The wire reply is parsed back with the stock protobuf decoder and compared with
 * ToProto's message, so the two encoders must stay in step.
 */
#include "host/backend/convert.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace host::backend;
using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(ConvertTest, QueryDataRequestCarriesEveryFieldHandlersUse) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(7);
  pc->set_pluginid("orvane-datasource");
  pc->set_useragent("Grafana/10.0.0 (linux; amd64)");
  (*pc->mutable_grafanaconfig())["GF_APP_URL"] = "http://localhost:3000";
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_uid("abc");
  ds->set_jsondata("{\"a\":1}");
  ds->set_lastupdatedms(1700000000123);
  (*ds->mutable_decryptedsecurejsondata())["apiKey"] = "k";
  (*req.mutable_headers())["http_X-Test"] = "1";
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_maxdatapoints(1000);
  q->set_intervalms(15000);
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700000360000);
  q->set_json("{\"queryType\":\"run-script\"}");
  q->set_querytype("qt");
  // Query B sets only its refId, so every other field of it converts from the message's defaults.
  req.add_queries()->set_refid("B");

  QueryDataRequest r = convert::FromProto(req);
  EXPECT_EQ(r.PluginContext.OrgID, 7);
  EXPECT_EQ(r.PluginContext.PluginID, "orvane-datasource");
  EXPECT_EQ(r.PluginContext.GrafanaConfig.at("GF_APP_URL"), "http://localhost:3000");
  EXPECT_FALSE(r.PluginContext.User.has_value());
  EXPECT_FALSE(r.PluginContext.AppInstanceSettings.has_value());
  ASSERT_TRUE(r.PluginContext.DataSourceInstanceSettings.has_value());
  EXPECT_EQ(r.PluginContext.DataSourceInstanceSettings->UID, "abc");
  EXPECT_EQ(r.PluginContext.DataSourceInstanceSettings->JSONData, "{\"a\":1}");
  // Milliseconds since the epoch become a time point at that same instant.
  EXPECT_EQ(r.PluginContext.DataSourceInstanceSettings->Updated, system_clock::time_point(milliseconds(1700000000123)));
  EXPECT_EQ(SecureSettings(r.PluginContext).at("apiKey"), "k");
  EXPECT_EQ(r.Headers.at("http_X-Test"), "1");
  ASSERT_EQ(r.Queries.size(), 2u);
  const DataQuery& a = r.Queries[0];
  EXPECT_EQ(a.RefID, "A");
  EXPECT_EQ(a.MaxDataPoints, 1000);
  // An interval given in milliseconds becomes a duration: 15000 ms compares equal to 15 s.
  EXPECT_EQ(a.Interval, std::chrono::seconds(15));
  EXPECT_EQ(a.TimeRange.From, system_clock::time_point(milliseconds(1700000000000)));
  EXPECT_EQ(a.TimeRange.To, system_clock::time_point(milliseconds(1700000360000)));
  EXPECT_EQ(a.JSON, "{\"queryType\":\"run-script\"}");
  EXPECT_EQ(a.QueryType, "qt");
  EXPECT_EQ(r.Queries[1].RefID, "B");
  // A query without a time range gets the epoch, the zero time point, rather than an empty value.
  EXPECT_EQ(r.Queries[1].TimeRange.From, system_clock::time_point());
}

// Only the user is set, so every other part of the plugin context stays absent.
TEST(ConvertTest, MissingDataSourceSettingsGiveEmptySecureSettings) {
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->mutable_user()->set_login("admin");
  CheckHealthRequest r = convert::FromProto(req);
  EXPECT_FALSE(r.PluginContext.DataSourceInstanceSettings.has_value());
  EXPECT_TRUE(SecureSettings(r.PluginContext).empty());
  ASSERT_TRUE(r.PluginContext.User.has_value());
  EXPECT_EQ(r.PluginContext.User->Login, "admin");
}

// Milliseconds scaled to the clock's finer unit would overflow at the int64 extremes; the result
// clamps to the largest or smallest duration instead.
TEST(ConvertTest, ExtremeTimesSaturateInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(convert::TimeFromEpochMS(kMax).time_since_epoch().count(), system_clock::duration::max().count());
  EXPECT_EQ(convert::TimeFromEpochMS(kMin).time_since_epoch().count(), system_clock::duration::min().count());
  EXPECT_EQ(convert::DurationFromMS(kMax).count(), kMax);
  // -1 ms comes back as a count of -1000000, so the duration counts millionths of a millisecond.
  EXPECT_EQ(convert::DurationFromMS(-1).count(), -1000000);
}

TEST(ConvertTest, ResponseStatusRule) {
  struct Case {
    const char* name;
    int32_t status;
    bool withError;
    int32_t sent;
  };
  // An explicit status such as 404 or 206 is kept as it is. Zero, or a status outside the range
  // (99, 600 and -1 here), becomes 500 when the response has an error and 200 when it has none.
  const Case cases[] = {
      {"success without status", 0, false, 200},
      {"error without status", 0, true, 500},
      {"explicit status kept", 404, true, 404},
      {"explicit success status kept", 206, false, 206},
      {"below range", 99, false, 200},
      {"above range with error", 600, true, 500},
      {"negative", -1, false, 200},
  };
  for (const auto& c : cases) {
    DataResponse r;
    r.Status = c.status;
    if (c.withError) r.Error = ovrt::New("e");
    EXPECT_EQ(convert::ResponseStatus(r), c.sent) << c.name;
  }
}

TEST(ConvertTest, QueryDataResponseToProto) {
  QueryDataResponse resp;
  resp.Responses["A"].Frames = {std::string("\x00\x01", 2), "frame2"};
  resp.Responses["B"].Error = ovrt::New("got error : boom, while streaming");
  resp.Responses["B"].ErrorSource = "downstream";
  pluginv2::QueryDataResponse out;
  convert::ToProto(resp, &out);
  ASSERT_EQ(out.responses_size(), 2);
  const auto& a = out.responses().at("A");
  ASSERT_EQ(a.frames_size(), 2);
  EXPECT_EQ(a.frames(0), std::string("\x00\x01", 2));
  EXPECT_EQ(a.error(), "");
  // A response with neither a status nor an error is sent as 200, and its frames are marked as
  // Arrow.
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.format(), pluginv2::ARROW);
  const auto& b = out.responses().at("B");
  EXPECT_EQ(b.frames_size(), 0);
  EXPECT_EQ(b.error(), "got error : boom, while streaming");
  EXPECT_EQ(b.status(), 500);
  EXPECT_EQ(b.errorsource(), "downstream");
}

// The reply's wire form, read back by the stock decoder, is the message ToProto builds; frames of
// every length class of the size prefix (empty, one-byte and multi-byte varints) and a refId of
// more than 127 bytes take it through each varint width.
TEST(ConvertTest, QueryDataResponseToWireReadsAsToProto) {
  QueryDataResponse resp;
  // The frame lengths 2, 0, 300 and 70000 need size prefixes of one, one, two and three varint
  // bytes. The 200-byte refId below needs a two-byte prefix.
  resp.Responses["A"].Frames = {std::string("\x00\x01", 2), "", std::string(300, 'x'), std::string(70000, '\xff')};
  resp.Responses["B"].Error = ovrt::New("got error : boom, while streaming");
  resp.Responses["B"].ErrorSource = "downstream";
  resp.Responses["C"].Status = 404;
  resp.Responses[std::string(200, 'r')].Frames = {"f"};
  pluginv2::QueryDataResponse want;
  // The expected message is built before ToWire, because ToWire takes the response by move.
  convert::ToProto(resp, &want);

  grpc::ByteBuffer wire = convert::ToWire(std::move(resp));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(wire.Dump(&slices).ok());
  std::string bytes;
  // The buffer's slices are joined in order to rebuild the single serialized message.
  for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  pluginv2::QueryDataResponse got;
  ASSERT_TRUE(got.ParseFromString(bytes));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << got.DebugString();
}

TEST(ConvertTest, CheckHealthResultToProto) {
  CheckHealthResult res{HealthStatus::Error, "bad", "{\"message\":\"m\"}"};
  pluginv2::CheckHealthResponse out;
  convert::ToProto(res, &out);
  EXPECT_EQ(out.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(out.message(), "bad");
  EXPECT_EQ(out.jsondetails(), "{\"message\":\"m\"}");
}

}  // namespace
