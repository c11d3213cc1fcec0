#include "ovapi/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "ovapi/tamrik.h"
#include "ovapi/utils/rowbatch.h"

namespace ovapi {

Client::Client() : cloudAddr(kDefaultCloudAddr) {}

ovrt::Result<std::shared_ptr<Client>> NewClient(const ovrt::Context& ctx, const std::vector<ClientOpt>& opts) {
  std::shared_ptr<Client> c(new Client());
  for (const ClientOpt& opt : opts) {
    if (opt) opt(*c);
  }
  if (ovrt::Error err = c->init(ctx)) return {nullptr, err};
  return {c, nullptr};
}

namespace {

// Call metadata values travel as HTTP/2 header values: printable ASCII only. gRPC aborts the
// process on a call that carries anything else, so such a credential is refused here.
bool sendableInMetadata(const std::string& v) {
  for (unsigned char ch : v) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return true;
}

// The TLS credentials of every cloud connection: the machine's trusted roots (which gRPC reads
// once per process) and gRPC's defaults, nothing of a caller's. Made once, they also keep the TLS
// context that gRPC builds from them, which each connection would otherwise build anew.
const std::shared_ptr<grpc::ChannelCredentials>& cloudCredentials() {
  static const std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  return creds;
}

}  // namespace

ovrt::Error Client::init(const ovrt::Context&) {
  if (!sendableInMetadata(apiKey)) {
    return ovrt::New("invalid API key: it may hold only printable ASCII characters");
  }
  if (!sendableInMetadata(bearerAuth)) {
    return ovrt::New("invalid bearer token: it may hold only printable ASCII characters");
  }
  // TLS with gRPC's own defaults: the server's certificate is checked against the machine's
  // trusted roots, for the host named in cloudAddr. The channel connects in the background on
  // first use; it does not depend on the caller's context.
  const std::shared_ptr<grpc::ChannelCredentials>& creds = cloudCredentials();
  if (!creds) return ovrt::New("cannot make TLS credentials for the cloud connection");
  // Channels with equal settings share their connections through gRPC's process-wide pool; a
  // pool of the channel's own keeps one connection per client, never another query's.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> ch = grpc::CreateCustomChannel(cloudAddr, creds, args);
  if (!ch) return ovrt::Errorf("cannot open a connection to %s", cloudAddr.c_str());
  grpcConn = ch;
  cmClient = cloudpb::NewTamrikClusterInfoClient(grpcConn);
  tamrik = tamrikpb::NewTamrikServiceClient(grpcConn);
  return nullptr;
}

ovrt::Context Client::cloudCtxWithMD(const ovrt::Context& ctx) const {
  ovrt::Context out = ovrt::AppendToOutgoingContext(ctx, {{"orvane-api-client", std::string(kAPIClientName)}});
  if (!apiKey.empty()) out = ovrt::AppendToOutgoingContext(out, {{"orvane-api-key", apiKey}});
  if (!bearerAuth.empty()) out = ovrt::AppendToOutgoingContext(out, {{"authorization", "bearer " + bearerAuth}});
  return out;
}

ovrt::Result<std::shared_ptr<TamrikClient>> Client::NewTamrikClient(const ovrt::Context&,
                                                                    const std::string& clusterID) const {
  std::shared_ptr<TamrikClient> tk(new TamrikClient());
  if (useEncryption) {
    auto [pair, err] = utils::CreateEncryptionOptions();
    if (err) return {nullptr, err};
    tk->encOpts = utils::ToProto(pair.EncOpts);
    tk->decOpts = pair.DecOpts;
  }
  tk->tkClient = tamrikpb::NewTamrikServiceClient(grpcConn);
  tk->cloud = shared_from_this();
  tk->tamrikID = clusterID;
  return {tk, nullptr};
}

}  // namespace ovapi
