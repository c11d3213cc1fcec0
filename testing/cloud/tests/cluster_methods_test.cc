// The TamrikClusterInfo client's four methods besides GetClusterInfo, each a unary call on its own
// method path, against the stand-in cloud (stock protobuf/gRPC code) over TLS: the request arrives
// as the very bytes our encoder writes, the stock reply decodes into our response record, and a
// failed or cancelled call gives the call's error and no response.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <functional>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/register.h"
#include "runtime/grpc/context.h"
#include "runtime/grpc/status.h"
#include "testing/cloud/server.h"

namespace {

namespace tc = standin;

// Builds a cluster identifier from its two halves; Id(1, 2) and Id(3, 4) name the scenario's
// "alpha" and "beta" clusters, the first two arguments given to tc::Cluster in SetUp.
std::shared_ptr<uuidpb::UUID> Id(uint64_t hi, uint64_t lo) {
  auto u = std::make_shared<uuidpb::UUID>();
  u->HighBits = hi;
  u->LowBits = lo;
  return u;
}

std::string Bytes(const ovrt::Message& m) {
  auto [b, err] = m.Marshal();
  EXPECT_EQ(err, nullptr);
  return std::string(b.begin(), b.end());
}

class ClusterMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    ovproto::RegisterAll();
    tc::Scenario s;
    s.apiKey = "k1";
    s.clusters.push_back(tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY));
    s.clusters.push_back(tc::Cluster(3, 4, "beta", tc::stockcloud::CS_HEALTHY));
    cloud_ = std::make_unique<tc::StandInCloud>(s);
    ASSERT_EQ(cloud_->Start(tc::TrustedTestCert()), nullptr);
    cc_ = grpc::CreateChannel(cloud_->Address(), grpc::SslCredentials(grpc::SslCredentialsOptions()));
    client_ = cloudpb::NewTamrikClusterInfoClient(cc_);
    // Every call made with ctx_ carries the key "k1", matching the scenario's apiKey; the failing
    // test's no_key context lacks it and expects UNAUTHENTICATED.
    ctx_ = ovrt::AppendToOutgoingContext(ovrt::Context(), {{"orvane-api-key", "k1"}});
  }

  // The clusters as the stand-in now reports them, read through GetClusterInfo.
  std::shared_ptr<cloudpb::GetClusterInfoResponse> Clusters() {
    // Empty request, no call options; on error resp may be null, so callers check it before
    // indexing.
    auto [resp, err] = client_->GetClusterInfo(ctx_, cloudpb::GetClusterInfoRequest(), {});
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    return resp;
  }

  std::unique_ptr<tc::StandInCloud> cloud_;
  ovrt::ClientConn cc_;
  std::shared_ptr<cloudpb::TamrikClusterInfoClient> client_;
  ovrt::Context ctx_;
};

// A call of one method: the request it sends, and what comes back (the response's compact form,
// "nil" when there is none, and the call's error).
struct Call {
  const char* method;
  // Kept so Bytes can re-encode the very request after the call.
  std::shared_ptr<ovrt::Message> request;
  // Erases the request and response types so cases of all four methods fit in one array.
  std::function<std::pair<std::string, ovrt::Error>(cloudpb::TamrikClusterInfoClient&, const ovrt::Context&)> run;
};

template <class Req, class Resp>
Call MakeCall(const char* method, std::shared_ptr<Req> req,
              ovrt::Result<std::shared_ptr<Resp>> (cloudpb::TamrikClusterInfoClient::*fn)(
                  const ovrt::Context&, const Req&, std::span<const ovrt::CallOption>)) {
  // The lambda holds the request's shared pointer, so the request lives as long as the Call; a
  // null response becomes "nil", otherwise its String() form.
  return {method, req, [req, fn](cloudpb::TamrikClusterInfoClient& c, const ovrt::Context& ctx) {
            auto [resp, err] = (c.*fn)(ctx, *req, {});
            return std::make_pair(resp ? resp->String() : std::string("nil"), err);
          }};
}

// Default-constructs T and lets fill set its fields, so a request can be written inline inside a
// case initialiser.
template <class T, class F>
std::shared_ptr<T> Make(F fill) {
  auto m = std::make_shared<T>();
  fill(*m);
  return m;
}

using C = cloudpb::TamrikClusterInfoClient;

TEST_F(ClusterMethods, EachMethodSendsItsRequestAndDecodesTheStockReply) {
  auto passthrough_on = Make<cloudpb::UpdateClusterTamrikConfigRequest>([](auto& r) {
    r.ID = Id(1, 2);
    r.ConfigUpdate = std::make_shared<cloudpb::TamrikConfigUpdate>();
    // PassthroughEnabled is a BoolValue wrapper, so a present wrapper holding true is what asks
    // for the change.
    r.ConfigUpdate->PassthroughEnabled = std::make_shared<types::BoolValue>();
    r.ConfigUpdate->PassthroughEnabled->Value = true;
  });
  struct Case {
    Call call;
    std::string want;
  } cases[] = {
      {MakeCall("CreateCluster", std::make_shared<cloudpb::CreateClusterRequest>(), &C::CreateCluster),
       "&CreateClusterResponse{ClusterID:&uuidpb.UUID{HighBits:0,LowBits:3,},}"},
      {MakeCall("UpdateOrInstallCluster", Make<cloudpb::UpdateOrInstallClusterRequest>([](auto& r) {
                  r.ClusterID = Id(3, 4);
                  r.Version = "v2";
                  r.RedeployEtcd = true;
                }),
                &C::UpdateOrInstallCluster),
       "&UpdateOrInstallClusterResponse{UpdateStarted:true,}"},
      {MakeCall("GetClusterConnectionInfo",
                Make<cloudpb::GetClusterConnectionInfoRequest>([](auto& r) { r.ID = Id(1, 2); }),
                &C::GetClusterConnectionInfo),
       "&GetClusterConnectionInfoResponse{IPAddress:127.0.0.1,Token:token-alpha,}"},
      // The reply holds no bytes at all: an empty response record, not an error.
      {MakeCall("UpdateClusterTamrikConfig", passthrough_on, &C::UpdateClusterTamrikConfig),
       "&UpdateClusterTamrikConfigResponse{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method);
    // Counting first lets the check below require exactly one new recorded call per method.
    size_t before = cloud_->Calls().size();
    auto [got, err] = c.call.run(*client_, ctx_);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_EQ(got, c.want);
    auto calls = cloud_->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, c.call.method);
    EXPECT_EQ(calls.back().request, Bytes(*c.call.request));
    EXPECT_EQ(calls.back().metadata.count("orvane-api-key"), 1u);
  }

  // What the calls did shows in the cluster list.
  auto list = Clusters();
  ASSERT_TRUE(list && list->Clusters);
  ASSERT_EQ(list->Clusters->size(), 3u);
  // Indexes follow the list's order: alpha, beta, then the cluster CreateCluster added.
  const auto& alpha = (*list->Clusters)[0];
  ASSERT_TRUE(alpha->Config);
  EXPECT_TRUE(alpha->Config->PassthroughEnabled);
  EXPECT_EQ((*list->Clusters)[1]->TamrikVersion, "v2");
  EXPECT_EQ((*list->Clusters)[1]->Status, cloudpb::ClusterStatus::CS_UPDATING);
  EXPECT_EQ((*list->Clusters)[2]->Status, cloudpb::ClusterStatus::CS_DISCONNECTED);
}

TEST_F(ClusterMethods, FailedAndCancelledCallsGiveTheErrorAndNoResponse) {
  auto unknown = Id(9, 9);
  auto [cancelled, cancel] = ovrt::WithCancel(ctx_);
  // Cancelled before any call, so each call given this context fails with CANCELLED whatever its
  // request.
  cancel();
  // A bare context with no api-key metadata.
  const ovrt::Context no_key;
  struct Case {
    const char* name;
    Call call;
    const ovrt::Context* ctx;
    grpc::StatusCode code;
  } cases[] = {
      {"install: unknown cluster",
       MakeCall("UpdateOrInstallCluster",
                Make<cloudpb::UpdateOrInstallClusterRequest>([&](auto& r) { r.ClusterID = unknown; }),
                &C::UpdateOrInstallCluster),
       &ctx_, grpc::StatusCode::NOT_FOUND},
      {"connection: unknown cluster",
       MakeCall("GetClusterConnectionInfo",
                Make<cloudpb::GetClusterConnectionInfoRequest>([&](auto& r) { r.ID = unknown; }),
                &C::GetClusterConnectionInfo),
       &ctx_, grpc::StatusCode::NOT_FOUND},
      {"config: no identifier",
       MakeCall("UpdateClusterTamrikConfig", std::make_shared<cloudpb::UpdateClusterTamrikConfigRequest>(),
                &C::UpdateClusterTamrikConfig),
       &ctx_, grpc::StatusCode::NOT_FOUND},
      {"create: without the API key",
       MakeCall("CreateCluster", std::make_shared<cloudpb::CreateClusterRequest>(), &C::CreateCluster), &no_key,
       grpc::StatusCode::UNAUTHENTICATED},
      {"create: context already cancelled",
       MakeCall("CreateCluster", std::make_shared<cloudpb::CreateClusterRequest>(), &C::CreateCluster), &cancelled,
       grpc::StatusCode::CANCELLED},
      {"config: context already cancelled",
       MakeCall("UpdateClusterTamrikConfig", std::make_shared<cloudpb::UpdateClusterTamrikConfigRequest>(),
                &C::UpdateClusterTamrikConfig),
       &cancelled, grpc::StatusCode::CANCELLED},
  };
  // Each failure must come with no response ("nil") and the expected gRPC code, read from the
  // error by ovrt::Code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = c.call.run(*client_, *c.ctx);
    EXPECT_EQ(got, "nil");
    EXPECT_EQ(ovrt::Code(err), c.code) << ovrt::Text(err);
  }
  // Nothing changed: still the two clusters of the scenario, as they were.
  auto list = Clusters();
  ASSERT_TRUE(list && list->Clusters);
  // Still two clusters: the refused CreateCluster calls added none.
  ASSERT_EQ(list->Clusters->size(), 2u);
  // Alpha's config is still unset, so neither config call, the one without an identifier or the
  // cancelled one, applied anything.
  EXPECT_EQ((*list->Clusters)[0]->Config, nullptr);
}

}  // namespace
