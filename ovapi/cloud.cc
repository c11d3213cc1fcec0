/*
 * Lists the account's clusters through the cloud's cluster-info service and turns each entry into
 * a TamrikInfo. The service's status enumeration is mapped onto the library's status names.
 * ListTamriks returns either the call's error or the converted list.
 */
#include "ovapi/cloud.h"

#include "ovapi/client.h"
#include "ovapi/utils/uuid.h"

namespace ovapi {

TamrikStatus clusterStatusToTamrikStatus(cloudpb::ClusterStatus status) {
  switch (status) {
    case cloudpb::ClusterStatus::CS_HEALTHY:
      return TamrikStatusHealthy;
    case cloudpb::ClusterStatus::CS_UNHEALTHY:
      return TamrikStatusUnhealthy;
    case cloudpb::ClusterStatus::CS_DISCONNECTED:
      return TamrikStatusDisconnected;
    case cloudpb::ClusterStatus::CS_DEGRADED:
      return TamrikStatusDegraded;
    default:
      return TamrikStatusUnknown;
  }
}

ovrt::Result<std::vector<TamrikInfo>> Client::ListTamriks(const ovrt::Context& ctx) const {
  cloudpb::GetClusterInfoRequest req;  // no id: every cluster of the account
  // cloudCtxWithMD adds the client name, plus the API key and bearer token when they are set, to
  // the caller's context.
  auto [resp, err] = cmClient->GetClusterInfo(cloudCtxWithMD(ctx), req, {});
  if (err) return {{}, err};
  std::vector<TamrikInfo> out;
  // A missing response or a missing cluster list gives an empty list and no error.
  if (resp && resp->Clusters) {
    out.reserve(resp->Clusters->size());
    for (const auto& c : *resp->Clusters) {
      const cloudpb::ClusterInfo* ci = c.get();
      out.push_back(TamrikInfo{
          cloudpb::GetClusterName(ci),
          utils::ProtoToUUIDStr(cloudpb::GetID(ci).get()),
          clusterStatusToTamrikStatus(cloudpb::GetStatus(ci)),
          cloudpb::GetTamrikVersion(ci),
      });
    }
  }
  return {std::move(out), nullptr};
}

}  // namespace ovapi
