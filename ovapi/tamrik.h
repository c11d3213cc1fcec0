// A Tamrik client runs scripts on one cluster, through the cloud connection of the Client that
// made it.
//
// It owns a key pair of its own: the public key travels with every script request so that the
// Tamrik encrypts the row batches of the results to it, and the private key stays here and
// decrypts them. A Tamrik client is read-only once made: several threads may run scripts on it
// at once, each call with its own stream and its own ScriptResults.
#pragma once

#include <memory>
#include <string>

#include "ovapi/client.h"
#include "ovapi/results.h"
#include "ovapi/utils/encryption.h"
#include "runtime/error.h"
#include "runtime/grpc/context.h"

namespace ovapi {

class TamrikClient {
 public:
  // Starts `script` on the cluster and gives the open result stream; `muxer` (may be null; not
  // owned, must outlive the results' Stream) receives the announced tables. Waits first, bounded
  // by `ctx`, until the client's connection is up: a cloud that cannot be reached (refused,
  // unreachable, TLS handshake failed) fails here with UNAVAILABLE "connection error: ...", and a
  // context that ends first with its status. Otherwise fails with the call's error unchanged, or
  // ovrt::EndOfStream() when the server ended the stream before the request went out; a call the
  // cloud refuses on a working connection shows at the first Recv of the results.
  ovrt::Result<std::shared_ptr<ScriptResults>> ExecuteScript(const ovrt::Context& ctx, const std::string& script,
                                                             TableMuxer* muxer) const;

  const std::string& ClusterID() const { return tamrikID; }
  // The options sent with each request (the public key), or null when encryption is off.
  const std::shared_ptr<const tamrikpb::ExecuteScriptRequest_EncryptionOptions>& EncOpts() const {
    return encOpts;
  }
  bool HasDecryptionKey() const { return decOpts != nullptr; }

 private:
  friend class Client;
  TamrikClient() = default;

  std::shared_ptr<const Client> cloud;
  std::string tamrikID;
  std::shared_ptr<tamrikpb::TamrikServiceClient> tkClient;
  std::shared_ptr<const tamrikpb::ExecuteScriptRequest_EncryptionOptions> encOpts;
  std::shared_ptr<const utils::DecryptionOptions> decOpts;
};

}  // namespace ovapi
