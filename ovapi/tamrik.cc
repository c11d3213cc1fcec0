#include "ovapi/tamrik.h"

namespace ovapi {

ovrt::Result<std::shared_ptr<ScriptResults>> TamrikClient::ExecuteScript(const ovrt::Context& ctx,
                                                                         const std::string& script,
                                                                         TableMuxer* muxer) const {
  tamrikpb::ExecuteScriptRequest req;
  req.ClusterID = tamrikID;
  req.QueryStr = script;
  if (encOpts) req.EncryptionOptions = std::make_shared<tamrikpb::ExecuteScriptRequest_EncryptionOptions>(*encOpts);

  auto [derived, cancel] = ovrt::WithCancel(ctx);
  ovrt::Context callCtx = cloud->cloudCtxWithMD(derived);
  // The stream opens only over a working connection, so that a cloud that cannot be reached is
  // this call's own error; a call the cloud refuses shows at the first Recv.
  if (ovrt::Error err = ovrt::WaitForConnection(cloud->Conn(), callCtx, cloud->CloudAddr())) {
    cancel();
    return {nullptr, err};
  }
  auto [stream, err] = tkClient->ExecuteScript(callCtx, req, {});
  if (err) {
    cancel();
    return {nullptr, err};
  }
  auto results = std::make_shared<ScriptResults>(std::move(stream), callCtx, std::move(cancel), muxer, decOpts);
  results->KeepAlive(cloud);
  return {results, nullptr};
}

}  // namespace ovapi
