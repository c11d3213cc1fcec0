// The client library's link to the platform's cloud.
//
// A Client holds the caller's credentials and one gRPC connection over TLS to the cloud, puts the
// call metadata on every cloud call, lists the account's clusters (ListTamriks) and makes Tamrik
// clients that run scripts over the same connection (NewTamrikClient, ovapi/tamrik.h).
//
//   auto [client, err] = ovapi::NewClient(ctx, {ovapi::WithAPIKey(key), ovapi::WithCloudAddr(addr)});
//   auto [clusters, err2] = client->ListTamriks(ctx);
//   auto [tk, err3] = client->NewTamrikClient(ctx, clusterID);
//
// The connection is opened without waiting: NewClient does not contact the cloud, so a wrong
// address, an unreachable cloud or a rejected key show as the error of the first call. The
// server's certificate is verified against the machine's trusted roots for the host named in the
// address. The connection is released when the Client and everything made from it (Tamrik
// clients, script results) are gone.
//
// A Client is not changed after NewClient returns; several threads may use it at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ovapi/cloud.h"
#include "ovapi/opts.h"
#include "runtime/error.h"
#include "runtime/grpc/client.h"
#include "runtime/grpc/context.h"

namespace ovapi {

class TamrikClient;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The account's clusters, in the order the cloud gives them (every cluster, disconnected ones
  // included). Gives the call's error unchanged when the cloud call fails.
  ovrt::Result<std::vector<TamrikInfo>> ListTamriks(const ovrt::Context& ctx) const;

  // A Tamrik client for `clusterID` (not checked) over this client's connection, with a fresh
  // key pair when encryption is on. Nothing is sent. Fails only when the key pair cannot be made.
  ovrt::Result<std::shared_ptr<TamrikClient>> NewTamrikClient(const ovrt::Context& ctx,
                                                              const std::string& clusterID) const;

  const std::string& CloudAddr() const { return cloudAddr; }
  bool UseEncryption() const { return useEncryption; }

  // `ctx` with the cloud call metadata added after what it already carries: orvane-api-client,
  // then orvane-api-key when an API key is set, then authorization "bearer <token>" when a bearer
  // token is set. Every cloud call of the library is made with such a context.
  ovrt::Context cloudCtxWithMD(const ovrt::Context& ctx) const;

  // The connection (for the stubs of this library).
  const ovrt::ClientConn& Conn() const { return grpcConn; }

 private:
  friend ovrt::Result<std::shared_ptr<Client>> NewClient(const ovrt::Context&, const std::vector<ClientOpt>&);
  friend ClientOpt WithAPIKey(std::string);
  friend ClientOpt WithCloudAddr(std::string);

  Client();
  ovrt::Error init(const ovrt::Context& ctx);

  std::string apiKey;
  std::string bearerAuth;
  std::string cloudAddr;
  bool useEncryption = true;
  ovrt::ClientConn grpcConn;
  std::shared_ptr<cloudpb::TamrikClusterInfoClient> cmClient;
  std::shared_ptr<tamrikpb::TamrikServiceClient> tamrik;
};

// A ready Client for the options (applied in order), or no Client and the error of setting up
// the connection. An API key that cannot travel as call metadata (any character outside printable
// ASCII) is refused here, with an error that does not show the key.
ovrt::Result<std::shared_ptr<Client>> NewClient(const ovrt::Context& ctx, const std::vector<ClientOpt>& opts = {});

}  // namespace ovapi
