// Serving the host protocol: handshake, the host's gRPC services, shutdown.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "host/backend/backend.h"
#include "host/backend/convert.h"
#include "host/backend/proto/health/health.grpc.pb.h"
#include "host/backend/proto/plugin/grpc_controller.grpc.pb.h"
#include "host/backend/proto/plugin/grpc_stdio.grpc.pb.h"
#include "host/backend/proto/pluginv2/backend.grpc.pb.h"
#include "host/backend/tls.h"
#include "host/log/log.h"

namespace host::backend {

const StringMap& SecureSettings(const PluginContext& ctx) {
  static const StringMap kEmpty;
  return ctx.DataSourceInstanceSettings ? ctx.DataSourceInstanceSettings->DecryptedSecureJSONData : kEmpty;
}

namespace {

using host::log::DefaultLogger;

// ---------------------------------------------------------------------------------------------
// Stopping

// Set once serving should end; wakes everything that waits on it.
class StopEvent {
 public:
  void Trigger(const char* reason) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      reason_ = reason;
    }
    flag_.store(true);
    cv_.notify_all();
  }
  bool Stopped() const { return flag_.load(); }
  // Waits until stopped; returns the reason.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return reason_;
  }
  // Waits until stopped or the timeout passed; true when stopped.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::string reason_;
  std::atomic<bool> flag_{false};
};

// Counts the host's calls in progress. Shared with the threads that run them, which end after
// their count was taken back.
class InFlight {
 public:
  void Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // Waits until no call is in progress or the timeout passed; true when none is.
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// What the services share: the calls in progress and the context every call's context derives
// from, cancelled when the plugin stops with calls still running.
struct CallScope {
  CallScope() {
    auto [ctx, cancel] = ovrt::WithCancel(ovrt::Context());
    root = ctx;
    cancelAll = cancel;
  }
  std::shared_ptr<InFlight> inflight = std::make_shared<InFlight>();
  ovrt::Context root;
  ovrt::CancelFunc cancelAll;
};

// Runs a handler, turning an escaping exception into the status the host expects for a crashed
// handler.
template <class F>
grpc::Status Guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, std::string("panic triggered: ") + e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: unknown exception");
  }
}

grpc::Status CallFailed(const ovrt::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err->Message());
}

// One unary host call answered by a handler on a thread of its own. The handler's context carries
// the call's deadline and is cancelled the moment grpc reports the call cancelled (the host gave
// up, its deadline passed, the connection or the server went away) or the plugin cancels every
// call at shutdown.
class HandlerCall final : public grpc::ServerUnaryReactor {
 public:
  // `work` (grpc::Status(const ovrt::Context&)) runs on the new thread; its status answers the call.
  template <class Work>
  static grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* sctx, CallScope* scope, Work work) {
    auto* call = new HandlerCall(sctx, scope->root);
    std::shared_ptr<InFlight> inflight = scope->inflight;
    inflight->Begin();
    try {
      std::thread([call, inflight, ctx = call->ctx_, work = std::move(work)]() mutable {
        grpc::Status st = Guarded([&] { return work(ctx); });
        // A call whose context ended while its handler ran gets no answer of the handler's: the
        // host gave up on it, or the plugin is stopping.
        if (ovrt::Error err = ctx.Err()) {
          st = ovrt::Is(err, ovrt::ContextDeadlineExceeded())
                   ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err->Message())
                   : grpc::Status(grpc::StatusCode::CANCELLED, err->Message());
        }
        call->Finish(st);   // the reactor may be gone from here on
        inflight->End();
      }).detach();
    } catch (const std::system_error&) {
      inflight->End();
      call->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "cannot start a thread for the call"));
    }
    return call;
  }

  void OnCancel() override {
    // grpc reports a passed deadline as a cancellation; its timer and the clock may disagree by a
    // little, so a cancellation at the deadline's edge counts as the deadline.
    const bool expired = deadline_ && std::chrono::system_clock::now() + std::chrono::milliseconds(50) >= *deadline_;
    cancel_(expired ? ovrt::ContextDeadlineExceeded() : ovrt::ContextCanceled());
  }
  void OnDone() override { delete this; }

 private:
  HandlerCall(grpc::CallbackServerContext* sctx, const ovrt::Context& root) {
    auto d = sctx->deadline();
    // An infinite deadline comes back as a point centuries away.
    if (d < std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100)) deadline_ = d;
    auto [ctx, cancel] = ovrt::WithCancelReason(root);
    cancel_ = std::move(cancel);
    if (deadline_) {
      ctx_ = ovrt::WithDeadline(ctx, *deadline_).first;  // cancelled with its parent
    } else {
      ctx_ = ctx;
    }
  }

  std::optional<std::chrono::system_clock::time_point> deadline_;
  ovrt::Context ctx_;
  ovrt::CancelReasonFunc cancel_;
};

// ---------------------------------------------------------------------------------------------
// Services

class DataService final : public pluginv2::Data::CallbackService {
 public:
  DataService(std::shared_ptr<QueryDataHandler> handler, CallScope* scope)
      : handler_(std::move(handler)), scope_(scope) {}

  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* sctx, const pluginv2::QueryDataRequest* req,
                                      pluginv2::QueryDataResponse* resp) override {
    return HandlerCall::Start(sctx, scope_, [handler = handler_, req, resp](const ovrt::Context& ctx) {
      QueryDataRequest request = convert::FromProto(*req);
      auto [result, err] = handler->QueryData(ctx, request);
      if (err) return CallFailed(err);
      convert::ToProto(result, resp);
      return grpc::Status::OK;
    });
  }

  grpc::ServerWriteReactor<pluginv2::QueryChunkedDataResponse>* QueryChunkedData(
      grpc::CallbackServerContext*, const pluginv2::QueryChunkedDataRequest*) override {
    class Unimplemented final : public grpc::ServerWriteReactor<pluginv2::QueryChunkedDataResponse> {
     public:
      Unimplemented() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented")); }
      void OnDone() override { delete this; }
    };
    return new Unimplemented();
  }

 private:
  std::shared_ptr<QueryDataHandler> handler_;
  CallScope* scope_;
};

// The Prometheus text of the few process metrics the framework reports itself.
std::string ProcessMetrics(std::chrono::system_clock::time_point started) {
  std::string out;
  auto add = [&](const char* name, const char* type, const char* help, double value) {
    char line[512];
    std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s %.17g\n", name, help, name, type,
                  name, value);
    out += line;
  };
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    add("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpu);
  }
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  if (statm >> pages >> resident) {
    add("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)));
  }
  double start = std::chrono::duration<double>(started.time_since_epoch()).count();
  add("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
      start);
  return out;
}

class DiagnosticsService final : public pluginv2::Diagnostics::CallbackService {
 public:
  DiagnosticsService(std::shared_ptr<CheckHealthHandler> handler, CallScope* scope)
      : handler_(std::move(handler)), scope_(scope), started_(std::chrono::system_clock::now()) {}

  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* sctx, const pluginv2::CheckHealthRequest* req,
                                        pluginv2::CheckHealthResponse* resp) override {
    if (!handler_) {
      grpc::ServerUnaryReactor* r = sctx->DefaultReactor();
      r->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented"));
      return r;
    }
    return HandlerCall::Start(sctx, scope_, [handler = handler_, req, resp](const ovrt::Context& ctx) {
      CheckHealthRequest request = convert::FromProto(*req);
      auto [result, err] = handler->CheckHealth(ctx, request);
      if (err) return CallFailed(err);
      convert::ToProto(result, resp);
      return grpc::Status::OK;
    });
  }

  // Quick and non-blocking: answered on grpc's own thread.
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* sctx, const pluginv2::CollectMetricsRequest*,
                                           pluginv2::CollectMetricsResponse* resp) override {
    grpc::ServerUnaryReactor* r = sctx->DefaultReactor();
    r->Finish(Guarded([&] {
      resp->mutable_metrics()->set_prometheus(ProcessMetrics(started_));
      return grpc::Status::OK;
    }));
    return r;
  }

 private:
  std::shared_ptr<CheckHealthHandler> handler_;
  CallScope* scope_;
  std::chrono::system_clock::time_point started_;
};

class HealthService final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    if (req->service().empty() || req->service() == kHealthServiceName) {
      resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  }
};

// The host's request to stop. The answer goes out first; serving stops once it has been sent
// (the host waits for the answer without a deadline of its own).
class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(StopEvent* stop) : stop_(stop) {}
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext*, const plugin::Empty*, plugin::Empty*) override {
    auto* reactor = new StopAfterAnswer(stop_);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  class StopAfterAnswer final : public grpc::ServerUnaryReactor {
   public:
    explicit StopAfterAnswer(StopEvent* stop) : stop_(stop) {}
    void OnDone() override {
      stop_->Trigger("shutdown requested by the host");
      delete this;
    }

   private:
    StopEvent* stop_;
  };
  StopEvent* stop_;
};

// The host opens this stream once after connecting. The plugin's standard output and error are
// not forwarded (its log lines go to standard error, which the host reads directly), so the stream
// stays open and silent until the host goes away or the plugin stops.
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StopEvent* stop) : stop_(stop) {}
  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>*) override {
    while (!ctx->IsCancelled()) {
      if (stop_->WaitFor(std::chrono::milliseconds(100))) break;
    }
    return grpc::Status::OK;
  }

 private:
  StopEvent* stop_;
};

// ---------------------------------------------------------------------------------------------
// Signals

// Written by the signal handler, read by the watcher thread.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  char c = sig == SIGINT ? 'I' : 'T';
  if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

// Installs the SIGINT/SIGTERM handlers for the duration of Serve and watches for signals.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopEvent* stop) : stop_(stop) {}
  ~SignalWatcher() { Stop(); }

  ovrt::Error Start() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return ovrt::Errorf("signal pipe: %s", std::strerror(errno));
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    thread_ = std::thread([this] { Run(); });
    return nullptr;
  }

  void Stop() {
    if (!installed_) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    char q = 'Q';
    (void)!::write(g_signal_pipe[1], &q, 1);
    if (thread_.joinable()) thread_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    installed_ = false;
  }

 private:
  void Run() {
    int interrupts = 0;
    for (;;) {
      char c;
      ssize_t n = ::read(g_signal_pipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'Q') return;
      if (c == 'I') {
        // The host stops its plugins itself; an interrupt meant for the host's process group
        // must not take the plugin down under it.
        ++interrupts;
        DefaultLogger().Debug("plugin received interrupt signal, ignoring", "count", interrupts);
      } else {
        stop_->Trigger("terminate signal");
      }
    }
  }

  StopEvent* stop_;
  bool installed_ = false;
  struct sigaction oldInt_{};
  struct sigaction oldTerm_{};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Socket and handshake

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A fresh socket path "<dir>/plugin<random>": the name of a temporary file that is made and
// removed again, so that the listener can take its place.
ovrt::Result<std::string> SocketPath() {
  std::string dir = Getenv("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return {{}, ovrt::Errorf("getcwd: %s", std::strerror(errno))};
    dir = std::string(cwd) + "/" + dir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string tmpl = dir + "/pluginXXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return {{}, ovrt::Errorf("failed to create socket file in %s: %s", dir.c_str(), std::strerror(errno))};
  }
  ::close(fd);
  ::unlink(tmpl.c_str());
  // sockaddr_un holds at most 107 path bytes.
  if (tmpl.size() > 107) {
    return {{}, ovrt::Errorf("socket path %s is longer than a Unix socket address allows", tmpl.c_str())};
  }
  return {tmpl, nullptr};
}

ovrt::Error SetSocketGroup(const std::string& path, const std::string& group) {
  gid_t gid;
  char* end = nullptr;
  errno = 0;
  unsigned long numeric = std::strtoul(group.c_str(), &end, 10);
  if (!group.empty() && errno == 0 && end && *end == '\0') {
    gid = static_cast<gid_t>(numeric);
  } else {
    struct group gr{};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
      return ovrt::Errorf("failed to find gid from %s", group.c_str());
    }
    gid = found->gr_gid;
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return ovrt::Errorf("failed to change group ownership of %s to %s: %s", path.c_str(), group.c_str(),
                        std::strerror(errno));
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    return ovrt::Errorf("failed to set permissions of %s: %s", path.c_str(), std::strerror(errno));
  }
  return nullptr;
}

ovrt::Error WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ovrt::Errorf("writing the handshake: %s", std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return nullptr;
}

// gRPC's own diagnostics become log lines of the host's format.
void LogFromGRPC(gpr_log_func_args* args) {
  host::log::Level level = host::log::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = host::log::Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = host::log::Level::Info;
  DefaultLogger().Log(level, args->message ? args->message : "", "module", "grpc", "file",
                      args->file ? args->file : "", "line", args->line);
}

std::atomic<bool> g_serving{false};

}  // namespace

ovrt::Error Serve(const ServeOpts& opts) {
  if (Getenv(kMagicCookieKey) != kMagicCookieValue) {
    std::fprintf(stderr,
                 "This binary is a plugin. These are not meant to be executed directly.\n"
                 "Please execute the program that consumes these plugins, which will\n"
                 "load any plugins automatically\n");
    std::fflush(stderr);
    std::exit(1);
  }
  if (g_serving.exchange(true)) return ovrt::New("the plugin is already being served");
  struct Reset {
    ~Reset() { g_serving.store(false); }
  } resetServing;

  // The gRPC library stays initialised until the process ends: its final shutdown can wait for
  // internal timers for many seconds, and the host gives the plugin 2 seconds to exit.
  static const bool grpcKept = (grpc_init(), true);
  (void)grpcKept;

  // A host that goes away must not kill the plugin with SIGPIPE before it has cleaned up.
  ::signal(SIGPIPE, SIG_IGN);
  gpr_set_log_function(LogFromGRPC);

  // Not a structured binding: the lambdas below capture the path (clang before 16 cannot).
  std::string path;
  {
    auto [socketPath, pathErr] = SocketPath();
    if (pathErr) return pathErr;
    path = std::move(socketPath);
  }

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string certField;
  if (std::string clientCert = Getenv("PLUGIN_CLIENT_CERT"); !clientCert.empty()) {
    auto [hostCert, parseErr] = tls::ParseCertificatePEM(clientCert);
    if (parseErr) return ovrt::Wrapf(parseErr, "failed to parse the host's client certificate: %s",
                                     parseErr->Message().c_str());
    auto [own, genErr] = tls::GenerateSelfSigned();
    if (genErr) return genErr;
    grpc::SslServerCredentialsOptions sslOpts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    sslOpts.pem_root_certs = hostCert;
    sslOpts.pem_key_cert_pairs.push_back({own.KeyPEM, own.CertPEM});
    creds = grpc::SslServerCredentials(sslOpts);
    certField = tls::Base64RawEncode(own.CertDER);
  }

  StopEvent stop;
  SignalWatcher signals(&stop);
  if (ovrt::Error err = signals.Start()) return err;
  CallScope calls;
  DataService data(opts.QueryDataHandler, &calls);
  DiagnosticsService diagnostics(opts.CheckHealthHandler, &calls);
  HealthService health;
  ControllerService controller(&stop);
  StdioService stdio(&stop);

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, creds);
  builder.SetMaxReceiveMessageSize(opts.GRPCSettings.MaxReceiveMsgSize);
  builder.SetMaxSendMessageSize(opts.GRPCSettings.MaxSendMsgSize);
  if (opts.QueryDataHandler) builder.RegisterService(&data);
  builder.RegisterService(&diagnostics);
  builder.RegisterService(&health);
  builder.RegisterService(&controller);
  builder.RegisterService(&stdio);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    ::unlink(path.c_str());
    return ovrt::Errorf("failed to listen on unix socket %s", path.c_str());
  }
  auto stopServer = [&] {
    // Calls in progress may finish within the grace period; then the contexts of those still
    // running are cancelled, which ends their cloud calls, and the server stops at once, closing
    // every connection (an idle connection the host has not closed yet must not hold the plugin
    // up). The server waits for the cancelled calls to answer.
    calls.inflight->WaitIdle(opts.ShutdownGracePeriod);
    calls.cancelAll();
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    calls.inflight->WaitIdle(std::chrono::seconds(1));
    ::unlink(path.c_str());
  };

  if (std::string group = Getenv("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
    if (ovrt::Error err = SetSocketGroup(path, group)) {
      stopServer();
      return err;
    }
  }

  // Multiplexing of brokered connections is not offered (the plugin brokers nothing); a host
  // that insists on it refuses the handshake.
  if (!Getenv("PLUGIN_MULTIPLEX_GRPC").empty()) {
    DefaultLogger().Warn("the host asked for gRPC broker multiplexing, which this plugin does not support");
  }
  std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kProtocolVersion) +
                     "|unix|" + path + "|grpc|" + certField + "\n";
  if (ovrt::Error err = WriteAll(1, line)) {
    signals.Stop();
    stopServer();
    return err;
  }

  std::string reason = stop.Wait();
  DefaultLogger().Debug("plugin stopping", "reason", reason);
  signals.Stop();
  stopServer();
  return nullptr;
}

}  // namespace host::backend
