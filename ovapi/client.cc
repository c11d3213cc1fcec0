#include "ovapi/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>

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

// The TLS credentials of every cloud connection: the machine's trusted roots (which gRPC reads and
// parses into one certificate store once per process) and gRPC's defaults, nothing of a caller's.
// They hold options only: gRPC makes the rest of the TLS context anew for every connection, and
// its public interface has no way to hand it one that is made once.
// Never destroyed: a call may end on a thread that runs on through the process's exit.
const std::shared_ptr<grpc::ChannelCredentials>& cloudCredentials() {
  static const ovrt::NoDestructor<std::shared_ptr<grpc::ChannelCredentials>> creds(
      grpc::SslCredentials(grpc::SslCredentialsOptions()));
  return *creds;
}

// True for "<IPv4>:<port>" and "[<IPv6>]:<port>".
bool isIPLiteralAddr(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size() || colon + 6 < addr.size()) return false;
  for (size_t i = colon + 1; i < addr.size(); ++i) {
    if (addr[i] < '0' || addr[i] > '9') return false;
  }
  if (std::stoi(addr.substr(colon + 1)) > 65535) return false;
  std::string host = addr.substr(0, colon);
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// An address that is an IP literal needs no name resolution: it goes to gRPC's address resolver
// ("ipv4:" / "ipv6:" target), which hands the address over at once, instead of its DNS resolver.
// The channel's authority (the :authority of every call and the name the server's certificate is
// checked for) stays the address itself, and an HTTP proxy set in the environment is still used.
struct channelTarget {
  explicit channelTarget(const std::string& addr) {
    if (!isIPLiteralAddr(addr)) {
      target = addr;
      return;
    }
    target = (addr.front() == '[' ? "ipv6:" : "ipv4:") + addr;
    authority = addr;
  }
  std::string target;
  std::string authority;  // set when it differs from what gRPC takes from the target
};

// A cloud connection serves one client: a query's few calls, then it is closed. What gRPC sets
// up by default for long-lived channels is left out; nothing of it changes what is sent.
grpc::ChannelArguments channelArgs(const channelTarget& target) {
  grpc::ChannelArguments args;
  // Channels with equal settings share their connections through gRPC's process-wide pool; a
  // pool of the channel's own keeps one connection per client, never another query's.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (!target.authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target.authority);
  // No service config is looked up in DNS (a TXT query per connection): the client relies on no
  // retry or balancing policy of the cloud's. gRPC's own retry layer stays as it is by default:
  // a call that never reached anything behind the cloud's HTTP/2 side (not sent, or turned away
  // by a connection being drained) is made again, unseen by the caller, instead of failing the
  // query.
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // The connection never idles long enough to be worth an idle timer.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // Nothing inspects a query's connection through channelz: no channel node or trace is kept.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return args;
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
  const channelTarget target(cloudAddr);
  std::shared_ptr<grpc::Channel> ch = grpc::CreateCustomChannel(target.target, creds, channelArgs(target));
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

ovrt::Result<std::shared_ptr<TamrikClient>> Client::NewTamrikClient(const ovrt::Context& ctx,
                                                                    const std::string& clusterID) const {
  std::shared_ptr<TamrikClient> tk(new TamrikClient());
  if (useEncryption) {
    auto [pair, err] = utils::CreateEncryptionOptions(ctx);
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
