// The data source: the handlers of the host's query-data and check-health calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/backend/backend.h"
#include "ovapi/client.h"
#include "pkg/orvane_queries.h"
#include "pkg/query_model.h"
#include "runtime/error.h"
#include "runtime/grpc/context.h"

namespace pkg {

// The query kinds that a query's JSON model names.
inline const QueryType kRunScriptQuery = "run-script";
inline const QueryType kGetClustersQuery = "get-clusters";
inline const QueryType kGetPodsQuery = "get-pods";
inline const QueryType kGetServicesQuery = "get-services";
inline const QueryType kGetNamespacesQuery = "get-namespaces";
inline const QueryType kGetNodesQuery = "get-nodes";

// A new cloud client: the API key stripped of surrounding white space, the cloud address as given
// (empty: the client library's default endpoint).
ovrt::Result<std::shared_ptr<ovapi::Client>> createClient(const ovrt::Context& ctx, std::string_view apiKey,
                                                          const std::string& cloudAddr);

// Strips white space from both ends: the characters of Unicode's White_Space property, read as
// UTF-8. Bytes that are not valid UTF-8 (overlong forms included) are not white space.
std::string trimSpace(std::string_view text);

// Serves both handlers. It holds nothing between calls: every query and every health check makes
// its own client, so calls may run side by side.
class OrvaneDatasource final : public host::backend::QueryDataHandler, public host::backend::CheckHealthHandler {
 public:
  ovrt::Result<host::backend::QueryDataResponse> QueryData(const ovrt::Context& ctx,
                                                           const host::backend::QueryDataRequest& req) override;
  ovrt::Result<host::backend::CheckHealthResult> CheckHealth(const ovrt::Context& ctx,
                                                             const host::backend::CheckHealthRequest& req) override;

  // Runs one query with the data source's secure settings.
  ovrt::Result<DataResponse> query(const ovrt::Context& ctx, const host::backend::DataQuery& query,
                                   const host::backend::StringMap& secureSettings);
};

// The frames of `response` encoded for the host, each carrying `refID` unless it has one.
ovrt::Result<host::backend::DataResponse> encodeDataResponse(DataResponse response, const std::string& refID);

}  // namespace pkg
