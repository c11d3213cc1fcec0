// Serving the host protocol: the wiring of its layers.
//
//   handshake.h   the socket, the transport security the host asks for, the handshake line
//   services.h    the host's gRPC services, adapted to the handlers
//   lifecycle.h   stopping, and the calls in progress
//   signals.h     SIGTERM stops serving, a further one ends the process; SIGINT is ignored
//   metrics.h     the process metrics the framework reports
#include <signal.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/backend/backend.h"
#include "host/backend/handshake.h"
#include "host/backend/lifecycle.h"
#include "host/backend/services.h"
#include "host/backend/signals.h"
#include "host/log/log.h"
#include "runtime/ssl/keep_state.h"

namespace host::backend {

const StringMap& SecureSettings(const PluginContext& ctx) {
  static const StringMap kEmpty;
  return ctx.DataSourceInstanceSettings ? ctx.DataSourceInstanceSettings->DecryptedSecureJSONData : kEmpty;
}

namespace {

using host::log::DefaultLogger;
using internal::CallScope;
using internal::Getenv;
using internal::HostServices;
using internal::SignalWatcher;
using internal::StopEvent;
using internal::Transport;

// gRPC's own diagnostics become log lines of the host's format.
void LogFromGRPC(gpr_log_func_args* args) {
  host::log::Level level = host::log::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = host::log::Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = host::log::Level::Info;
  DefaultLogger().Log(level, args->message ? args->message : "", "module", "grpc", "file",
                      args->file ? args->file : "", "line", args->line);
}

std::atomic<bool> g_serving{false};

// Without the host's magic cookie the binary was started by hand: it explains and exits.
void ExitUnlessStartedByHost() {
  if (Getenv(kMagicCookieKey) == kMagicCookieValue) return;
  std::fprintf(stderr,
               "This binary is a plugin. These are not meant to be executed directly.\n"
               "Please execute the program that consumes these plugins, which will\n"
               "load any plugins automatically\n");
  std::fflush(stderr);
  std::exit(1);
}

// What the process needs before it serves.
void PrepareProcess() {
  // gRPC's threads can end while the process exits (below).
  ovrt::ssl::KeepStateUntilExit();

  // The gRPC library stays initialised until the process ends: its final shutdown can wait for
  // internal timers for many seconds, and the host gives the plugin 2 seconds to exit.
  static const bool grpcKept = (grpc_init(), true);
  (void)grpcKept;

  // What the allocator keeps of freed memory, and for how long, is the executable's choice
  // (cmake/allocator.cmake): this library sets nothing, so tests keep the C library's defaults.

  // A host that goes away must not kill the plugin with SIGPIPE before it has cleaned up.
  ::signal(SIGPIPE, SIG_IGN);
  gpr_set_log_function(LogFromGRPC);
}

// The gRPC server on the socket, from Start until Stop.
class Listener {
 public:
  Listener(std::string path, CallScope* calls, std::chrono::milliseconds grace)
      : path_(std::move(path)), calls_(calls), grace_(grace) {}
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] ovrt::Error Start(const GRPCSettings& settings, const Transport& transport, HostServices& services) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path_, transport.Credentials);
    builder.SetMaxReceiveMessageSize(settings.MaxReceiveMsgSize);
    builder.SetMaxSendMessageSize(settings.MaxSendMsgSize);
    // Nothing inspects the plugin's server through channelz: no node, trace or call counters are
    // kept for the host's connection and calls.
    builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
    services.Register(builder);
    server_ = builder.BuildAndStart();
    if (!server_) {
      ::unlink(path_.c_str());
      return ovrt::Errorf("failed to listen on unix socket %s", path_.c_str());
    }
    return nullptr;
  }

  // Calls in progress may finish within the grace period; then the contexts of those still
  // running are cancelled, which ends their cloud calls, and the server stops at once, closing
  // every connection (an idle connection the host has not closed yet must not hold the plugin
  // up). The server waits for the cancelled calls to answer. Does nothing when not serving.
  void Stop() {
    if (!server_ || stopped_) return;
    stopped_ = true;
    calls_->inflight->WaitIdle(grace_);
    calls_->cancelAll();
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    calls_->inflight->WaitIdle(std::chrono::seconds(1));
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  CallScope* calls_;
  std::chrono::milliseconds grace_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
};

// Tells the host where to connect: gives the socket to the group the host names, then writes the
// handshake line to standard output.
[[nodiscard]] ovrt::Error Handshake(const std::string& path, const Transport& transport) {
  if (std::string group = Getenv("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
    if (ovrt::Error err = internal::SetSocketGroup(path, group)) return err;
  }
  // Multiplexing of brokered connections is not offered (the plugin brokers nothing); a host
  // that insists on it refuses the handshake.
  if (!Getenv("PLUGIN_MULTIPLEX_GRPC").empty()) {
    DefaultLogger().Warn("the host asked for gRPC broker multiplexing, which this plugin does not support");
  }
  return internal::WriteAll(1, internal::HandshakeLine(path, transport.CertField));
}

}  // namespace

void EndBySigtermFromNowOn() { internal::EndBySigtermUntilWatched(); }

ovrt::Error Serve(const ServeOpts& opts) {
  ExitUnlessStartedByHost();
  if (g_serving.exchange(true)) return ovrt::New("the plugin is already being served");
  struct Reset {
    ~Reset() { g_serving.store(false); }
  } resetServing;
  PrepareProcess();

  auto [path, pathErr] = internal::SocketPath();
  if (pathErr) return pathErr;
  auto [transport, transportErr] = internal::ServerTransport();
  if (transportErr) return transportErr;

  StopEvent stop;
  SignalWatcher signals(&stop);
  if (ovrt::Error err = signals.Start()) return err;
  CallScope calls;
  HostServices services(opts, &calls, &stop);
  Listener listener(path, &calls, opts.ShutdownGracePeriod);
  if (ovrt::Error err = listener.Start(opts.GRPCSettings, transport, services)) return err;

  // The signals are watched until the listener has stopped, which may take a while: SIGINT is
  // logged and ignored, and a SIGTERM that comes during the stop ends the process at once.
  if (ovrt::Error err = Handshake(path, transport)) {
    listener.Stop();
    signals.Stop();
    return err;
  }
  std::string reason = stop.Wait();
  signals.StopUnderWay();
  DefaultLogger().Debug("plugin stopping", "reason", reason);
  listener.Stop();
  signals.Stop();
  return nullptr;
}

}  // namespace host::backend
