// The cluster directory as the client library reports it, and the fixed facts of the platform's
// hosted cloud.
#pragma once

#include <string>
#include <string_view>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/uuidpb/uuid.ov.h"

namespace ovapi {

// The platform's hosted cloud endpoint: the address a Client uses unless WithCloudAddr sets one.
inline constexpr std::string_view kDefaultCloudAddr = "cloud.orvane.io:443";

// The text sent as orvane-api-client on every cloud call: the kind of client library.
inline constexpr std::string_view kAPIClientName = "ovapi-cpp";

// The health of a cluster as ListTamriks reports it.
using TamrikStatus = std::string;
inline const TamrikStatus TamrikStatusHealthy = "Healthy";
inline const TamrikStatus TamrikStatusUnhealthy = "Unhealthy";
inline const TamrikStatus TamrikStatusDisconnected = "Disconnected";
inline const TamrikStatus TamrikStatusDegraded = "Degraded";
inline const TamrikStatus TamrikStatusUnknown = "Unknown";

// One cluster of the account.
struct TamrikInfo {
  std::string Name;     // cluster_name
  std::string ID;       // id as UUID text (all zeros when the cluster has no id)
  TamrikStatus Status;  // status, mapped by clusterStatusToTamrikStatus
  std::string Version;  // tamrik_version
};

// Healthy, Unhealthy, Disconnected and Degraded map to their names; every other value (unknown,
// updating, connected, update failed, and values outside the enumeration) to "Unknown".
TamrikStatus clusterStatusToTamrikStatus(cloudpb::ClusterStatus status);

}  // namespace ovapi
