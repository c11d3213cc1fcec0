// The generated service code against a real gRPC server on loopback: the TamrikService stream
// client and server handlers, and the TamrikClusterInfo unary client.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"

namespace {

// Server side of the stream service used by the fixture: ExecuteScript echoes the query back
// through numbered responses, HealthCheck always fails, and the last request seen is kept for the
// tests to inspect.
class FakeTamrik : public tamrikpb::TamrikServiceServer {
 public:
  // Sends `responses` messages whose QueryID is the request's QueryStr followed by the index, so
  // "q" with the default 2 gives "q0" then "q1". A Send failure is returned at once; returning no
  // error ends the stream, which the client reads as EndOfStream.
  ovrt::Error ExecuteScript(std::shared_ptr<tamrikpb::ExecuteScriptRequest> in,
                            tamrikpb::TamrikService_ExecuteScriptServer& stream) override {
    // Stored before the first Send, so once the client has read any response or the end of the
    // stream, the request is already here to compare.
    received = in;
    for (int i = 0; i < responses; i++) {
      tamrikpb::ExecuteScriptResponse r;
      r.QueryID = in->QueryStr + std::to_string(i);
      if (ovrt::Error err = stream.Send(r)) return err;
    }
    return nullptr;
  }
  ovrt::Error HealthCheck(std::shared_ptr<tamrikpb::HealthCheckRequest> in,
                          tamrikpb::TamrikService_HealthCheckServer& stream) override {
    // Fails before sending anything; the client still opens the stream without error and gets this
    // UNAVAILABLE status from its first Recv.
    return ovrt::StatusErrorf(grpc::StatusCode::UNAVAILABLE, "no cluster %s", in->ClusterID.c_str());
  }
  std::shared_ptr<tamrikpb::ExecuteScriptRequest> received;
  // Number of responses per ExecuteScript call; a test sets it to 0 to get a stream that ends at
  // once.
  int responses = 2;
};

// Unary server: GetClusterInfo answers with one healthy "prod" cluster, UpdateClusterTamrikConfig
// with an empty response, and the other three methods fail with UNIMPLEMENTED.
class FakeDirectory : public cloudpb::TamrikClusterInfoServer {
 public:
  ovrt::Result<std::shared_ptr<cloudpb::CreateClusterResponse>> CreateCluster(
      const ovrt::Context&, std::shared_ptr<cloudpb::CreateClusterRequest>) override {
    return {nullptr, ovrt::StatusErrorf(grpc::StatusCode::UNIMPLEMENTED, "no")};
  }
  ovrt::Result<std::shared_ptr<cloudpb::GetClusterConnectionInfoResponse>> GetClusterConnectionInfo(
      const ovrt::Context&, std::shared_ptr<cloudpb::GetClusterConnectionInfoRequest>) override {
    return {nullptr, ovrt::StatusErrorf(grpc::StatusCode::UNIMPLEMENTED, "no")};
  }
  ovrt::Result<std::shared_ptr<cloudpb::GetClusterInfoResponse>> GetClusterInfo(
      const ovrt::Context&, std::shared_ptr<cloudpb::GetClusterInfoRequest> in) override {
    // Records the request's encoded size; it stays -1 until the first call and is 0 for a request
    // with no fields set.
    request_size = in->Size();
    auto out = std::make_shared<cloudpb::GetClusterInfoResponse>();
    auto c = std::make_shared<cloudpb::ClusterInfo>();
    c->ClusterName = "prod";
    c->Status = cloudpb::ClusterStatus::CS_HEALTHY;
    out->Clusters = std::vector<std::shared_ptr<cloudpb::ClusterInfo>>{c};
    return {out, nullptr};
  }
  ovrt::Result<std::shared_ptr<cloudpb::UpdateClusterTamrikConfigResponse>> UpdateClusterTamrikConfig(
      const ovrt::Context&, std::shared_ptr<cloudpb::UpdateClusterTamrikConfigRequest>) override {
    // An empty but non-null response, so the client gets a record back rather than null.
    return {std::make_shared<cloudpb::UpdateClusterTamrikConfigResponse>(), nullptr};
  }
  ovrt::Result<std::shared_ptr<cloudpb::UpdateOrInstallClusterResponse>> UpdateOrInstallCluster(
      const ovrt::Context&, std::shared_ptr<cloudpb::UpdateOrInstallClusterRequest>) override {
    return {nullptr, ovrt::StatusErrorf(grpc::StatusCode::UNIMPLEMENTED, "no")};
  }
  int64_t request_size = -1;
};

// Starts one loopback server per test with both fakes registered and opens an insecure channel to
// it; the tests call through cc_ and read the fakes' fields afterwards.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cast selects the server interface base that matches the description before the fake is
    // handed to NewGrpcService.
    tamrik_svc_ = ovrt::NewGrpcService(tamrikpb::TamrikServiceDescription,
                                       static_cast<tamrikpb::TamrikServiceServer*>(&tamrik_));
    dir_svc_ = ovrt::NewGrpcService(cloudpb::TamrikClusterInfoDescription,
                                    static_cast<cloudpb::TamrikClusterInfoServer*>(&dir_));
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port; gRPC writes the chosen number into port only when
    // BuildAndStart runs, which is why the channel is created after it.
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(tamrik_svc_.get());
    b.RegisterService(dir_svc_.get());
    server_ = b.BuildAndStart();
    // A null server means binding or startup failed; the ASSERT ends SetUp so no test body runs
    // against it.
    ASSERT_NE(server_, nullptr);
    cc_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  FakeTamrik tamrik_;
  FakeDirectory dir_;
  // Declared between the fakes and server_, so members are destroyed as channel, server, services,
  // fakes, and the server goes before the services and fakes it calls into.
  std::unique_ptr<ovrt::GrpcService> tamrik_svc_, dir_svc_;
  std::unique_ptr<grpc::Server> server_;
  ovrt::ClientConn cc_;
};

TEST_F(Services, ExecuteScriptStreamsUntilEndOfStream) {
  auto client = tamrikpb::NewTamrikServiceClient(cc_);
  tamrikpb::ExecuteScriptRequest req;
  req.QueryStr = "q";
  req.ClusterID = "c";
  // The call only opens the stream; responses and server errors both arrive through Recv.
  auto [stream, err] = client->ExecuteScript(ovrt::Context(), req, {});
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  auto [r1, e1] = stream->Recv();
  ASSERT_EQ(e1, nullptr) << ovrt::Text(e1);
  auto [r2, e2] = stream->Recv();
  ASSERT_EQ(e2, nullptr);
  EXPECT_EQ(r1->QueryID, "q0");
  EXPECT_EQ(r2->QueryID, "q1");
  // Each Recv yields its own record, not a reused one.
  EXPECT_NE(r1.get(), r2.get());
  auto [r3, e3] = stream->Recv();
  EXPECT_EQ(r3, nullptr);
  // After the last response the stream gives a null record and the EndOfStream value, which Is
  // matches.
  EXPECT_TRUE(ovrt::Is(e3, ovrt::EndOfStream()));
  ASSERT_TRUE(tamrik_.received);
  // The server's decoded copy must equal the sent request field for field.
  EXPECT_TRUE(tamrik_.received->Equal(&req));
}

TEST_F(Services, EmptyStreamEndsAtOnceAndErrorsPassThrough) {
  // Set before the call, since the handler reads it when the stream starts.
  tamrik_.responses = 0;
  auto client = tamrikpb::NewTamrikServiceClient(cc_);
  auto [stream, err] = client->ExecuteScript(ovrt::Context(), tamrikpb::ExecuteScriptRequest(), {});
  ASSERT_EQ(err, nullptr);
  auto [r, e] = stream->Recv();
  EXPECT_TRUE(ovrt::Is(e, ovrt::EndOfStream()));

  tamrikpb::HealthCheckRequest hc;
  hc.ClusterID = "x";
  auto [hs, herr] = client->HealthCheck(ovrt::Context(), hc, {});
  ASSERT_EQ(herr, nullptr);
  auto [hr, he] = hs->Recv();
  EXPECT_EQ(hr, nullptr);
  EXPECT_EQ(ovrt::Code(he), grpc::StatusCode::UNAVAILABLE);
  // A handler error arrives as its status code and must not be mistaken for a clean end of stream.
  EXPECT_FALSE(ovrt::Is(he, ovrt::EndOfStream()));
}

TEST_F(Services, ClusterInfoUnaryCalls) {
  auto client = cloudpb::NewTamrikClusterInfoClient(cc_);
  auto [resp, err] = client->GetClusterInfo(ovrt::Context(), cloudpb::GetClusterInfoRequest(), {});
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  // The default request has no fields set, so its encoded size is zero.
  EXPECT_EQ(dir_.request_size, 0);
  // Clusters can be absent, so it is checked before indexing.
  ASSERT_TRUE(resp->Clusters);
  EXPECT_EQ((*resp->Clusters)[0]->ClusterName, "prod");
  auto [empty, eerr] = client->UpdateClusterTamrikConfig(ovrt::Context(), cloudpb::UpdateClusterTamrikConfigRequest(), {});
  EXPECT_EQ(eerr, nullptr);
  EXPECT_NE(empty, nullptr);
  auto [none, nerr] = client->CreateCluster(ovrt::Context(), cloudpb::CreateClusterRequest(), {});
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ovrt::Code(nerr), grpc::StatusCode::UNIMPLEMENTED);
  // Cancelling the context before the call makes the call fail with CANCELLED and no response.
  auto [cancelled_ctx, cancel] = ovrt::WithCancel(ovrt::Context());
  cancel();
  auto [c, cerr] = client->GetClusterInfo(cancelled_ctx, cloudpb::GetClusterInfoRequest(), {});
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ovrt::Code(cerr), grpc::StatusCode::CANCELLED);
}

// Checks the static description: ExecuteScript and HealthCheck are listed as streams in that
// order, none as plain methods, and ExecuteScript streams only from the server.
TEST(ServiceDescriptions, Shape) {
  const ovrt::ServiceDesc& d = tamrikpb::TamrikServiceDescription;
  EXPECT_EQ(d.ServiceName, "ov.api.tamrikpb.TamrikService");
  EXPECT_TRUE(d.Methods.empty());
  ASSERT_EQ(d.Streams.size(), 2u);
  EXPECT_EQ(d.Streams[0].StreamName, "ExecuteScript");
  EXPECT_EQ(d.Streams[1].StreamName, "HealthCheck");
  EXPECT_TRUE(d.Streams[0].ServerStreams);
  EXPECT_FALSE(d.Streams[0].ClientStreams);
  EXPECT_EQ(d.Streams[0].Handler, &tamrikpb::TamrikService_ExecuteScript_Handler);
  EXPECT_EQ(d.Metadata, "src/api/proto/tamrikpb/tamrikapi.proto");
}

}  // namespace
