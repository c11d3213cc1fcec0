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
  auto [stream, err] = tkClient->ExecuteScript(callCtx, req, {});
  if (err) {
    cancel();
    return {nullptr, err};
  }
  auto results = std::make_shared<ScriptResults>(std::move(stream), std::move(cancel), muxer, decOpts);
  results->KeepAlive(cloud);
  return {results, nullptr};
}

}  // namespace ovapi
