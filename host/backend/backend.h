// Plugin serving for the host's backend-plugin protocol.
//
// A data source implements QueryDataHandler and/or CheckHealthHandler and hands them to Serve,
// which performs the handshake with the host (magic cookie, Unix socket, handshake line on
// standard output, mutual TLS when the host asks for it) and serves the host's gRPC calls until
// the host shuts the plugin down. Handlers receive plain request records and return plain
// results; the protocol's messages never reach them.
//
//   int main() {
//     auto ds = std::make_shared<MyDatasource>();
//     host::backend::ServeOpts opts;
//     opts.QueryDataHandler = ds;
//     opts.CheckHealthHandler = ds;
//     if (ovrt::Error err = host::backend::Serve(opts)) {
//       host::log::DefaultLogger().Error(ovrt::Text(err));
//       return 1;
//     }
//   }
//
// Every call runs on its own thread; handlers may be called concurrently and must not share
// unsynchronised state between calls.
//
// A handler gets the call's context (ovrt::Context): it carries the host call's deadline and is
// cancelled at the moment the host cancels the call, the deadline passes (Err() then reports
// ovrt::ContextDeadlineExceeded()) or the plugin stops with the call still running. Handlers pass
// it on unchanged to the calls they make, so that these end with the host's call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/grpc/context.h"
#include "runtime/message.h"  // ovrt::Result

namespace host::backend {

// ---------------------------------------------------------------------------------------------
// Request records

using StringMap = std::map<std::string, std::string>;

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  // The data source's JSON settings object, as raw bytes.
  std::string JSONData;
  // The data source's decrypted secure settings. Secrets: never log, print or store them.
  StringMap DecryptedSecureJSONData;
  std::chrono::system_clock::time_point Updated{};
  std::string APIVersion;
};

struct AppInstanceSettings {
  std::string JSONData;
  StringMap DecryptedSecureJSONData;
  std::chrono::system_clock::time_point Updated{};
  std::string APIVersion;
};

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::string UserAgent;
  std::string APIVersion;
  std::string Namespace;
  // Absent when the host itself started the request.
  std::optional<::host::backend::User> User;
  // Present for app plugins only.
  std::optional<::host::backend::AppInstanceSettings> AppInstanceSettings;
  // Present for data-source requests.
  std::optional<::host::backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  // The host's configuration for plugins (GF_* keys).
  StringMap GrafanaConfig;
};

// The data source's decrypted secure settings, or an empty map when the context carries no
// data source settings.
const StringMap& SecureSettings(const PluginContext& ctx);

struct TimeRange {
  std::chrono::system_clock::time_point From{};
  std::chrono::system_clock::time_point To{};
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  std::chrono::nanoseconds Interval{0};
  ::host::backend::TimeRange TimeRange;
  // The query's JSON model from the dashboard, as raw bytes.
  std::string JSON;
};

struct QueryDataRequest {
  ::host::backend::PluginContext PluginContext;
  // Forwarded HTTP headers ("http_" prefixed keys, plus Authorization, X-Id-Token, Cookie).
  StringMap Headers;
  std::vector<DataQuery> Queries;
};

struct CheckHealthRequest {
  ::host::backend::PluginContext PluginContext;
  StringMap Headers;
};

// ---------------------------------------------------------------------------------------------
// Results

// HTTP-style statuses of a data response.
inline constexpr int32_t kStatusOK = 200;
inline constexpr int32_t kStatusBadRequest = 400;
inline constexpr int32_t kStatusInternal = 500;
inline constexpr int32_t kStatusNotImplemented = 501;

// The result of one query.
struct DataResponse {
  // One Arrow IPC file per frame, in order. A frame's refId must be set before it is encoded
  // (the response's refId for frames that carry none of their own).
  std::vector<std::string> Frames;
  // The query's error; its text reaches the host. Null means success.
  ovrt::Error Error;
  // A status in 100..599 is sent as is; otherwise 200 is sent without an error and 500 with one.
  int32_t Status = 0;
  // "plugin" or "downstream" (only meaningful together with an error), or empty.
  std::string ErrorSource;
};

struct QueryDataResponse {
  // Keyed by the query's refId.
  std::map<std::string, DataResponse> Responses;
};

enum class HealthStatus : int32_t { Unknown = 0, Ok = 1, Error = 2 };

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::Unknown;
  std::string Message;
  // A JSON object, or empty. The host shows a "message" key's text in its error box and a
  // "verboseMessage" key in the expandable details.
  std::string JSONDetails;
};

// ---------------------------------------------------------------------------------------------
// Handlers

// Answers the host's query-data calls. Returning an error fails the whole call: the host gets a
// gRPC error (code UNKNOWN) with the error's text and none of the responses. Errors of single
// queries belong in their DataResponse instead.
class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  [[nodiscard]] virtual ovrt::Result<QueryDataResponse> QueryData(const ovrt::Context& ctx,
                                                                  const QueryDataRequest& req) = 0;
};

// Answers the host's check-health calls. Returning an error fails the call with a gRPC error
// (code UNKNOWN) with the error's text.
class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  [[nodiscard]] virtual ovrt::Result<CheckHealthResult> CheckHealth(const ovrt::Context& ctx,
                                                                    const CheckHealthRequest& req) = 0;
};

// ---------------------------------------------------------------------------------------------
// Serving

struct GRPCSettings {
  // Largest request the plugin accepts, in bytes.
  int MaxReceiveMsgSize = 16 * 1024 * 1024;
  // Largest response the plugin sends, in bytes; negative means unlimited.
  int MaxSendMsgSize = -1;
};

struct ServeOpts {
  // Without a query-data handler the Data service is not offered (the host gets UNIMPLEMENTED).
  std::shared_ptr<::host::backend::QueryDataHandler> QueryDataHandler;
  // Without a check-health handler CheckHealth answers UNIMPLEMENTED.
  std::shared_ptr<::host::backend::CheckHealthHandler> CheckHealthHandler;
  ::host::backend::GRPCSettings GRPCSettings;
  // How long calls still running when the host shuts the plugin down may go on before their
  // contexts are cancelled. The host waits 2 seconds for the process to exit after asking it to
  // stop.
  std::chrono::milliseconds ShutdownGracePeriod{500};
};

// Environment variable and value the host sets for every plugin it starts.
inline constexpr const char* kMagicCookieKey = "grafana_plugin_type";
inline constexpr const char* kMagicCookieValue = "datasource";
// App protocol version and core protocol version printed in the handshake line.
inline constexpr int kProtocolVersion = 2;
inline constexpr int kCoreProtocolVersion = 1;
// Name under which the health service reports the plugin as serving.
inline constexpr const char* kHealthServiceName = "plugin";

// Serves the plugin until the host shuts it down (GRPCController.Shutdown) or the process gets
// SIGTERM; returns null then, after the socket is removed. SIGINT is counted, logged and
// otherwise ignored from the start of Serve until the process ends, the stop included, so an
// interrupt sent to the host's process group leaves the host in charge of stopping the plugin.
// Once a stop is under way (the first SIGTERM's or the host's), a further SIGTERM ends the process
// at once, by that signal, even while a call that ignores its cancellation holds the stop up; the
// threads recorded as running below the process's priority (ovrt::LiftLoweredThreads) get it back
// first.
//
// When the magic cookie is missing or wrong (the binary was not started by the host), prints an
// explanation to standard error and exits the process with status 1.
//
// Returns an error when serving cannot start (socket, TLS, bad certificate from the host) or
// fails. Nothing is written to standard output but the handshake line. One Serve per process.
[[nodiscard]] ovrt::Error Serve(const ServeOpts& opts);

// From here until Serve watches the signals, a SIGTERM ends the process at once, by that signal,
// after the threads recorded as running below the process's priority get it back (as during a
// stop). Call it first in main, before anything is lowered (the key supply's generators), so that
// a SIGTERM during the start never meets a lowered thread with the signal's default action alone.
// Async-signal-safe handlers; SIGINT is left as it is until Serve.
void EndBySigtermFromNowOn();

}  // namespace host::backend
