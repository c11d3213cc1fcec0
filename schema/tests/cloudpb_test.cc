// The cloud API schema (cloudapi.proto), as stock protoc describes it, against tables of what it
// must declare: the 110 messages at their positions with their fields, the map entries nested in
// their messages, the enums, the services with their methods, the imports and the file options.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "schema/tests/schema_check.h"

namespace {

using schema_check::Enum;
using schema_check::Field;
using schema_check::Message;
using schema_check::Method;
using schema_check::Service;

// Path of the schema under test; SetUp loads it through LoadSchema, and the header check also
// expects it as the file's own name.
const char kCloudFile[] = "src/api/proto/cloudpb/cloudapi.proto";

// Label strings in the form the checker's Field rows use: "opt" for singular fields and "rep" for
// repeated ones, including map fields.
const char kOpt[] = "opt";
const char kRep[] = "rep";

// Type references keep the leading dot, as descriptor type names do; Msg adds the "message "
// prefix, so a field of this type reads "message .ov.uuidpb.UUID".
const char kUUID[] = ".ov.uuidpb.UUID";
// The five google.protobuf references below name the well-known types: Timestamp, the BoolValue,
// StringValue and Int64Value wrappers, and Empty, which serves only as a method result.
const char kTimestamp[] = ".google.protobuf.Timestamp";
const char kBoolValue[] = ".google.protobuf.BoolValue";
const char kStringValue[] = ".google.protobuf.StringValue";
const char kInt64Value[] = ".google.protobuf.Int64Value";
const char kEmpty[] = ".google.protobuf.Empty";

// Row helpers. Message types are given as full names with the leading dot; Own, RepOwn, Map and
// En take a name of this package.
Field Scalar(std::string type, std::string name, int number, std::string json,
             std::string record_name = "") {
  // Field rows are built positionally as name, number, label, type, JSON name, an empty sixth
  // member and record name; every helper here leaves the sixth member empty. Scalar types carry no
  // prefix, so Scalar("int64", "limit", 3, "limit") gives type "int64" with label "opt".
  return {std::move(name), number, kOpt, std::move(type), std::move(json), "",
          std::move(record_name)};
}
// A record name is passed only where a field's generated name differs from the default, such as
// "SHA256" for sha256; an empty string means none is expected.
Field Str(std::string name, int number, std::string json, std::string record_name = "") {
  return Scalar("string", std::move(name), number, std::move(json), std::move(record_name));
}
// Same as Str with type "bool", for example Bool("insecure_tls", 3, "insecureTls", "InsecureTLS")
// in row 94.
Field Bool(std::string name, int number, std::string json, std::string record_name = "") {
  return Scalar("bool", std::move(name), number, std::move(json), std::move(record_name));
}
// No integer row in this file has a custom record name, so I64 and I32 take no such argument.
Field I64(std::string name, int number, std::string json) {
  return Scalar("int64", std::move(name), number, std::move(json));
}
Field I32(std::string name, int number, std::string json) {
  return Scalar("int32", std::move(name), number, std::move(json));
}
// For repeated scalars only; the type is given bare. It is used once, for matched_indexes as
// repeated "int64" in AutocompleteSuggestion.
Field Rep(std::string name, int number, std::string type, std::string json) {
  return {std::move(name), number, kRep, std::move(type), std::move(json), "", ""};
}
// The enum name is qualified with this package and prefixed with "enum ", so En("status", 2,
// "PodPhase", "status") gives type "enum .ov.cloudapi.PodPhase". Pass kRep as the label for
// repeated enums such as available_artifacts.
Field En(std::string name, int number, const std::string& type, std::string json,
           std::string label = kOpt) {
  return {std::move(name), number, std::move(label), "enum .ov.cloudapi." + type, std::move(json),
          "", ""};
}
// The type must already be a full name with leading dot. Because the label comes last, a caller
// needing kRep must also pass a record name, even an empty one, as RepOwn does and as the
// cluster_ids rows do with "ClusterIDs".
Field Msg(std::string name, int number, const std::string& type, std::string json,
          std::string record_name = "", std::string label = kOpt) {
  return {std::move(name), number, std::move(label), "message " + type, std::move(json), "",
          std::move(record_name)};
}
// Qualifies a name of this package, so Own("config", 4, "TamrikConfig", "config") expects "message
// .ov.cloudapi.TamrikConfig", singular.
Field Own(std::string name, int number, const std::string& type, std::string json) {
  return Msg(std::move(name), number, ".ov.cloudapi." + type, std::move(json));
}
// Like Own but with label "rep"; the record name is forced empty, so no repeated message of this
// package may expect a custom one.
Field RepOwn(std::string name, int number, const std::string& type, std::string json) {
  return Msg(std::move(name), number, ".ov.cloudapi." + type, std::move(json), "", kRep);
}
// A map field is a repeated field of its entry message, which is nested in the field's message.
Field Map(std::string name, int number, const std::string& entry, std::string json) {
  // The entry name is given relative to the package, including its holder. Map("configs", 1,
  // "GetOrgRetentionPluginConfigResponse.ConfigsEntry", "configs") therefore expects a repeated
  // field of type "message .ov.cloudapi.GetOrgRetentionPluginConfigResponse.ConfigsEntry". The
  // entry itself must also be listed through MapEntry.
  return RepOwn(std::move(name), number, entry, std::move(json));
}

// One table row: the message's index among the file's top-level messages, its name within the
// package, and its fields.
struct TopLevel {
  // Must equal the row's index in the table; the message test asserts this for every row before
  // comparing with the schema.
  int position;
  std::string name;
  // Fields follow the schema's declaration order rather than number order: ClusterInfo lists 9
  // between 6 and 7, and 14 between 10 and 11.
  std::vector<Field> fields;
};

// The top-level messages with their positions, in declaration order. Field numbers that a message
// leaves out (such as 5 of ContainerStatus) are not reserved.
const std::vector<TopLevel>& TopLevelMessages() {
  // Built once on the first call and kept for the program's life, so every test and CloudMessages
  // share one copy. Adding or removing a row requires renumbering the rows after it and updating
  // the count of 110 and the record-name count of 64 asserted by the message test.
  static const std::vector<TopLevel> messages = {
      // 0-8: users
      {0, "UpdateUserRequest",
       {Msg("id", 1, kUUID, "id", "ID"), Msg("display_picture", 2, kStringValue, "displayPicture"),
        Msg("is_approved", 3, kBoolValue, "isApproved")}},
      {1, "UpdateUserSettingsRequest",
       {Msg("id", 1, kUUID, "id", "ID"),
        Msg("analytics_optout", 3, kBoolValue, "analyticsOptout")}},
      {2, "UpdateUserSettingsResponse", {}},
      {3, "GetUserSettingsRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {4, "GetUserSettingsResponse", {Bool("analytics_optout", 2, "analyticsOptout")}},
      {5, "GetUserAttributesRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {6, "GetUserAttributesResponse", {Bool("tour_seen", 1, "tourSeen")}},
      {7, "SetUserAttributesRequest",
       {Msg("id", 1, kUUID, "id", "ID"), Msg("tour_seen", 2, kBoolValue, "tourSeen")}},
      {8, "SetUserAttributesResponse", {}},
      // 9-10: inviting users
      {9, "InviteUserRequest",
       {Str("email", 1, "email"), Str("first_name", 2, "firstName"),
        Str("last_name", 3, "lastName")}},
      {10, "InviteUserResponse", {Str("email", 1, "email"), Str("invite_link", 2, "inviteLink")}},
      // 11-12: login
      {11, "LoginRequest", {Str("access_token", 1, "accessToken")}},
      {12, "LoginReply", {Str("token", 1, "token"), I64("expires_at", 2, "expiresAt")}},
      // 13-14: image credentials
      {13, "GetImageCredentialsRequest", {}},
      {14, "GetImageCredentialsResponse", {Str("creds", 1, "creds")}},
      // 15-19: artifacts
      {15, "ArtifactSet", {Str("name", 1, "name"), RepOwn("artifact", 2, "Artifact", "artifact")}},
      {16, "Artifact",
       {Msg("timestamp", 1, kTimestamp, "timestamp"), Str("commit_hash", 2, "commitHash"),
        Str("version_str", 3, "versionStr"),
        En("available_artifacts", 4, "ArtifactType", "availableArtifacts", kRep),
        Str("changelog", 5, "changelog")}},
      {17, "GetArtifactListRequest",
       {Str("artifact_name", 1, "artifactName"),
        En("artifact_type", 2, "ArtifactType", "artifactType"), I64("limit", 3, "limit")}},
      {18, "GetDownloadLinkRequest",
       {Str("artifact_name", 1, "artifactName"), Str("version_str", 2, "versionStr"),
        En("artifact_type", 3, "ArtifactType", "artifactType")}},
      {19, "GetDownloadLinkResponse",
       {Str("url", 1, "url"), Str("sha256", 2, "sha256", "SHA256"),
        Msg("valid_until", 3, kTimestamp, "validUntil")}},
      // 20-35: cluster directory
      {20, "CreateClusterRequest", {}},
      {21, "CreateClusterResponse", {Msg("cluster_id", 1, kUUID, "clusterId", "ClusterID")}},
      {22, "UpdateOrInstallClusterRequest",
       {Msg("cluster_id", 1, kUUID, "clusterId", "ClusterID"), Str("version", 2, "version"),
        Bool("redeploy_etcd", 3, "redeployEtcd")}},
      {23, "UpdateOrInstallClusterResponse", {Bool("update_started", 1, "updateStarted")}},
      {24, "TamrikConfig",
       {Bool("passthrough_enabled", 1, "passthroughEnabled"),
        Bool("auto_update_enabled", 2, "autoUpdateEnabled")}},
      {25, "TamrikConfigUpdate", {Msg("passthrough_enabled", 1, kBoolValue, "passthroughEnabled")}},
      {26, "GetClusterInfoRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {27, "K8sEvent",
       {Str("message", 1, "message"), Msg("first_time", 2, kTimestamp, "firstTime"),
        Msg("last_time", 3, kTimestamp, "lastTime")}},
      {28, "PodStatus",
       {Str("name", 1, "name"), En("status", 2, "PodPhase", "status"),
        Str("status_message", 3, "statusMessage"), Str("reason", 4, "reason"),
        RepOwn("containers", 5, "ContainerStatus", "containers"),
        Msg("created_at", 6, kTimestamp, "createdAt", "CreatedAt"),
        RepOwn("events", 7, "K8sEvent", "events"), I64("restart_count", 8, "restartCount")}},
      {29, "ContainerStatus",
       {Str("name", 1, "name"), En("state", 2, "ContainerState", "state"),
        Str("message", 3, "message"), Str("reason", 4, "reason"),
        Msg("created_at", 6, kTimestamp, "createdAt", "CreatedAt"),
        I64("restart_count", 7, "restartCount")}},
      {30, "ClusterInfo",
       {Msg("id", 1, kUUID, "id", "ID"), En("status", 2, "ClusterStatus", "status"),
        I64("lastHeartbeatNs", 3, "lastHeartbeatNs"), Own("config", 4, "TamrikConfig", "config"),
        Str("cluster_uid", 5, "clusterUid", "ClusterUID"), Str("cluster_name", 6, "clusterName"),
        Str("pretty_cluster_name", 9, "prettyClusterName"),
        Str("cluster_version", 7, "clusterVersion"), Str("tamrik_version", 8, "tamrikVersion"),
        Map("control_plane_pod_statuses", 10, "ClusterInfo.ControlPlanePodStatusesEntry",
            "controlPlanePodStatuses"),
        Map("unhealthy_data_plane_pod_statuses", 14,
            "ClusterInfo.UnhealthyDataPlanePodStatusesEntry", "unhealthyDataPlanePodStatuses"),
        I32("num_nodes", 11, "numNodes"), I32("num_instrumented_nodes", 12, "numInstrumentedNodes"),
        Str("status_message", 13, "statusMessage"),
        En("previous_status", 15, "ClusterStatus", "previousStatus"),
        Msg("previous_status_time", 16, kTimestamp, "previousStatusTime")}},
      {31, "GetClusterInfoResponse", {RepOwn("clusters", 1, "ClusterInfo", "clusters")}},
      {32, "GetClusterConnectionInfoRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {33, "GetClusterConnectionInfoResponse",
       {Str("ipAddress", 1, "ipAddress", "IPAddress"), Str("token", 2, "token")}},
      {34, "UpdateClusterTamrikConfigRequest",
       {Msg("id", 1, kUUID, "id", "ID"),
        Own("config_update", 2, "TamrikConfigUpdate", "configUpdate")}},
      {35, "UpdateClusterTamrikConfigResponse", {}},
      // 36-44: deployment keys
      {36, "DeploymentKeyMetadata",
       {Msg("id", 1, kUUID, "id", "ID"), Msg("created_at", 3, kTimestamp, "createdAt"),
        Str("desc", 4, "desc"), Msg("org_id", 5, kUUID, "orgId", "OrgID"),
        Msg("user_id", 6, kUUID, "userId", "UserID")}},
      {37, "DeploymentKey",
       {Msg("id", 1, kUUID, "id", "ID"), Str("key", 2, "key"),
        Msg("created_at", 3, kTimestamp, "createdAt"), Str("desc", 4, "desc"),
        Msg("org_id", 5, kUUID, "orgId", "OrgID"), Msg("user_id", 6, kUUID, "userId", "UserID")}},
      {38, "CreateDeploymentKeyRequest", {Str("desc", 1, "desc")}},
      {39, "ListDeploymentKeyRequest", {}},
      {40, "ListDeploymentKeyResponse", {RepOwn("keys", 1, "DeploymentKeyMetadata", "keys")}},
      {41, "GetDeploymentKeyRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {42, "GetDeploymentKeyResponse", {Own("key", 1, "DeploymentKey", "key")}},
      {43, "LookupDeploymentKeyRequest", {Str("key", 1, "key")}},
      {44, "LookupDeploymentKeyResponse", {Own("key", 1, "DeploymentKey", "key")}},
      // 45-53: API keys
      {45, "APIKey",
       {Msg("id", 1, kUUID, "id", "ID"), Str("key", 2, "key"),
        Msg("created_at", 3, kTimestamp, "createdAt"), Str("desc", 4, "desc"),
        Msg("org_id", 5, kUUID, "orgId", "OrgID"), Msg("user_id", 6, kUUID, "userId", "UserID")}},
      {46, "APIKeyMetadata",
       {Msg("id", 1, kUUID, "id", "ID"), Msg("created_at", 3, kTimestamp, "createdAt"),
        Str("desc", 4, "desc"), Msg("org_id", 5, kUUID, "orgId", "OrgID"),
        Msg("user_id", 6, kUUID, "userId", "UserID")}},
      {47, "CreateAPIKeyRequest", {Str("desc", 1, "desc")}},
      {48, "ListAPIKeyRequest", {}},
      {49, "ListAPIKeyResponse", {RepOwn("keys", 1, "APIKeyMetadata", "keys")}},
      {50, "GetAPIKeyRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {51, "GetAPIKeyResponse", {Own("key", 1, "APIKey", "key")}},
      {52, "LookupAPIKeyRequest", {Str("key", 1, "key")}},
      {53, "LookupAPIKeyResponse", {Own("key", 1, "APIKey", "key")}},
      // 54-63: script library
      {54, "GetLiveViewsReq", {}},
      {55, "LiveViewMetadata",
       {Str("id", 1, "id", "ID"), Str("desc", 2, "desc"), Str("name", 3, "name")}},
      {56, "GetLiveViewsResp", {RepOwn("live_views", 1, "LiveViewMetadata", "liveViews")}},
      {57, "GetLiveViewContentsReq", {Str("live_view_id", 1, "liveViewId", "LiveViewID")}},
      {58, "GetLiveViewContentsResp",
       {Own("metadata", 1, "LiveViewMetadata", "metadata"),
        Str("ovl_contents", 2, "ovlContents"), Msg("vis", 3, ".ov.vispb.Vis", "vis")}},
      {59, "GetScriptsReq", {}},
      {60, "ScriptMetadata",
       {Str("id", 1, "id", "ID"), Str("desc", 2, "desc"), Str("name", 3, "name"),
        Bool("has_live_view", 4, "hasLiveView")}},
      {61, "GetScriptsResp", {RepOwn("scripts", 1, "ScriptMetadata", "scripts")}},
      {62, "GetScriptContentsReq", {Str("script_id", 1, "scriptId", "ScriptID")}},
      {63, "GetScriptContentsResp",
       {Own("metadata", 1, "ScriptMetadata", "metadata"), Str("contents", 2, "contents")}},
      // 64-69: autocomplete
      {64, "AutocompleteRequest",
       {Str("input", 1, "input"), I64("cursor_pos", 2, "cursorPos"),
        En("action", 3, "AutocompleteActionType", "action"),
        Str("cluster_uid", 4, "clusterUid", "ClusterUID")}},
      {65, "TabSuggestion",
       {I64("tab_index", 1, "tabIndex"),
        Bool("executable_after_select", 2, "executableAfterSelect"),
        RepOwn("suggestions", 3, "AutocompleteSuggestion", "suggestions")}},
      {66, "AutocompleteSuggestion",
       {En("kind", 1, "AutocompleteEntityKind", "kind"), Str("name", 2, "name"),
        Str("description", 3, "description"),
        Rep("matched_indexes", 4, "int64", "matchedIndexes"),
        En("state", 5, "AutocompleteEntityState", "state")}},
      {67, "AutocompleteResponse",
       {Str("formatted_input", 1, "formattedInput"), Bool("is_executable", 2, "isExecutable"),
        RepOwn("tabSuggestions", 3, "TabSuggestion", "tabSuggestions")}},
      {68, "AutocompleteFieldRequest",
       {Str("input", 1, "input"), En("field_type", 2, "AutocompleteEntityKind", "fieldType"),
        En("required_arg_types", 3, "AutocompleteEntityKind", "requiredArgTypes", kRep),
        Str("cluster_uid", 4, "clusterUid", "ClusterUID")}},
      {69, "AutocompleteFieldResponse",
       {RepOwn("suggestions", 1, "AutocompleteSuggestion", "suggestions"),
        Bool("has_additional_matches", 2, "hasAdditionalMatches")}},
      // 70-86: organisations, invite tokens, IDE configurations
      {70, "OrgInfo",
       {Msg("id", 1, kUUID, "id", "ID"), Str("org_name", 2, "orgName"),
        Str("domain_name", 3, "domainName"), Bool("enable_approvals", 4, "enableApprovals")}},
      {71, "CreateOrgRequest", {Str("org_name", 1, "orgName")}},
      {72, "UpdateOrgRequest",
       {Msg("id", 1, kUUID, "id", "ID"), Msg("enable_approvals", 2, kBoolValue, "enableApprovals")}},
      {73, "GetUsersInOrgRequest", {Msg("org_id", 1, kUUID, "orgId", "OrgID")}},
      {74, "GetUsersInOrgResponse", {RepOwn("users", 1, "UserInfo", "users")}},
      {75, "RemoveUserFromOrgRequest", {Msg("user_id", 1, kUUID, "userId", "UserID")}},
      {76, "RemoveUserFromOrgResponse", {Bool("success", 1, "success")}},
      {77, "CreateInviteTokenRequest", {Msg("org_id", 1, kUUID, "orgId", "OrgID")}},
      {78, "InviteToken", {Str("signed_claims", 1, "signedClaims")}},
      {79, "VerifyInviteTokenResponse", {Bool("valid", 1, "valid")}},
      {80, "IDEConfig", {Str("ide_name", 1, "ideName", "IDEName"), Str("path", 2, "path")}},
      {81, "AddOrgIDEConfigRequest",
       {Msg("org_id", 1, kUUID, "orgId", "OrgID"), Own("config", 2, "IDEConfig", "config")}},
      {82, "AddOrgIDEConfigResponse", {Own("config", 1, "IDEConfig", "config")}},
      {83, "DeleteOrgIDEConfigRequest",
       {Msg("org_id", 1, kUUID, "orgId", "OrgID"), Str("ide_name", 2, "ideName", "IDEName")}},
      {84, "DeleteOrgIDEConfigResponse", {}},
      {85, "GetOrgIDEConfigsRequest",
       {Msg("org_id", 1, kUUID, "orgId", "OrgID"), Str("ide_name", 2, "ideName", "IDEName")}},
      {86, "GetOrgIDEConfigsResponse", {RepOwn("configs", 1, "IDEConfig", "configs")}},
      // 87: user profile
      {87, "UserInfo",
       {Msg("id", 1, kUUID, "id", "ID"), Msg("org_id", 2, kUUID, "orgId", "OrgID"),
        Str("first_name", 4, "firstName"), Str("last_name", 5, "lastName"),
        Str("email", 6, "email"), Str("profile_picture", 7, "profilePicture"),
        Bool("is_approved", 8, "isApproved")}},
      // 88-89: Tamrik configuration
      {88, "ConfigForTamrikRequest",
       {Str("namespace", 1, "namespace"),
        Msg("tk_spec", 2, ".ov.tamrikconfigpb.TamrikSpec", "tkSpec")}},
      {89, "ConfigForTamrikResponse",
       {Map("nameToYamlContent", 1, "ConfigForTamrikResponse.NameToYamlContentEntry",
            "nameToYamlContent"),
        Str("sentry_dsn", 2, "sentryDsn", "SentryDSN")}},
      // 90-109: plugins and retention
      {90, "GetPluginsRequest", {En("kind", 1, "PluginKind", "kind")}},
      {91, "GetPluginsResponse", {RepOwn("plugins", 1, "Plugin", "plugins")}},
      {92, "Plugin",
       {Str("name", 1, "name"), Str("id", 2, "id"), Str("description", 3, "description"),
        Str("logo", 4, "logo"), Str("latest_version", 5, "latestVersion"),
        Bool("retention_supported", 6, "retentionSupported"),
        Bool("retention_enabled", 7, "retentionEnabled"),
        Str("enabled_version", 8, "enabledVersion")}},
      {93, "GetOrgRetentionPluginConfigRequest", {Str("plugin_id", 1, "pluginId")}},
      {94, "GetOrgRetentionPluginConfigResponse",
       {Map("configs", 1, "GetOrgRetentionPluginConfigResponse.ConfigsEntry", "configs"),
        Str("custom_export_url", 2, "customExportUrl"),
        Bool("insecure_tls", 3, "insecureTls", "InsecureTLS")}},
      {95, "UpdateRetentionPluginConfigRequest",
       {Str("plugin_id", 1, "pluginId"),
        Map("configs", 2, "UpdateRetentionPluginConfigRequest.ConfigsEntry", "configs"),
        Msg("enabled", 3, kBoolValue, "enabled"), Msg("version", 4, kStringValue, "version"),
        Msg("custom_export_url", 5, kStringValue, "customExportUrl"),
        Msg("insecure_tls", 6, kBoolValue, "insecureTls", "InsecureTLS"),
        Msg("disable_presets", 7, kBoolValue, "disablePresets")}},
      {96, "UpdateRetentionPluginConfigResponse", {}},
      {97, "GetRetentionPluginInfoRequest",
       {Str("plugin_id", 1, "pluginId"), Str("version", 2, "version")}},
      {98, "RetentionScript",
       {Msg("script_id", 1, kUUID, "scriptId", "ScriptID"), Str("script_name", 2, "scriptName"),
        Str("description", 3, "description"), I64("frequency_s", 4, "frequencyS"),
        Msg("cluster_ids", 5, kUUID, "clusterIds", "ClusterIDs", kRep),
        Str("plugin_id", 6, "pluginId"), Bool("enabled", 7, "enabled"),
        Bool("is_preset", 8, "isPreset")}},
      {99, "GetRetentionPluginInfoResponse",
       {Map("configs", 1, "GetRetentionPluginInfoResponse.ConfigsEntry", "configs"),
        Bool("allow_custom_export_url", 2, "allowCustomExportUrl", "AllowCustomExportURL"),
        Bool("allow_insecure_tls", 3, "allowInsecureTls", "AllowInsecureTLS"),
        Str("default_export_url", 4, "defaultExportUrl", "DefaultExportURL")}},
      {100, "GetRetentionScriptsRequest", {}},
      {101, "GetRetentionScriptsResponse", {RepOwn("scripts", 1, "RetentionScript", "scripts")}},
      {102, "GetRetentionScriptRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {103, "GetRetentionScriptResponse",
       {Own("script", 1, "RetentionScript", "script"), Str("contents", 2, "contents"),
        Str("export_url", 3, "exportUrl", "ExportURL")}},
      {104, "UpdateRetentionScriptRequest",
       {Msg("id", 1, kUUID, "id", "ID"), Msg("script_name", 2, kStringValue, "scriptName"),
        Msg("description", 3, kStringValue, "description"),
        Msg("enabled", 4, kBoolValue, "enabled"),
        Msg("frequency_s", 5, kInt64Value, "frequencyS"),
        Msg("contents", 6, kStringValue, "contents"),
        Msg("export_url", 7, kStringValue, "exportUrl"),
        Msg("cluster_ids", 8, kUUID, "clusterIds", "ClusterIDs", kRep)}},
      {105, "UpdateRetentionScriptResponse", {}},
      {106, "CreateRetentionScriptRequest",
       {Str("script_name", 2, "scriptName"), Str("description", 3, "description"),
        I64("frequency_s", 5, "frequencyS"), Str("contents", 6, "contents"),
        Str("export_url", 7, "exportUrl"),
        Msg("cluster_ids", 8, kUUID, "clusterIds", "ClusterIDs", kRep),
        Str("plugin_id", 9, "pluginId")}},
      {107, "CreateRetentionScriptResponse", {Msg("id", 1, kUUID, "id", "ID")}},
      {108, "DeleteRetentionScriptRequest", {Msg("id", 1, kUUID, "id", "ID")}},
      {109, "DeleteRetentionScriptResponse", {}},

  };
  // Returns a reference to the static table; callers must not keep anything beyond its contents,
  // which are never changed.
  return messages;
}

// A map entry nested in the message at `position`: key string 1, value 2 of the given type.
Message MapEntry(int position, int index, const std::string& name, std::string value_type) {
  // The full name drops the leading dot that type references carry. The index path is the holder's
  // position followed by the entry's index among that holder's nested messages, so MapEntry(30, 1,
  // ...) names the second one nested in ClusterInfo. Only these rows pass the trailing {}, {} and
  // true; top-level rows give three members.
  return {"ov.cloudapi." + name,
          {position, index},
          {Str("key", 1, "key"), Scalar(std::move(value_type), "value", 2, "value")},
          {},
          {},
          true};
}

// Every message of the file by its index path: the top-level ones and the six map entries, the
// only nested messages.
std::vector<Message> CloudMessages() {
  // A fresh vector is built on each call, copying every row's fields from the static table.
  std::vector<Message> messages;
  // Top-level rows become one-element index paths, and the package is prefixed to the name without
  // a leading dot.
  for (const TopLevel& m : TopLevelMessages()) {
    messages.push_back({"ov.cloudapi." + m.name, {m.position}, m.fields});
  }
  // ClusterInfo at position 30 nests two entries, in the order its two map fields are declared:
  // index 0 for field 10 and index 1 for field 14. Both map to PodStatus messages.
  messages.push_back(MapEntry(30, 0, "ClusterInfo.ControlPlanePodStatusesEntry",
                              "message .ov.cloudapi.PodStatus"));
  messages.push_back(MapEntry(30, 1, "ClusterInfo.UnhealthyDataPlanePodStatusesEntry",
                              "message .ov.cloudapi.PodStatus"));
  // The remaining four holders nest a single entry each, at index 0, with string values; their
  // positions must match the rows of ConfigForTamrikResponse, GetOrgRetentionPluginConfigResponse,
  // UpdateRetentionPluginConfigRequest and GetRetentionPluginInfoResponse.
  messages.push_back(MapEntry(89, 0, "ConfigForTamrikResponse.NameToYamlContentEntry", "string"));
  messages.push_back(
      MapEntry(94, 0, "GetOrgRetentionPluginConfigResponse.ConfigsEntry", "string"));
  messages.push_back(MapEntry(95, 0, "UpdateRetentionPluginConfigRequest.ConfigsEntry", "string"));
  messages.push_back(MapEntry(99, 0, "GetRetentionPluginInfoResponse.ConfigsEntry", "string"));
  return messages;
}

// Each enum gives its full name, its one-element position among top-level enums from 0 to 7, and
// its values in declaration order. Numbers need not be contiguous: ArtifactType jumps from 2 to
// 50, 60 and 100. Every enum here starts with a zero value.
const std::vector<Enum>& CloudEnums() {
  static const std::vector<Enum> enums = {
      {"ov.cloudapi.ArtifactType",
       {0},
       {{"AT_UNKNOWN", 0},
        {"AT_LINUX_AMD64", 1},
        {"AT_DARWIN_AMD64", 2},
        {"AT_CONTAINER_SET_YAMLS", 50},
        {"AT_CONTAINER_SET_TEMPLATE_YAMLS", 60},
        {"AT_CONTAINER_SET_LINUX_AMD64", 100}}},
      {"ov.cloudapi.ClusterStatus",
       {1},
       {{"CS_UNKNOWN", 0},
        {"CS_HEALTHY", 1},
        {"CS_UNHEALTHY", 2},
        {"CS_DISCONNECTED", 3},
        {"CS_UPDATING", 4},
        {"CS_CONNECTED", 5},
        {"CS_UPDATE_FAILED", 6},
        {"CS_DEGRADED", 7}}},
      {"ov.cloudapi.PodPhase",
       {2},
       {{"PHASE_UNKNOWN", 0},
        {"PENDING", 1},
        {"RUNNING", 2},
        {"SUCCEEDED", 3},
        {"FAILED", 4},
        {"TERMINATED", 5}}},
      {"ov.cloudapi.ContainerState",
       {3},
       {{"CONTAINER_STATE_UNKNOWN", 0},
        {"CONTAINER_STATE_RUNNING", 1},
        {"CONTAINER_STATE_TERMINATED", 2},
        {"CONTAINER_STATE_WAITING", 3}}},
      {"ov.cloudapi.AutocompleteActionType",
       {4},
       {{"AAT_UNKNOWN", 0}, {"AAT_EDIT", 1}, {"AAT_SELECT", 2}}},
      {"ov.cloudapi.AutocompleteEntityKind",
       {5},
       {{"AEK_UNKNOWN", 0},
        {"AEK_POD", 1},
        {"AEK_SVC", 2},
        {"AEK_SCRIPT", 3},
        {"AEK_NAMESPACE", 4},
        {"AEK_NODE", 5}}},
      {"ov.cloudapi.AutocompleteEntityState",
       {6},
       {{"AES_UNKNOWN", 0},
        {"AES_PENDING", 1},
        {"AES_RUNNING", 2},
        {"AES_FAILED", 3},
        {"AES_TERMINATED", 4}}},
      {"ov.cloudapi.PluginKind", {7}, {{"PK_UNKNOWN", 0}, {"PK_RETENTION", 1}}},
  };
  // Returns a reference to the static table, built once on first use.
  return enums;
}

// A unary method whose request and response are messages of this package.
Method Rpc(std::string name, const std::string& in, const std::string& out) {
  // Qualifies both types with this package and a leading dot, so Rpc("Login", "LoginRequest",
  // "LoginReply") expects input ".ov.cloudapi.LoginRequest" and output ".ov.cloudapi.LoginReply".
  // Types from other packages need RpcFull.
  return {std::move(name), ".ov.cloudapi." + in, ".ov.cloudapi." + out};
}
// A unary method with full type names.
Method RpcFull(std::string name, std::string in, std::string out) {
  // The types are used as given. Here they are kUUID and kEmpty, or this package's names written
  // out in full, as in CreateOrg, which takes ".ov.cloudapi.CreateOrgRequest" and returns a UUID.
  return {std::move(name), std::move(in), std::move(out)};
}

// Services in declaration order, each with its methods in order. The method test asserts a total
// of 53 methods across these 12 services, so adding or removing a method means updating that
// count.
const std::vector<Service>& CloudServices() {
  // Method names repeat across services: Create, List, Get and Delete appear in both key managers
  // and take different request types. Rows are therefore matched within their own service.
  static const std::vector<Service> services = {
      {"UserService",
       {RpcFull("GetUser", kUUID, ".ov.cloudapi.UserInfo"),
        Rpc("GetUserSettings", "GetUserSettingsRequest", "GetUserSettingsResponse"),
        Rpc("UpdateUserSettings", "UpdateUserSettingsRequest", "UpdateUserSettingsResponse"),
        Rpc("GetUserAttributes", "GetUserAttributesRequest", "GetUserAttributesResponse"),
        Rpc("SetUserAttributes", "SetUserAttributesRequest", "SetUserAttributesResponse"),
        Rpc("UpdateUser", "UpdateUserRequest", "UserInfo")}},
      {"OrganizationService",
       {Rpc("InviteUser", "InviteUserRequest", "InviteUserResponse"),
        RpcFull("GetOrg", kUUID, ".ov.cloudapi.OrgInfo"),
        RpcFull("CreateOrg", ".ov.cloudapi.CreateOrgRequest", kUUID),
        Rpc("UpdateOrg", "UpdateOrgRequest", "OrgInfo"),
        Rpc("GetUsersInOrg", "GetUsersInOrgRequest", "GetUsersInOrgResponse"),
        Rpc("RemoveUserFromOrg", "RemoveUserFromOrgRequest", "RemoveUserFromOrgResponse"),
        Rpc("AddOrgIDEConfig", "AddOrgIDEConfigRequest", "AddOrgIDEConfigResponse"),
        Rpc("DeleteOrgIDEConfig", "DeleteOrgIDEConfigRequest", "DeleteOrgIDEConfigResponse"),
        Rpc("GetOrgIDEConfigs", "GetOrgIDEConfigsRequest", "GetOrgIDEConfigsResponse"),
        Rpc("CreateInviteToken", "CreateInviteTokenRequest", "InviteToken"),
        RpcFull("RevokeAllInviteTokens", kUUID, kEmpty),
        Rpc("VerifyInviteToken", "InviteToken", "VerifyInviteTokenResponse")}},
      {"AuthService", {Rpc("Login", "LoginRequest", "LoginReply")}},
      {"TamrikImageAuthorization",
       {Rpc("GetImageCredentials", "GetImageCredentialsRequest", "GetImageCredentialsResponse")}},
      {"ArtifactTracker",
       {Rpc("GetArtifactList", "GetArtifactListRequest", "ArtifactSet"),
        Rpc("GetDownloadLink", "GetDownloadLinkRequest", "GetDownloadLinkResponse")}},
      {"TamrikClusterInfo",
       {Rpc("CreateCluster", "CreateClusterRequest", "CreateClusterResponse"),
        Rpc("GetClusterInfo", "GetClusterInfoRequest", "GetClusterInfoResponse"),
        Rpc("GetClusterConnectionInfo", "GetClusterConnectionInfoRequest",
            "GetClusterConnectionInfoResponse"),
        Rpc("UpdateClusterTamrikConfig", "UpdateClusterTamrikConfigRequest",
            "UpdateClusterTamrikConfigResponse"),
        Rpc("UpdateOrInstallCluster", "UpdateOrInstallClusterRequest",
            "UpdateOrInstallClusterResponse")}},
      {"TamrikDeploymentKeyManager",
       {Rpc("Create", "CreateDeploymentKeyRequest", "DeploymentKey"),
        Rpc("List", "ListDeploymentKeyRequest", "ListDeploymentKeyResponse"),
        Rpc("Get", "GetDeploymentKeyRequest", "GetDeploymentKeyResponse"),
        RpcFull("Delete", kUUID, kEmpty),
        Rpc("LookupDeploymentKey", "LookupDeploymentKeyRequest", "LookupDeploymentKeyResponse")}},
      {"APIKeyManager",
       {Rpc("Create", "CreateAPIKeyRequest", "APIKey"),
        Rpc("List", "ListAPIKeyRequest", "ListAPIKeyResponse"),
        Rpc("Get", "GetAPIKeyRequest", "GetAPIKeyResponse"), RpcFull("Delete", kUUID, kEmpty),
        Rpc("LookupAPIKey", "LookupAPIKeyRequest", "LookupAPIKeyResponse")}},
      {"ScriptMgr",
       {Rpc("GetLiveViews", "GetLiveViewsReq", "GetLiveViewsResp"),
        Rpc("GetLiveViewContents", "GetLiveViewContentsReq", "GetLiveViewContentsResp"),
        Rpc("GetScripts", "GetScriptsReq", "GetScriptsResp"),
        Rpc("GetScriptContents", "GetScriptContentsReq", "GetScriptContentsResp")}},
      {"AutocompleteService",
       {Rpc("Autocomplete", "AutocompleteRequest", "AutocompleteResponse"),
        Rpc("AutocompleteField", "AutocompleteFieldRequest", "AutocompleteFieldResponse")}},
      {"ConfigService",
       {Rpc("GetConfigForTamrik", "ConfigForTamrikRequest", "ConfigForTamrikResponse")}},
      {"PluginService",
       {Rpc("GetPlugins", "GetPluginsRequest", "GetPluginsResponse"),
        Rpc("GetRetentionPluginInfo", "GetRetentionPluginInfoRequest",
            "GetRetentionPluginInfoResponse"),
        Rpc("GetOrgRetentionPluginConfig", "GetOrgRetentionPluginConfigRequest",
            "GetOrgRetentionPluginConfigResponse"),
        Rpc("UpdateRetentionPluginConfig", "UpdateRetentionPluginConfigRequest",
            "UpdateRetentionPluginConfigResponse"),
        Rpc("GetRetentionScripts", "GetRetentionScriptsRequest", "GetRetentionScriptsResponse"),
        Rpc("GetRetentionScript", "GetRetentionScriptRequest", "GetRetentionScriptResponse"),
        Rpc("UpdateRetentionScript", "UpdateRetentionScriptRequest",
            "UpdateRetentionScriptResponse"),
        Rpc("CreateRetentionScript", "CreateRetentionScriptRequest",
            "CreateRetentionScriptResponse"),
        Rpc("DeleteRetentionScript", "DeleteRetentionScriptRequest",
            "DeleteRetentionScriptResponse")}},
  };
  // Returns a reference to the static table shared by both uses in the method test.
  return services;
}

// Each test gets its own fixture, so the schema file is loaded afresh before every test.
class CloudSchema : public ::testing::Test {
 protected:
  // A failed load is a fatal failure inside SetUp, so Google Test skips the test body, and no
  // check runs against an empty descriptor. The loader's message is streamed into the failure
  // output.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(schema_check::LoadSchema(kCloudFile, &file_, &error)) << error;
  }
  // The parsed file descriptor that every check in this file reads; only SetUp fills it.
  google::protobuf::FileDescriptorProto file_;
};

TEST_F(CloudSchema, FileHeaderImportsInOrderAndOptions) {
  // The expected header is positional: file name, package, syntax, the imports in the exact order
  // the file declares them, the string "cloudpb", and the shared generator options from
  // schema_check.
  const schema_check::FileHeader want = {kCloudFile,
                                         "ov.cloudapi",
                                         "proto3",
                                         {"src/api/proto/ovgen/ovgen.proto",
                                          "google/protobuf/empty.proto",
                                          "google/protobuf/timestamp.proto",
                                          "google/protobuf/wrappers.proto",
                                          "src/api/proto/uuidpb/uuid.proto",
                                          "src/api/proto/vispb/vis.proto",
                                          "src/api/proto/tamrikconfigpb/tamrik_types.proto"},
                                         "cloudpb",
                                         schema_check::StandardGeneratorOptions()};
  // The checker returns a list of problems rather than stopping at the first one, so one run
  // reports every mismatch.
  const auto problems = schema_check::CheckHeader(file_, want);
  // Report formats the whole list into the failure message; an empty list means the header
  // matches.
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

TEST_F(CloudSchema, MessagesAtTheirPositionsWithTheirFields) {
  // The table itself: positions 0 to 109 in order, and the 64 fields with a custom record name,
  // the two CreatedAt fields among them.
  const auto& table = TopLevelMessages();
  // Checks the table before the schema, so a missing or out-of-order row fails here with the row's
  // name. Otherwise it would surface as a confusing mismatch against the file.
  ASSERT_EQ(table.size(), 110u);
  int record_names = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    // Positions must run 0, 1, 2 in table order; a skipped or duplicated number stops the test at
    // the first wrong row.
    ASSERT_EQ(table[i].position, static_cast<int>(i)) << table[i].name;
    // Counts every field row with a non-empty record name, whether it came from Str, Bool, Scalar
    // or Msg.
    for (const Field& f : table[i].fields) record_names += f.record_name.empty() ? 0 : 1;
  }
  // A guard on the table itself: adding or dropping a record name anywhere must change this count
  // too.
  ASSERT_EQ(record_names, 64);

  // message_type_size counts only top-level messages, so the six nested map entries do not add to
  // 110.
  EXPECT_EQ(file_.message_type_size(), 110);
  // The expected list holds all 116 messages, the 110 top-level ones and the six entries, each
  // located by its index path.
  const auto problems = schema_check::CheckMessages(file_, CloudMessages());
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

TEST_F(CloudSchema, EnumsWithValuesInOrder) {
  // Compares all eight enums, their positions and their values in order, against the file.
  const auto problems = schema_check::CheckEnums(file_, CloudEnums());
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

TEST_F(CloudSchema, TwelveServicesWithUnaryMethodsInOrder) {
  // Sums the methods over all services in the table before comparing the table with the file,
  // which guards the table against a lost or duplicated row.
  size_t methods = 0;
  for (const Service& s : CloudServices()) methods += s.methods.size();
  // 53 is the sum of the twelve services' counts: 6, 12, 1, 1, 2, 5, 5, 5, 4, 2, 1 and 9.
  ASSERT_EQ(methods, 53u);
  // Compares each service's name, method names, order and input and output types; despite the
  // test's name, any unary check is done inside CheckServices.
  const auto problems = schema_check::CheckServices(file_, CloudServices());
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

}  // namespace
