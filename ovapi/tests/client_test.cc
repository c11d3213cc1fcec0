// The parts of Client that need no cloud: options, call metadata and the status mapping.
#include "ovapi/client.h"

#include <gtest/gtest.h>

#include "ovapi/proto/register.h"

namespace {

// Each status maps to its text; statuses without a text of their own, including CS_UPDATING and
// the out-of-range values 99 and -1, are expected to give "Unknown".
TEST(Client, ClusterStatusToTamrikStatus) {
  using cloudpb::ClusterStatus;
  struct Case {
    ClusterStatus in;
    std::string want;
  } cases[] = {
      {ClusterStatus::CS_UNKNOWN, "Unknown"},       {ClusterStatus::CS_HEALTHY, "Healthy"},
      {ClusterStatus::CS_UNHEALTHY, "Unhealthy"},   {ClusterStatus::CS_DISCONNECTED, "Disconnected"},
      {ClusterStatus::CS_UPDATING, "Unknown"},      {ClusterStatus::CS_CONNECTED, "Unknown"},
      {ClusterStatus::CS_UPDATE_FAILED, "Unknown"}, {ClusterStatus::CS_DEGRADED, "Degraded"},
      {static_cast<ClusterStatus>(99), "Unknown"},  {static_cast<ClusterStatus>(-1), "Unknown"},
  };
  // The status's number is printed with a failure, so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(ovapi::clusterStatusToTamrikStatus(c.in), c.want) << static_cast<int>(c.in);
}

TEST(Client, OptionsAndCallMetadata) {
  ovproto::RegisterAll();
  struct Case {
    std::string name;
    std::vector<ovapi::ClientOpt> opts;
    std::string addr;
    ovrt::Metadata md;
  } cases[] = {
      {"defaults", {}, "cloud.orvane.io:443", {{"orvane-api-client", "ovapi-cpp"}, {"x-caller", "1"}}},
      {"key, later address wins",
       {ovapi::WithAPIKey("k"), ovapi::WithCloudAddr("a:1"), ovapi::WithCloudAddr("b:2")},
       "b:2",
       {{"orvane-api-client", "ovapi-cpp"}, {"orvane-api-key", "k"}, {"x-caller", "1"}}},
      {"empty key", {ovapi::WithAPIKey("")}, "cloud.orvane.io:443", {{"orvane-api-client", "ovapi-cpp"}, {"x-caller", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh client from an empty context, and every case expects success; the
    // ASSERT stops a case before a null client is used.
    auto [cl, err] = ovapi::NewClient(ovrt::Context(), c.opts);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(cl->CloudAddr(), c.addr);
    // What the caller's context carries is kept.
    ovrt::Context caller = ovrt::AppendToOutgoingContext(ovrt::Context(), {{"x-caller", "1"}});
    // The expected metadata keeps the caller's entry beside the client's own, and an empty key
    // adds no key entry.
    EXPECT_EQ(cl->cloudCtxWithMD(caller).OutgoingMetadata(), c.md);
    // The caller's context is left unchanged: the client's entries go only onto the context it
    // returns.
    EXPECT_TRUE(caller.OutgoingMetadata().count("orvane-api-client") == 0);
  }
}

TEST(Client, KeysThatCannotTravelAsMetadataAreRefused) {
  // Each key holds a byte that cannot travel as metadata: a newline, a high byte, an embedded NUL
  // (the length 3 keeps it past the terminator) and a tab.
  for (std::string key : {std::string("a\nb"), std::string("\xff"), std::string("a\0b", 3), std::string("tab\t")}) {
    auto [cl, err] = ovapi::NewClient(ovrt::Context(), {ovapi::WithAPIKey(key)});
    EXPECT_EQ(cl, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ovrt::Text(err).find(key), std::string::npos) << "the key must not be shown";
  }
  // A key of printable characters, including a space and punctuation, is accepted.
  auto [cl, err] = ovapi::NewClient(ovrt::Context(), {ovapi::WithAPIKey("key-0123 ~!")});
  EXPECT_EQ(err, nullptr);
}

}  // namespace
