/*
 * Serves the host's two calls. QueryData runs each query in turn: query reads the secure settings,
 * decodes the query's JSON model, builds a client from the trimmed API key and picks the cluster.
 * An OrvaneQueryProcessor then makes the frames, and encodeDataResponse turns them into Arrow for
 * the host. CheckHealth builds the same client and, when a default cluster is set, a client for
 * that cluster. trimSpace cleans both the key and the cluster ID.
 */
#include "pkg/orvane_plugin.h"

#include <vector>

#include "host/data/arrow.h"
#include "host/log/log.h"
#include "ovapi/opts.h"
#include "ovapi/tamrik.h"
#include "runtime/text.h"

namespace pkg {

namespace {

host::log::Logger& logger() { return host::log::DefaultLogger(); }

// Unicode's White_Space property.
bool isSpace(char32_t r) {
  // The ranges cover ASCII white space, NEL, NBSP and the other Unicode spaces; U+2000 to U+200A
  // are the spaces of set widths.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view text) {
  // Bytes that are not valid UTF-8, overlong forms included, are no white space: they stop the
  // trimming at either end.
  while (!text.empty()) {
    const ovrt::UTF8Char c = ovrt::DecodeUTF8(text);
    if (c.len == 0 || !isSpace(c.code)) break;
    text.remove_prefix(c.len);
  }
  while (!text.empty()) {
    const ovrt::UTF8Char c = ovrt::DecodeLastUTF8(text);
    if (c.len == 0 || !isSpace(c.code)) break;
    text.remove_suffix(c.len);
  }
  return std::string(text);
}

ovrt::Result<std::shared_ptr<ovapi::Client>> createClient(const ovrt::Context& ctx, std::string_view apiKey,
                                                          const std::string& cloudAddr) {
  // Only the key is trimmed; the cloud address goes to the client as given.
  std::string key = trimSpace(apiKey);
  std::vector<ovapi::ClientOpt> opts{ovapi::WithAPIKey(std::move(key))};
  if (!cloudAddr.empty()) opts.push_back(ovapi::WithCloudAddr(cloudAddr));
  return ovapi::NewClient(ctx, opts);
}

namespace {

std::string setting(const host::backend::StringMap& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace

ovrt::Result<DataResponse> OrvaneDatasource::query(const ovrt::Context& ctx, const host::backend::DataQuery& query,
                                                   const host::backend::StringMap& secureSettings) {
  // A setting that is missing reads as an empty string, so a data source with no clusterId has no
  // default cluster.
  const std::string apiKey = setting(secureSettings, "apiKey");
  const std::string cloudAddr = setting(secureSettings, "cloudAddr");
  const std::string defaultClusterID = setting(secureSettings, "clusterId");

  queryModel model;
  if (ovrt::Error err = decodeQueryModel(query.JSON, model)) {
    return {DataResponse{}, ovrt::Wrapf(err, "error unmarshalling JSON: %s", err->Message().c_str())};
  }

  auto [client, err] = createClient(ctx, apiKey, cloudAddr);
  if (err) return {DataResponse{}, ovrt::Wrapf(err, "error creating Orvane Client: %s", err->Message().c_str())};

  // The query's own cluster wins over the default, and either one is trimmed: an empty body
  // cluster and a default of " c1 " give "c1".
  const std::string clusterID =
      trimSpace(!model.QueryBody.ClusterID.empty() ? model.QueryBody.ClusterID : defaultClusterID);
  // get-clusters lists the clusters, so it is the one kind that runs without a cluster.
  if (model.QueryType != kGetClustersQuery && model.QueryBody.ClusterID.empty() && clusterID.empty()) {
    return {DataResponse{},
            ovrt::New("no clusterID present in the request or default clusterID configured. Please set "
                      "`orvaneCluster` dashboard variable to `Orvane Datasource`->`Clusters`")};
  }

  // The processor keeps the client of this query only.
  OrvaneQueryProcessor processor(client);
  const QueryType& type = model.QueryType;
  if (type == kGetPodsQuery) return processor.queryScript(ctx, kPodsQuery, query, clusterID);
  if (type == kGetNodesQuery) return processor.queryScript(ctx, kNodesQuery, query, clusterID);
  if (type == kGetServicesQuery) return processor.queryScript(ctx, kServicesQuery, query, clusterID);
  if (type == kGetNamespacesQuery) return processor.queryScript(ctx, kNamespacesQuery, query, clusterID);
  if (type == kRunScriptQuery) return processor.queryScript(ctx, model.QueryBody.OvlScript, query, clusterID);
  if (type == kGetClustersQuery) return processor.queryClusters(ctx);
  return {DataResponse{}, ovrt::Errorf("unknown query type: %s", type.c_str())};
}

ovrt::Result<host::backend::DataResponse> encodeDataResponse(DataResponse response, const std::string& refID) {
  host::backend::DataResponse out;
  out.Error = response.Error;
  // A response that carries an error gets status 0, but its frames are still encoded.
  out.Status = response.Error ? 0 : host::backend::kStatusOK;
  for (host::data::Frame& frame : response.Frames) {
    // A frame that already has its own RefID keeps it.
    if (frame.RefID.empty()) frame.RefID = refID;
    // The slot is appended before marshalling, so the frame is written in place. On failure the
    // partial output is dropped and the call returns an empty response.
    if (auto err = host::data::MarshalArrow(frame, out.Frames.emplace_back())) {
      return {host::backend::DataResponse{}, err};
    }
    frame = host::data::Frame();  // encoded: its columns are not needed any more
  }
  return {std::move(out), nullptr};
}

ovrt::Result<host::backend::QueryDataResponse> OrvaneDatasource::QueryData(
    const ovrt::Context& ctx, const host::backend::QueryDataRequest& req) {
  host::backend::QueryDataResponse response;
  const host::backend::StringMap& secureSettings = host::backend::SecureSettings(req.PluginContext);
  for (const host::backend::DataQuery& q : req.Queries) {
    // The first query that fails ends the whole request. Its error is returned together with the
    // responses already encoded for the earlier queries.
    auto [result, err] = query(ctx, q, secureSettings);
    if (err) return {std::move(response), err};
    auto [encoded, encErr] = encodeDataResponse(std::move(result), q.RefID);
    if (encErr) return {std::move(response), encErr};
    // A RefID that appears twice keeps only the later query's response.
    response.Responses[q.RefID] = std::move(encoded);
  }
  return {std::move(response), nullptr};
}

ovrt::Result<host::backend::CheckHealthResult> OrvaneDatasource::CheckHealth(
    const ovrt::Context& ctx, const host::backend::CheckHealthRequest& req) {
  const host::backend::StringMap& secureSettings = host::backend::SecureSettings(req.PluginContext);
  host::backend::CheckHealthResult result;
  // The status starts as Ok, and each failing step overwrites both the status and the message.
  result.Status = host::backend::HealthStatus::Ok;
  result.Message = "Connection to Orvane cluster successfully configured";

  auto [client, err] = createClient(ctx, setting(secureSettings, "apiKey"), setting(secureSettings, "cloudAddr"));
  if (err) {
    result.Status = host::backend::HealthStatus::Error;
    result.Message = ovrt::Sprintf("Error connecting Orvane client: %s", err->Message().c_str());
  }
  const std::string clusterID = setting(secureSettings, "clusterId");
  // The cluster client is tried only when the cloud client was built, so client is non-null here.
  // Without a default cluster, the check ends once the cloud client is made.
  if (result.Status == host::backend::HealthStatus::Ok && !clusterID.empty()) {
    auto [tamrik, tkErr] = client->NewTamrikClient(ctx, clusterID);
    if (tkErr) {
      result.Status = host::backend::HealthStatus::Error;
      result.Message = ovrt::Sprintf("Unable to create Tamrik Client: %s, clusterID: '%s'",
                                     tkErr->Message().c_str(), clusterID.c_str());
    }
  }
  // Every outcome is logged at warning level, success included.
  logger().Warn(result.Message);
  return {std::move(result), nullptr};
}

}  // namespace pkg
