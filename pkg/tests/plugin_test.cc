/*
 * Tests the Orvane data source's query and health-check entry points and its `trimSpace` helper,
 * each through a table of cases. `Request` builds the query request that every QueryData case
 * sends: the case's secure settings, plus one query per JSON model. The QueryData cases only need
 * the error message to start with the expected text. The health-check cases all expect an Ok
 * status with the same fixed message, whatever the settings hold. The trim cases pin which UTF-8
 * characters count as white space and how stray bytes stop the trimming.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/orvane_plugin.h"

namespace pkg {
namespace {

// Puts `secure` into the data source settings as decrypted secure JSON and adds one query per
// model, in order. The vector is taken by value, so each model is moved out of this copy and the
// caller's strings are left alone.
host::backend::QueryDataRequest Request(host::backend::StringMap secure, std::vector<std::string> models) {
  host::backend::QueryDataRequest req;
  host::backend::DataSourceInstanceSettings ds;
  ds.DecryptedSecureJSONData = std::move(secure);
  req.PluginContext.DataSourceInstanceSettings = std::move(ds);
  int i = 0;
  for (std::string& m : models) {
    host::backend::DataQuery q;
    // RefIDs are letters counted up from 'A': the first model gets "A" and the third gets "C".
    q.RefID = std::string(1, static_cast<char>('A' + i++));
    q.JSON = std::move(m);
    req.Queries.push_back(std::move(q));
  }
  return req;
}

// The whole expected message when neither the query body nor the settings name a cluster. Several
// cases expect it, including ones that earlier checks let through.
const char* kMissingCluster =
    "no clusterID present in the request or default clusterID configured. Please set `orvaneCluster` dashboard "
    "variable to `Orvane Datasource`->`Clusters`";

// Errors that end the call before anything reaches the cloud (the cloud address is unroutable, and
// a client never contacts the cloud when it is made).
TEST(QueryData, CallEndingErrors) {
  // Shared settings holding only an unroutable cloud address and no default cluster.
  const host::backend::StringMap settings{{"cloudAddr", "127.0.0.1:1"}};
  struct Case {
    const char* name;
    host::backend::StringMap secure;
    std::string model;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"empty model", settings, "", "error unmarshalling JSON: "},
      {"type as number", settings, R"({"queryType":1})", "error unmarshalling JSON: json: cannot unmarshal number"},
      {"no cluster anywhere", settings, R"({"queryType":"get-pods"})", kMissingCluster},
      // Valid JSON that a stricter reader refuses: read, and the call goes on to the next check.
      {"huge number under an unnamed key", settings, R"({"queryType":"get-pods","maxDataPoints":1e400})",
       kMissingCluster},
      {"lone surrogate in the type", settings, R"({"queryType":"get-pods\ud83d","queryBody":{"clusterID":"c"}})",
       "unknown query type: get-pods\xEF\xBF\xBD"},
      {"huge number as the type", settings, R"({"queryType":-1e400})",
       "error unmarshalling JSON: json: cannot unmarshal number"},
      {"huge number right after another", settings, R"({"queryType":"get-clusters","maxDataPoints":5-1e400})",
       "error unmarshalling JSON: parse error at line 1, column 46: syntax error while parsing object - unexpected "
       "number literal; expected '}'"},
      {"blank default cluster", {{"cloudAddr", "127.0.0.1:1"}, {"clusterId", "  "}},
       R"({"queryType":"run-script","queryBody":{"OvlScript":"x"}})", kMissingCluster},
      {"type differs in case", settings, R"({"queryType":"GET-PODS","queryBody":{"clusterID":"c"}})",
       "unknown query type: GET-PODS"},
      {"type differs in case, no cluster", settings, R"({"queryType":"GET-PODS"})", kMissingCluster},
      {"absent type", {{"cloudAddr", "127.0.0.1:1"}, {"clusterId", "c"}}, R"({})", "unknown query type: "},
  };
  // A new data source is built for each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneDatasource ds;
    auto [resp, err] = ds.QueryData(ovrt::Context(), Request(c.secure, {c.model}));
    ASSERT_NE(err, nullptr);
    // `rfind(want, 0) == 0` holds only when the message begins with `want`. For example, "unknown
    // query type: GET-PODS" passes for the `want` written in that case.
    EXPECT_EQ(err->Message().rfind(c.want, 0), 0u) << err->Message();
    // A prefix check would accept any text after "unknown query type: ". Matching the whole
    // message here pins that an absent type leaves nothing after the colon.
    if (std::string(c.name) == "absent type") {
      EXPECT_EQ(err->Message(), c.want);
    }
  }
}

TEST(QueryData, NoQueriesGivesEmptyResponse) {
  OrvaneDatasource ds;
  // A default request carries no queries and no data source settings. It must still succeed, with
  // no responses at all.
  auto [resp, err] = ds.QueryData(ovrt::Context(), host::backend::QueryDataRequest{});
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(resp.Responses.empty());
}

TEST(CheckHealth, ReportsWithoutReachingTheCloud) {
  struct Case {
    const char* name;
    host::backend::StringMap secure;
    bool withSettings;
  } cases[] = {
      {"no data source settings", {}, false},
      {"unreachable cloud", {{"apiKey", " k "}, {"cloudAddr", "127.0.0.1:1"}}, true},
      {"blank default cluster", {{"cloudAddr", "127.0.0.1:1"}, {"clusterId", " "}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::backend::CheckHealthRequest req;
    // When `withSettings` is false, the plugin context gets no data source settings at all. This
    // differs from giving it settings with an empty secure map.
    if (c.withSettings) {
      host::backend::DataSourceInstanceSettings ds;
      ds.DecryptedSecureJSONData = c.secure;
      req.PluginContext.DataSourceInstanceSettings = ds;
    }
    OrvaneDatasource ds;
    auto [result, err] = ds.CheckHealth(ovrt::Context(), req);
    // Every case must succeed with the same message, including an unreachable address and a blank
    // default cluster, so the health check does not contact the cloud.
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(result.Status, host::backend::HealthStatus::Ok);
    EXPECT_EQ(result.Message, "Connection to Orvane cluster successfully configured");
  }
}

// White space is trimmed by whole UTF-8 characters; a byte that is not part of a valid character,
// an overlong-encoded space included, ends the trimming at whichever end it stands.
TEST(TrimSpace, EdgeCases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII white space", " \t\n\v\f\rkey \r\n", "key"},
      {"inner white space kept", " a b ", "a b"},
      {"next line and no-break space", "\xc2\x85\xc2\xa0key\xc2\xa0\xc2\x85", "key"},
      {"ogham, en quad and hair space", "\xe1\x9a\x80\xe2\x80\x80key\xe2\x80\x8a", "key"},
      {"separators and ideographic space", "\xe2\x80\xa8\xe2\x80\xa9key\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       "key"},
      {"zero width space is not white space", "\xe2\x80\x8bkey\xe2\x80\x8b", "\xe2\x80\x8bkey\xe2\x80\x8b"},
      {"byte order mark is not white space", "\xef\xbb\xbfkey", "\xef\xbb\xbfkey"},
      {"overlong two-byte space at either end", "\xc0\xa0key\xc0\xa0", "\xc0\xa0key\xc0\xa0"},
      {"overlong three-byte space at either end", " \xe0\x80\xa0key\xe0\x80\xa0 ", "\xe0\x80\xa0key\xe0\x80\xa0"},
      {"invalid byte between spaces", " \xff ", "\xff"},
      {"space cut short at the end", "key \xe3\x80", "key \xe3\x80"},
      {"space cut short at the start", "\xe3\x80 key", "\xe3\x80 key"},
      {"stray continuation byte before a space", "key\x80\xe3\x80\x80", "key\x80"},
      {"space with an extra continuation byte", "key\xe3\x80\x80\x80", "key\xe3\x80\x80\x80"},
      {"non-ASCII key", "\xc2\xa0\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 ", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
      {"only white space", " \xe3\x80\x80\t", ""},
      {"empty", "", ""},
  };
  // The case name is streamed with each failure, so a failed expectation shows which input caused
  // it.
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace pkg
