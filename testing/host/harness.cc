/*
 * Starts a plugin executable as a child process, reads its handshake line from stdout, connects to
 * it over gRPC (with mutual TLS when asked) and wraps its calls and shutdown. Start runs Launch
 * and then Connect. Launch spawns the child with piped stdout and stderr and starts three threads:
 * a stdout reader that takes the first line as the handshake, a stderr reader that collects lines,
 * and a reaper that waits for the exit. These threads and the public waits share mu_ and cv_, and
 * each change a wait depends on is followed by notify_all. RunToExit instead runs a plugin to its
 * end without connecting and returns its output and exit status.
 */
#include "testing/host/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <grpc/grpc.h>

#include "host/backend/tls.h"
#include "testing/child_wait.h"

// Read by PluginEnvironment, which copies this process's own environment into the child's.
extern char** environ;

namespace testing_host {
namespace {

// The first handshake field must equal kCoreVersion; the second must equal kAppVersion, which is
// also offered to the plugin in PLUGIN_PROTOCOL_VERSIONS.
constexpr int kCoreVersion = 1;
constexpr int kAppVersion = 2;

// Empty or all-whitespace input gives ""; for example " 1|2 \r\n" gives "1|2".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Empty fields are kept and at least one element is always returned: "" gives {""}, "a||b" gives
// {"a", "", "b"}, and a trailing separator adds a trailing "".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<int> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno only on failure, so it is cleared first to tell overflow (ERANGE) from
  // success.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // Rejects trailing text such as "12x", and values that fit a long but not an int.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

// The environment the host gives a plugin.
std::vector<std::string> PluginEnvironment(const StartOptions& opts, const std::string& clientCertPEM) {
  // Precedence, lowest first: the inherited environment, the fixed host variables, opts.Env, and
  // last opts.Unset, which removes a name even if set above. Entries without '=' are skipped, and
  // a repeated name keeps its last value.
  StringMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["grafana_plugin_type"] = "datasource";
  env["PLUGIN_MIN_PORT"] = "10000";
  env["PLUGIN_MAX_PORT"] = "25000";
  env["PLUGIN_PROTOCOL_VERSIONS"] = std::to_string(kAppVersion);
  // Set only when a client certificate was generated; otherwise any inherited value is left as it
  // is.
  if (!clientCertPEM.empty()) env["PLUGIN_CLIENT_CERT"] = clientCertPEM;
  for (const auto& [k, v] : opts.Env) env[k] = v;
  for (const auto& k : opts.Unset) env.erase(k);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The child's pid and the read ends of its stdout and stderr pipes; the caller owns and must close
// both descriptors.
struct Spawned {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

ovrt::Result<Spawned> Spawn(const std::string& path, const StartOptions& opts, const std::string& clientCertPEM) {
  std::vector<std::string> env = PluginEnvironment(opts, clientCertPEM);
  std::vector<char*> envp;
  // The pointers point into env and args, which stay alive until posix_spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{path};
  args.insert(args.end(), opts.Args.begin(), opts.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the child and out of any other process started meanwhile;
  // the dup2 actions give the child clear copies as fds 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return {{}, ovrt::Errorf("pipe: %s", std::strerror(errno))};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {{}, ovrt::Errorf("pipe: %s", std::strerror(errno))};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends must be closed, or the readers would never see end of file after the
  // child closes its copies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return {{}, ovrt::Errorf("starting %s: %s", path.c_str(), std::strerror(rc))};
  }
  return {Spawned{pid, out[0], err[0]}, nullptr};
}

// A status that is neither an exit nor a signal leaves Exited false and Signal 0, which ExitText
// reports as "not ended".
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.Exited = true;
    s.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.Signal = WTERMSIG(status);
  }
  return s;
}

// A null stub (never connected, or reset by CloseConnection) gives UNAVAILABLE without a call.
// Each call gets its own ClientContext with the deadline now plus `timeout`.
template <class Stub, class Req, class Resp, class Method>
Reply<Resp> Call(Stub* stub, Method method, const Req& req, std::chrono::milliseconds timeout) {
  Reply<Resp> reply;
  if (!stub) {
    reply.Status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected to the plugin");
    return reply;
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  reply.Status = (stub->*method)(&ctx, req, &reply.Response);
  return reply;
}

}  // namespace

std::string ExitText(const ExitStatus& exit) {
  if (exit.Exited) return "exit code " + std::to_string(exit.ExitCode);
  if (exit.Signal != 0) return "killed by signal " + std::to_string(exit.Signal);
  return "not ended";
}

// Expects core|app|network|address[|protocol[|cert]]; for example "1|2|unix|/tmp/p.sock|grpc" has
// five fields and passes with no sixth. The checks run in order: field count, core version,
// protocol version, network, protocol.
ovrt::Result<Handshake> ParseHandshake(const std::string& rawLine) {
  Handshake h;
  h.Line = Trim(rawLine);
  std::vector<std::string> parts = Split(h.Line, '|');
  h.FieldCount = parts.size();
  if (parts.size() < 4) {
    return {{}, ovrt::Errorf("Unrecognized remote plugin message: %s", h.Line.c_str())};
  }
  auto core = ParseInt(parts[0]);
  if (!core || *core != kCoreVersion) {
    return {{}, ovrt::Errorf("incompatible core API version with plugin. Plugin version: %s, Core version: %d",
                             parts[0].c_str(), kCoreVersion)};
  }
  h.CoreVersion = *core;
  auto app = ParseInt(parts[1]);
  if (!app) return {{}, ovrt::Errorf("Error parsing protocol version \"%s\": invalid syntax", parts[1].c_str())};
  if (*app != kAppVersion) {
    return {{}, ovrt::Errorf("incompatible API version with plugin. Plugin version: %d, Client versions: [%d]",
                             *app, kAppVersion)};
  }
  h.AppVersion = *app;
  h.Network = parts[2];
  h.Address = parts[3];
  if (h.Network != "unix" && h.Network != "tcp") {
    return {{}, ovrt::Errorf("unknown address type: %s", h.Address.c_str())};
  }
  // An absent fifth field means "netrpc", which the next check rejects, so a four-field line
  // always fails.
  h.Protocol = parts.size() > 4 ? parts[4] : "netrpc";
  if (h.Protocol != "grpc") {
    return {{}, ovrt::Errorf("unsupported plugin protocol \"%s\". Supported: [grpc]", h.Protocol.c_str())};
  }
  // HasSixthField separates an empty sixth field (a trailing '|') from an absent one.
  if (parts.size() > 5) {
    h.HasSixthField = true;
    h.ServerCertField = parts[5];
  }
  return {std::move(h), nullptr};
}

// The static local runs grpc_init once, and nothing shuts the library down. If Launch or Connect
// fails, the half-started harness is destroyed here, and its destructor kills and reaps the child.
ovrt::Result<std::unique_ptr<HostHarness>> HostHarness::Start(const std::string& path, StartOptions opts) {
  // Keep the gRPC library initialised for the life of the process, so that closing the last
  // connection does not wait for the library's shutdown (which can take seconds).
  static const bool grpcKept = (grpc_init(), true);
  (void)grpcKept;
  std::unique_ptr<HostHarness> h(new HostHarness());
  if (ovrt::Error err = h->Launch(path, opts)) return {nullptr, err};
  if (ovrt::Error err = h->Connect(opts)) return {nullptr, err};
  return {std::move(h), nullptr};
}

ovrt::Error HostHarness::Launch(const std::string& path, const StartOptions& opts) {
  // The generated certificate reaches the plugin through PLUGIN_CLIENT_CERT; the key is kept for
  // Connect.
  if (opts.AutoMTLS) {
    auto [ck, err] = host::backend::tls::GenerateSelfSigned();
    if (err) return err;
    clientCertPEM_ = ck.CertPEM;
    clientKeyPEM_ = ck.KeyPEM;
  }
  auto [sp, err] = Spawn(path, opts, clientCertPEM_);
  if (err) return err;
  pid_ = sp.pid;
  // The threads capture this, so the destructor must join them before the harness goes away.
  stdoutThread_ = std::thread([this, fd = sp.outFd] { ReadStdout(fd); });
  stderrThread_ = std::thread([this, fd = sp.errFd, echo = opts.EchoStderr] { ReadStderr(fd, echo); });
  reaperThread_ = std::thread([this] { Reap(); });

  std::string line;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Wakes on a handshake line or on stdout closing, whichever comes first.
    bool ready = cv_.wait_for(lock, opts.StartTimeout,
                              [&] { return handshakeSeen_ || stdoutClosed_; });
    if (!ready) {
      // The lock is released first because Kill takes mu_ itself.
      lock.unlock();
      Kill(SIGKILL);
      return ovrt::New("timeout while waiting for plugin to start");
    }
    // stdout closed with nothing written on it.
    if (!handshakeSeen_) return ovrt::New("plugin exited before we could connect");
    line = handshakeLine_;
  }
  auto [hs, parseErr] = ParseHandshake(line);
  if (parseErr) return parseErr;
  handshake_ = std::move(hs);
  return nullptr;
}

ovrt::Error HostHarness::Connect(const StartOptions& opts) {
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  // Lifts gRPC's default message size limits so that large frames pass both ways.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  if (opts.AutoMTLS) {
    // The host uses the plugin's certificate only when the field is long enough to be one.
    if (handshake_.ServerCertField.size() <= 50) {
      return ovrt::New("the plugin sent no server certificate although the host asked for TLS");
    }
    auto [der, decErr] = host::backend::tls::Base64RawDecode(handshake_.ServerCertField);
    if (decErr) return ovrt::Wrapf(decErr, "failed to decode the plugin's certificate: %s", decErr->Message().c_str());
    auto [pem, pemErr] = host::backend::tls::CertificateDERToPEM(der);
    if (pemErr) return ovrt::Wrapf(pemErr, "failed to parse the plugin's certificate: %s", pemErr->Message().c_str());
    serverCertPEM_ = pem;
    grpc::SslCredentialsOptions ssl;
    // The plugin's own certificate is the only trusted root, and the name override makes the check
    // match "localhost".
    ssl.pem_root_certs = serverCertPEM_;
    ssl.pem_private_key = clientKeyPEM_;
    ssl.pem_cert_chain = clientCertPEM_;
    creds = grpc::SslCredentials(ssl);
    args.SetSslTargetNameOverride("localhost");
  } else {
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "unused");
  }
  // A unix address needs the "unix:" scheme; a tcp address is used as given.
  std::string target = handshake_.Network == "unix" ? "unix:" + handshake_.Address : handshake_.Address;
  channel_ = grpc::CreateCustomChannel(target, creds, args);
  // Waits up to 20 s for the channel to be ready.
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
    return ovrt::Errorf("failed to connect to the plugin at %s", target.c_str());
  }
  data_ = pluginv2::Data::NewStub(channel_);
  diagnostics_ = pluginv2::Diagnostics::NewStub(channel_);
  health_ = grpc::health::v1::Health::NewStub(channel_);
  controller_ = plugin::GRPCController::NewStub(channel_);

  // Like the host: the broker stream (whose failure is ignored) and the stdio stream.
  brokerCtx_ = std::make_unique<grpc::ClientContext>();
  // Each stream thread holds its own reference to the channel and a raw pointer to a context the
  // harness owns, which stays alive until CloseConnection has joined the thread. The read loop
  // ends when the context is cancelled or the stream ends.
  brokerThread_ = std::thread([ch = channel_, ctx = brokerCtx_.get()] {
    auto stub = plugin::GRPCBroker::NewStub(ch);
    auto stream = stub->StartStream(ctx);
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    (void)stream->Finish();
  });
  stdioCtx_ = std::make_unique<grpc::ClientContext>();
  stdioThread_ = std::thread([ch = channel_, ctx = stdioCtx_.get()] {
    auto stub = plugin::GRPCStdio::NewStub(ch);
    google::protobuf::Empty empty;
    auto stream = stub->StreamStdio(ctx, empty);
    plugin::StdioData data;
    while (stream->Read(&data)) {
    }
    (void)stream->Finish();
  });
  return nullptr;
}

// Contexts must be cancelled before the joins, or a join would block on a Read that never returns.
// The reset stubs make later calls through Call return UNAVAILABLE.
void HostHarness::CloseConnection() {
  if (brokerCtx_) brokerCtx_->TryCancel();
  if (stdioCtx_) stdioCtx_->TryCancel();
  if (brokerThread_.joinable()) brokerThread_.join();
  if (stdioThread_.joinable()) stdioThread_.join();
  data_.reset();
  diagnostics_.reset();
  health_.reset();
  controller_.reset();
  channel_.reset();
}

HostHarness::~HostHarness() {
  CloseConnection();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // exit_ is checked under mu_, so a plugin already recorded as reaped is not signalled.
    if (!exit_ && pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // The reaper ends once the plugin has: a plugin that has not 30 s after SIGKILL ends this process
  // with a message, in place of a wait past the test's time limit.
  if (reaperThread_.joinable() && !WaitExit(std::chrono::seconds(30))) {
    std::fprintf(stderr, "host harness: the plugin (pid %d) had not ended 30 s after SIGKILL\n", static_cast<int>(pid_));
    std::fflush(stderr);
    std::abort();
  }
  // The readers end at end of file on their pipes, which comes once the child and any process
  // holding its output have closed them.
  if (reaperThread_.joinable()) reaperThread_.join();
  if (stdoutThread_.joinable()) stdoutThread_.join();
  if (stderrThread_.joinable()) stderrThread_.join();
}

// The first line is the handshake; bytes after its newline, and all later reads, go to
// stdoutRest_. For example a read of "1|2|unix|/s|grpc\nhi" gives the line "1|2|unix|/s|grpc" and
// rest "hi".
void HostHarness::ReadStdout(int fd) {
  char buf[4096];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    if (handshakeSeen_) {
      stdoutRest_.append(buf, static_cast<size_t>(n));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      handshakeLine_ = pending.substr(0, nl);
      stdoutRest_ = pending.substr(nl + 1);
      handshakeSeen_ = true;
      cv_.notify_all();
    }
  }
  ::close(fd);
  // At end of file, without a handshake yet.
  std::lock_guard<std::mutex> lock(mu_);
  if (!handshakeSeen_ && !pending.empty()) {
    // A last line without a newline still counts as a line.
    handshakeLine_ = pending;
    handshakeSeen_ = true;
  }
  // Lets Launch stop waiting even when no handshake was seen.
  stdoutClosed_ = true;
  cv_.notify_all();
}

void HostHarness::ReadStderr(int fd, bool echo) {
  char buf[4096];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Raw bytes are echoed as they arrive, before the line split.
    if (echo) (void)!::write(2, buf, static_cast<size_t>(n));
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      stderrLines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // A last line without a newline is still kept.
  if (!pending.empty()) stderrLines_.push_back(pending);
  stderrClosed_ = true;
  cv_.notify_all();
}

// If waitpid fails other than by EINTR, exit_ becomes an empty ExitStatus ("not ended"), which
// still wakes the waiters.
void HostHarness::Reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(mu_);
  exit_ = r == pid_ ? FromWaitStatus(status) : ExitStatus{};
  cv_.notify_all();
}

Reply<pluginv2::QueryDataResponse> HostHarness::QueryData(const pluginv2::QueryDataRequest& req,
                                                          std::chrono::milliseconds timeout) {
  return Call<pluginv2::Data::Stub, pluginv2::QueryDataRequest, pluginv2::QueryDataResponse>(
      data_.get(), &pluginv2::Data::Stub::QueryData, req, timeout);
}

// The caller's context sets the deadline and can cancel the call while it runs.
Reply<pluginv2::QueryDataResponse> HostHarness::QueryData(const pluginv2::QueryDataRequest& req,
                                                          grpc::ClientContext& ctx) {
  Reply<pluginv2::QueryDataResponse> reply;
  reply.Status = data_->QueryData(&ctx, req, &reply.Response);
  return reply;
}

Reply<pluginv2::CheckHealthResponse> HostHarness::CheckHealth(const pluginv2::CheckHealthRequest& req) {
  return Call<pluginv2::Diagnostics::Stub, pluginv2::CheckHealthRequest, pluginv2::CheckHealthResponse>(
      diagnostics_.get(), &pluginv2::Diagnostics::Stub::CheckHealth, req, std::chrono::seconds(60));
}

// Fills the request's plugin context with MakePluginContext and sends it with the other overload's
// default timeout.
Reply<pluginv2::QueryDataResponse> HostHarness::QueryData(const StringMap& secureSettings,
                                                          const std::vector<pluginv2::DataQuery>& queries) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = MakePluginContext(secureSettings);
  for (const auto& q : queries) *req.add_queries() = q;
  return QueryData(req);
}

Reply<pluginv2::CheckHealthResponse> HostHarness::CheckHealth(const StringMap& secureSettings) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = MakePluginContext(secureSettings);
  return CheckHealth(req);
}

Reply<pluginv2::CollectMetricsResponse> HostHarness::CollectMetrics() {
  pluginv2::CollectMetricsRequest req;
  return Call<pluginv2::Diagnostics::Stub, pluginv2::CollectMetricsRequest, pluginv2::CollectMetricsResponse>(
      diagnostics_.get(), &pluginv2::Diagnostics::Stub::CollectMetrics, req, std::chrono::seconds(60));
}

Reply<grpc::health::v1::HealthCheckResponse> HostHarness::Health(const std::string& service) {
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  return Call<grpc::health::v1::Health::Stub, grpc::health::v1::HealthCheckRequest,
              grpc::health::v1::HealthCheckResponse>(health_.get(), &grpc::health::v1::Health::Stub::Check, req,
                                                     std::chrono::seconds(60));
}

// Asks the plugin to shut down, closes the connection, then waits `wait` for the exit. Graceful
// means it ended within that wait, even if the Shutdown call itself failed. Otherwise it is killed
// and waited for 30 s more, and Exit stays empty if it still has not ended.
ShutdownResult HostHarness::Shutdown(std::chrono::milliseconds wait) {
  ShutdownResult result;
  if (controller_) {
    plugin::Empty req, resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    result.ShutdownStatus = controller_->Shutdown(&ctx, req, &resp);
  } else {
    result.ShutdownStatus = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected to the plugin");
  }
  CloseConnection();
  std::optional<ExitStatus> exit = WaitExit(wait);
  if (exit) {
    result.Graceful = true;
    result.Exit = *exit;
    return result;
  }
  Kill(SIGKILL);
  exit = WaitExit(std::chrono::seconds(30));
  if (exit) result.Exit = *exit;
  return result;
}

// Does nothing once the reaper has recorded the exit.
void HostHarness::Kill(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!exit_ && pid_ > 0) ::kill(pid_, sig);
}

// Returns at once if the exit is already recorded.
std::optional<ExitStatus> HostHarness::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return exit_.has_value(); })) return std::nullopt;
  return exit_;
}

std::vector<std::string> HostHarness::StderrLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderrLines_;
}

bool HostHarness::WaitStderrClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stderrClosed_; });
}

std::string HostHarness::StdoutAfterHandshake() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdoutRest_;
}

pluginv2::DataQuery MakeQuery(const std::string& refId, const std::string& json, int64_t fromMS, int64_t toMS,
                              int64_t intervalMS, int64_t maxDataPoints, const std::string& queryType) {
  pluginv2::DataQuery q;
  q.set_refid(refId);
  q.set_json(json);
  q.mutable_timerange()->set_fromepochms(fromMS);
  q.mutable_timerange()->set_toepochms(toMS);
  q.set_intervalms(intervalMS);
  q.set_maxdatapoints(maxDataPoints);
  q.set_querytype(queryType);
  return q;
}

// Fixed ids and names; each secure setting goes into the decrypted secure JSON data.
pluginv2::PluginContext MakePluginContext(const StringMap& secureSettings) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("test-datasource");
  pc.set_useragent("Grafana/10.4.0 (linux; amd64)");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("test-uid");
  ds->set_name("test");
  ds->set_jsondata("{}");
  for (const auto& [k, v] : secureSettings) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  return pc;
}

// Needs no harness threads: one poll loop reads both pipes until both close. Once `timeout` has
// passed, the child is killed and reading goes on in 1 s polls for up to 10 s more; for a 5 s
// timeout, the kill comes at 5 s and reading stops by 15 s.
ovrt::Result<RunResult> RunToExit(const std::string& path, const StartOptions& opts,
                                  std::chrono::milliseconds timeout) {
  auto [sp, err] = Spawn(path, opts, "");
  if (err) return {{}, err};
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{sp.outFd, POLLIN, 0}, {sp.errFd, POLLIN, 0}};
  int open = 2;
  bool killed = false;
  // Output still open 10 s after the kill (a process the plugin started holding it) ends the
  // reading.
  const auto readUntil = deadline + std::chrono::seconds(10);
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!killed) ::kill(sp.pid, SIGKILL);
      killed = true;
      if (std::chrono::steady_clock::now() >= readUntil) {
        for (pollfd& f : fds) {
          if (f.fd >= 0) ::close(f.fd);
        }
        break;
      }
      // After the kill, polls in 1 s slices so readUntil is checked again.
      left = std::chrono::milliseconds(1000);
    }
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so that a closed pipe is read once, gives 0 and is marked
      // closed; poll ignores the negative fds of closed pipes.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.Stdout : result.Stderr).append(buf, static_cast<size_t>(n));
    }
  }
  // Its output has ended; the process ends with it, or is killed and reaped within a bound.
  std::optional<int> status = testing_child::WaitChild(sp.pid, std::chrono::seconds(10));
  if (!status) {
    int killedStatus = 0;
    if (std::string err = testing_child::EndChild(sp.pid, std::chrono::seconds(10), &killedStatus); !err.empty()) {
      return {{}, ovrt::Errorf("the plugin closed its output but was not reaped: %s", err.c_str())};
    }
    status = killedStatus;
  }
  result.Exit = FromWaitStatus(*status);
  return {std::move(result), nullptr};
}

}  // namespace testing_host
