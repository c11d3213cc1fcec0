// A stand-in for the dashboard host: starts a plugin binary exactly as the host does and calls it
// over its socket with the host's own protocol messages.
//
//   auto [h, err] = testing_host::HostHarness::Start("/path/to/plugin");
//   auto reply = h->QueryData({{"apiKey", "..."}}, {testing_host::MakeQuery("A", R"({"queryType":"get-clusters"})")});
//   ASSERT_TRUE(reply.Status.ok());
//   for (const auto& [refId, r] : reply.Response.responses()) { /* r.frames(i) is an Arrow file */ }
//   auto exit = h->Shutdown();  // exit.Graceful, exit.ExitCode
//
// Start: the plugin inherits this process's environment plus the host's variables (magic cookie,
// PLUGIN_MIN_PORT/PLUGIN_MAX_PORT, PLUGIN_PROTOCOL_VERSIONS, and PLUGIN_CLIENT_CERT with
// AutoMTLS); its standard output and error are pipes. The first line of standard output is the
// handshake, checked by the host's rules; later output is read and thrown away. Standard error is
// kept line by line (the plugin's log). The harness then connects with gRPC (plaintext, or mutual
// TLS trusting only the certificate from the handshake) and opens the broker and stdio streams as
// the host does.
//
// Responses are the stock protobuf messages of the protocol, so tests can decode frames with an
// independent reader.
#pragma once

#include <sys/types.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/backend/proto/health/health.grpc.pb.h"
#include "host/backend/proto/plugin/grpc_broker.grpc.pb.h"
#include "host/backend/proto/plugin/grpc_controller.grpc.pb.h"
#include "host/backend/proto/plugin/grpc_stdio.grpc.pb.h"
#include "host/backend/proto/pluginv2/backend.grpc.pb.h"
#include "runtime/error.h"
#include "runtime/message.h"

namespace testing_host {

using StringMap = std::map<std::string, std::string>;

struct StartOptions {
  // Set for the plugin on top of the inherited environment (and after the host's variables, so a
  // test can override them).
  StringMap Env;
  // Removed from the plugin's environment (after Env is applied).
  std::vector<std::string> Unset;
  // Pass the host's client certificate and speak mutual TLS.
  bool AutoMTLS = false;
  // How long to wait for the handshake line.
  std::chrono::milliseconds StartTimeout{std::chrono::seconds(30)};
  // Copy the plugin's standard error to this process's standard error as it arrives.
  bool EchoStderr = false;
  // Command-line arguments after the program name.
  std::vector<std::string> Args;
};

// The handshake line, split by the host's rules.
struct Handshake {
  std::string Line;  // as printed, without the newline
  int CoreVersion = 0;
  int AppVersion = 0;
  std::string Network;
  std::string Address;
  std::string Protocol;
  std::string ServerCertField;  // the raw sixth field, possibly empty
  bool HasSixthField = false;
  size_t FieldCount = 0;
};

// Parses a handshake line as the host does; the errors carry the host's texts.
ovrt::Result<Handshake> ParseHandshake(const std::string& line);

template <class T>
struct Reply {
  grpc::Status Status;
  T Response;
};

struct ExitStatus {
  bool Exited = false;    // ended by exit(); ExitCode is valid
  int ExitCode = -1;
  int Signal = 0;         // the terminating signal, when killed
};

// How the process ended, for test messages: "exit code N", "killed by signal N" or "not ended".
std::string ExitText(const ExitStatus& exit);

struct ShutdownResult {
  // The plugin ended by itself within the wait after Shutdown.
  bool Graceful = false;
  grpc::Status ShutdownStatus;
  ExitStatus Exit;
};

class HostHarness {
 public:
  static ovrt::Result<std::unique_ptr<HostHarness>> Start(const std::string& path, StartOptions opts = {});
  // Kills the plugin if it still runs.
  ~HostHarness();

  HostHarness(const HostHarness&) = delete;
  HostHarness& operator=(const HostHarness&) = delete;

  const Handshake& GetHandshake() const { return handshake_; }
  pid_t Pid() const { return pid_; }
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }
  // The certificate and key the harness presented as the host (AutoMTLS only).
  const std::string& ClientCertPEM() const { return clientCertPEM_; }
  const std::string& ClientKeyPEM() const { return clientKeyPEM_; }
  // The plugin's certificate from the handshake, as PEM (AutoMTLS only).
  const std::string& ServerCertPEM() const { return serverCertPEM_; }

  // Calls with an explicit request.
  Reply<pluginv2::QueryDataResponse> QueryData(const pluginv2::QueryDataRequest& req,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  Reply<pluginv2::CheckHealthResponse> CheckHealth(const pluginv2::CheckHealthRequest& req);
  // A query-data call on a context the caller holds (for example to cancel it from another thread
  // with ctx.TryCancel(), as the host does when a dashboard goes away).
  Reply<pluginv2::QueryDataResponse> QueryData(const pluginv2::QueryDataRequest& req, grpc::ClientContext& ctx);
  // Calls for a data source with these decrypted secure settings.
  Reply<pluginv2::QueryDataResponse> QueryData(const StringMap& secureSettings,
                                               const std::vector<pluginv2::DataQuery>& queries);
  Reply<pluginv2::CheckHealthResponse> CheckHealth(const StringMap& secureSettings);
  Reply<pluginv2::CollectMetricsResponse> CollectMetrics();
  Reply<grpc::health::v1::HealthCheckResponse> Health(const std::string& service = "plugin");

  // Stops the plugin as the host does: GRPCController.Shutdown (its error ignored), close the
  // connection, wait up to `wait` for the process to end, then SIGKILL.
  ShutdownResult Shutdown(std::chrono::milliseconds wait = std::chrono::seconds(2));

  // Sends a signal to the plugin.
  void Kill(int sig);
  // Waits for the process to end; nullopt on timeout.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);

  // The plugin's standard error so far, one entry per line (without the newline).
  std::vector<std::string> StderrLines() const;
  // Waits until standard error reached its end (the process and its children closed it).
  bool WaitStderrClosed(std::chrono::milliseconds timeout);
  // Everything the plugin wrote to standard output after the handshake line.
  std::string StdoutAfterHandshake() const;

 private:
  HostHarness() = default;
  ovrt::Error Launch(const std::string& path, const StartOptions& opts);
  ovrt::Error Connect(const StartOptions& opts);
  void CloseConnection();
  void ReadStdout(int fd);
  void ReadStderr(int fd, bool echo);
  void Reap();

  pid_t pid_ = -1;
  Handshake handshake_;
  std::string clientCertPEM_, clientKeyPEM_, serverCertPEM_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
  std::unique_ptr<plugin::GRPCController::Stub> controller_;

  // Streams the host opens right after connecting.
  std::unique_ptr<grpc::ClientContext> stdioCtx_, brokerCtx_;
  std::thread stdioThread_, brokerThread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool handshakeSeen_ = false;
  std::string handshakeLine_;
  bool stdoutClosed_ = false;
  std::string stdoutRest_;
  std::vector<std::string> stderrLines_;
  bool stderrClosed_ = false;
  std::optional<ExitStatus> exit_;
  std::thread stdoutThread_, stderrThread_, reaperThread_;
};

// A query with the fields the host fills in.
pluginv2::DataQuery MakeQuery(const std::string& refId, const std::string& json, int64_t fromMS = 0,
                              int64_t toMS = 0, int64_t intervalMS = 0, int64_t maxDataPoints = 0,
                              const std::string& queryType = "");
// A plugin context for a data source with these decrypted secure settings.
pluginv2::PluginContext MakePluginContext(const StringMap& secureSettings);

// Runs a plugin binary as the host would start it and collects its output until it exits
// (killing it after `timeout`). For checking how a plugin refuses to start.
struct RunResult {
  ExitStatus Exit;
  std::string Stdout;
  std::string Stderr;
};
ovrt::Result<RunResult> RunToExit(const std::string& path, const StartOptions& opts,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_host
