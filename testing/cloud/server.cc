/*
 * Serves a Scenario over gRPC with TLS. One service answers the cluster directory and can change
 * the scenario's clusters; the other plays a script entry's steps as a stream of ExecuteScript
 * responses. Both services and StandInCloud share one State, whose mutex guards the scenario, the
 * call log and the hang counters, and whose condition variable wakes tests waiting for hangs.
 * Every handler records its call before checking the API key, so refused calls also appear in
 * Calls(). Start must run before the address is known, and Shutdown tells hanging calls to stop
 * before stopping the server.
 */
#include "testing/cloud/server.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "src/api/proto/cloudpb/cloudapi.grpc.pb.h"
#include "src/api/proto/tamrikpb/tamrikapi.grpc.pb.h"

namespace standin {

// Held by shared_ptr in StandInCloud and both services. mu guards every field, and cv is notified
// whenever hangs or cancelledHangs change.
struct StandInCloud::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Scenario scenario;
  std::vector<CallRecord> calls;
  // These counts only grow: hangs counts calls that reached a hang step, and cancelledHangs those
  // of them whose client cancelled.
  int hangs = 0;
  int cancelledHangs = 0;
  // Set by Shutdown; hanging calls poll it and leave.
  bool stopping = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Keeps only keys beginning with "orvane-" (rfind at 0 is a prefix test) and "authorization". Both
// sides are copied out of the call's string_refs so the record owns them.
std::multimap<std::string, std::string> callMetadata(const grpc::ServerContext* ctx) {
  std::multimap<std::string, std::string> md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    if (key.rfind("orvane-", 0) == 0 || key == "authorization") md.emplace(key, std::string(v.data(), v.size()));
  }
  return md;
}

// The record of a call to `method`: its metadata and connection; the request is the caller's to add.
CallRecord callRecord(const char* method, const grpc::ServerContext& ctx) {
  CallRecord rec;
  rec.method = method;
  rec.metadata = callMetadata(&ctx);
  rec.peer = ctx.peer();
  const grpc::string_ref authority = ctx.ExperimentalGetAuthority();
  rec.authority.assign(authority.data(), authority.size());
  rec.deadline = ctx.deadline();
  return rec;
}

// The API key check of the cloud: when the scenario names a key, the call must carry exactly it.
grpc::Status checkKey(const Scenario& s, const std::multimap<std::string, std::string>& md) {
  // An empty apiKey turns the check off. Otherwise the metadata must hold exactly one
  // orvane-api-key entry equal to it; none, a wrong one, or two entries even if both are right
  // give UNAUTHENTICATED.
  if (s.apiKey.empty()) return grpc::Status::OK;
  auto [b, e] = md.equal_range("orvane-api-key");
  if (b == e || std::next(b) != e || b->second != s.apiKey) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid API key");
  }
  return grpc::Status::OK;
}

class ClusterInfoService final : public stockcloud::TamrikClusterInfo::Service {
 public:
  explicit ClusterInfoService(std::shared_ptr<StandInCloud::State> st) : st_(std::move(st)) {}

  grpc::Status GetClusterInfo(grpc::ServerContext* ctx, const stockcloud::GetClusterInfoRequest* req,
                              stockcloud::GetClusterInfoResponse* resp) override {
    // The record is built before the lock is taken. The lock then covers logging and the whole
    // answer, so concurrent calls see the clusters one at a time.
    CallRecord rec = callRecord("GetClusterInfo", *ctx);
    rec.clusterRequest = *req;
    std::lock_guard lock(st_->mu);
    st_->calls.push_back(rec);
    if (auto s = checkKey(st_->scenario, rec.metadata); !s.ok()) return s;
    // A scenario-wide error wins over the clusters, but only after the key check.
    if (st_->scenario.clustersError) {
      return grpc::Status(st_->scenario.clustersError->first, st_->scenario.clustersError->second);
    }
    // Without an id, every cluster is returned in scenario order. With one, only clusters matching
    // in both halves are returned, so an unknown id gives an empty list rather than NOT_FOUND.
    for (const auto& c : st_->scenario.clusters) {
      if (req->has_id() && (c.id().high_bits() != req->id().high_bits() || c.id().low_bits() != req->id().low_bits())) {
        continue;
      }
      *resp->add_clusters() = c;
    }
    return grpc::Status::OK;
  }

  // The four other methods, each answered from (and acting on) the scenario's clusters.

  grpc::Status CreateCluster(grpc::ServerContext* ctx, const stockcloud::CreateClusterRequest* req,
                             stockcloud::CreateClusterResponse* resp) override {
    std::lock_guard lock(st_->mu);
    if (auto s = record("CreateCluster", ctx, *req); !s.ok()) return s;
    // A new cluster, disconnected until it reports: high half 0, low half the next position.
    auto& clusters = st_->scenario.clusters;
    stockcloud::ClusterInfo c;
    // With two clusters present, the new id is (0, 3); name and version stay empty.
    c.mutable_id()->set_low_bits(clusters.size() + 1);
    c.set_status(stockcloud::CS_DISCONNECTED);
    clusters.push_back(c);
    *resp->mutable_cluster_id() = c.id();
    return grpc::Status::OK;
  }

  grpc::Status UpdateOrInstallCluster(grpc::ServerContext* ctx, const stockcloud::UpdateOrInstallClusterRequest* req,
                                      stockcloud::UpdateOrInstallClusterResponse* resp) override {
    std::lock_guard lock(st_->mu);
    if (auto s = record("UpdateOrInstallCluster", ctx, *req); !s.ok()) return s;
    // The pointer points into the clusters vector and is used only under this lock.
    stockcloud::ClusterInfo* c = find(req->cluster_id());
    if (c == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such cluster");
    c->set_tamrik_version(req->version());
    // The status stays CS_UPDATING, since nothing here moves it on.
    c->set_status(stockcloud::CS_UPDATING);
    resp->set_update_started(true);
    return grpc::Status::OK;
  }

  grpc::Status GetClusterConnectionInfo(grpc::ServerContext* ctx,
                                        const stockcloud::GetClusterConnectionInfoRequest* req,
                                        stockcloud::GetClusterConnectionInfoResponse* resp) override {
    std::lock_guard lock(st_->mu);
    if (auto s = record("GetClusterConnectionInfo", ctx, *req); !s.ok()) return s;
    stockcloud::ClusterInfo* c = find(req->id());
    if (c == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such cluster");
    // Fixed answers: the loopback address, and a token made from the name, e.g. "token-alpha".
    resp->set_ipaddress("127.0.0.1");
    resp->set_token("token-" + c->cluster_name());
    return grpc::Status::OK;
  }

  grpc::Status UpdateClusterTamrikConfig(grpc::ServerContext* ctx,
                                         const stockcloud::UpdateClusterTamrikConfigRequest* req,
                                         stockcloud::UpdateClusterTamrikConfigResponse*) override {
    std::lock_guard lock(st_->mu);
    if (auto s = record("UpdateClusterTamrikConfig", ctx, *req); !s.ok()) return s;
    stockcloud::ClusterInfo* c = find(req->id());
    if (c == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such cluster");
    // Only a field present in the update changes the config; an update without passthrough_enabled
    // leaves it as it was.
    if (req->config_update().has_passthrough_enabled()) {
      c->mutable_config()->set_passthrough_enabled(req->config_update().passthrough_enabled().value());
    }
    return grpc::Status::OK;
  }

 private:
  // Records the call with the request's bytes (st_->mu held) and checks the API key.
  grpc::Status record(const char* method, grpc::ServerContext* ctx, const google::protobuf::Message& req) {
    CallRecord rec = callRecord(method, *ctx);
    // Stored as serialized bytes, because CallRecord has typed fields only for the GetClusterInfo
    // and ExecuteScript requests.
    rec.request = req.SerializeAsString();
    st_->calls.push_back(rec);
    return checkKey(st_->scenario, rec.metadata);
  }
  // The scenario's cluster with this identifier (st_->mu held), or null.
  stockcloud::ClusterInfo* find(const ::ov::uuidpb::UUID& id) {
    // Returns a pointer into the vector, whose elements CreateCluster's push_back may move, so the
    // pointer must not outlive the caller's lock.
    for (auto& c : st_->scenario.clusters) {
      if (c.id().high_bits() == id.high_bits() && c.id().low_bits() == id.low_bits()) return &c;
    }
    return nullptr;
  }

  std::shared_ptr<StandInCloud::State> st_;
};

class TamrikServiceImpl final : public stockpb::TamrikService::Service {
 public:
  explicit TamrikServiceImpl(std::shared_ptr<StandInCloud::State> st) : st_(std::move(st)) {}

  grpc::Status ExecuteScript(grpc::ServerContext* ctx, const stockpb::ExecuteScriptRequest* req,
                             grpc::ServerWriter<stockpb::ExecuteScriptResponse>* writer) override {
    // Recorded with its typed request; logging, the key check and the lookup follow under the
    // lock.
    CallRecord rec = callRecord("ExecuteScript", *ctx);
    rec.scriptRequest = *req;
    // The scenario's script entries never change after the cloud is made (only its clusters
    // do), so the entry is played in place, without the lock and without a copy: a large
    // result must not cost a copy of all its batches before the first one is sent.
    const ScriptRun* found = nullptr;
    {
      std::lock_guard lock(st_->mu);
      st_->calls.push_back(rec);
      if (auto s = checkKey(st_->scenario, rec.metadata); !s.ok()) return s;
      found = st_->scenario.Find(req->query_str());
      // No matching entry ends the call with OK and no messages.
      if (found == nullptr) return grpc::Status::OK;
    }
    const ScriptRun& run = *found;

    // The Tamrik encrypts row batches to the request's key when it names one.
    JWEEncrypter enc;
    bool encrypt = false;
    // The request's options are ignored when the entry turns encryption off, and batches then go
    // out plain. When the entry allows it, the options must name exactly these three algorithms.
    if (req->has_encryption_options() && run.encrypt) {
      const auto& o = req->encryption_options();
      if (o.key_alg() != "RSA-OAEP-256" || o.content_alg() != "A256GCM" || o.compression_alg() != "DEF") {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unsupported encryption options");
      }
      // A key that JWEEncrypter cannot load ends the call with INVALID_ARGUMENT before any message
      // is sent.
      if (auto err = enc.Init(o.jwk_key())) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err->Message());
      encrypt = true;
    }

    // Steps play in order. A Status or Hang step ends the call, so later steps are never sent, and
    // running out of steps ends it with OK.
    for (const Step& step : run.steps) {
      switch (step.kind) {
        case Step::Kind::Status:
          return grpc::Status(step.code, step.message);
        case Step::Kind::Hang:
          return hang(ctx);
        case Step::Kind::Response: {
          // Only row batches are encrypted; metadata, statistics and Tamrik statuses go out as
          // they are. A failed Write means the client has gone.
          if (!encrypt || !step.response.has_data() || !step.response.data().has_batch()) {
            if (!writer->Write(step.response)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
            break;
          }
          // A copy is encrypted so the scenario's step stays plain for later calls. The batch is
          // serialized, encrypted in the entry's form, and replaced in the copy by
          // encrypted_batch.
          stockpb::ExecuteScriptResponse out = step.response;
          auto [jwe, err] = enc.Encrypt(out.data().batch().SerializeAsString(), run.form);
          if (err) return grpc::Status(grpc::StatusCode::INTERNAL, err->Message());
          out.mutable_data()->clear_batch();
          out.mutable_data()->set_encrypted_batch(jwe);
          if (!writer->Write(out)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
          break;
        }
      }
    }
    return grpc::Status::OK;
  }

 private:
  // Announces the hang before waiting, so WaitForHang returns while this call is still stalled.
  grpc::Status hang(grpc::ServerContext* ctx) {
    {
      std::lock_guard lock(st_->mu);
      st_->hangs++;
    }
    st_->cv.notify_all();
    // A hang ends by itself a minute after it began, or a minute after the call's deadline where
    // that is later: a call given much room is still waiting when its deadline cancels it.
    auto limit = Clock::now() + std::chrono::seconds(60);
    const auto deadline = ctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      // The deadline is on the system clock and the limit on the steady clock, so the time left is
      // carried across as a duration. For example, a deadline 10 s away gives a limit 70 s from
      // now; without a deadline (max), the limit stays at 60 s.
      const auto afterDeadline = std::chrono::duration_cast<Clock::duration>(deadline - std::chrono::system_clock::now());
      limit = std::max(limit, Clock::now() + afterDeadline + std::chrono::seconds(60));
    }
    // Polls every 5 ms for cancellation, the limit, or Shutdown's stopping flag. The lock is taken
    // only to read the flag and is never held while sleeping.
    while (!ctx->IsCancelled() && Clock::now() < limit) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->stopping) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only a cancelled context is counted; a hang that ran out its time is not.
    if (ctx->IsCancelled()) {
      std::lock_guard lock(st_->mu);
      st_->cancelledHangs++;
    }
    st_->cv.notify_all();
    // Every way out of a hang gives CANCELLED.
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }

  std::shared_ptr<StandInCloud::State> st_;
};

}  // namespace

StandInCloud::StandInCloud(Scenario scenario) : state_(std::make_shared<State>()) {
  state_->scenario = std::move(scenario);
}

// Shutdown returns at once when no server is running, so destroying a cloud that was already shut
// down or never started does nothing more.
StandInCloud::~StandInCloud() { Shutdown(); }

ovrt::Error StandInCloud::Start(const TestCert& cert, const std::string& host, int port) {
  // The services are made here because the builder registers them by pointer, and they must
  // outlive the server.
  clusterInfo_ = std::make_unique<ClusterInfoService>(state_);
  tamrik_ = std::make_unique<TamrikServiceImpl>(state_);
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({cert.ServerKeyPem, cert.ServerCertPem});
  grpc::ServerBuilder builder;
  // An IPv6 literal is bracketed, e.g. "::1" becomes "[::1]", so host:port parses; host_ keeps the
  // bracketed form for Address.
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // port_ receives the bound port: with port 0, that is the one the system chose, and a 0 after
  // building means binding failed.
  builder.AddListeningPort(hostPart + ":" + std::to_string(port), grpc::SslServerCredentials(opts), &port_);
  builder.RegisterService(clusterInfo_.get());
  builder.RegisterService(tamrik_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return ovrt::Errorf("stand-in cloud: cannot listen on %s:%d", host.c_str(), port);
  }
  host_ = hostPart;
  return nullptr;
}

// Sets stopping first, so hanging calls leave their poll within a few milliseconds instead of
// holding the server until the 2 s grace deadline. It then waits for the server and drops it,
// which makes a second call a no-op.
void StandInCloud::Shutdown() {
  if (!server_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

void StandInCloud::Wait() {
  if (server_) server_->Wait();
}

// Meaningful after a successful Start; before it, host_ is empty and port_ is 0.
std::string StandInCloud::Address() const { return host_ + ":" + std::to_string(port_); }

// A copy taken under the lock, in the order the handlers logged the calls.
std::vector<CallRecord> StandInCloud::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

bool StandInCloud::WaitForHang(double seconds) const {
  std::unique_lock lock(state_->mu);
  // Because hangs never decreases, this is true at once after any earlier hang in the cloud's
  // life.
  return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->hangs > 0; });
}

bool StandInCloud::WaitForHangs(int n, double seconds) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->hangs >= n; });
}

// Counts every cancelled hang since the cloud was made, so n is a total, not a count from now.
bool StandInCloud::WaitForCancelledHangs(int n, double seconds) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return state_->cancelledHangs >= n; });
}

int StandInCloud::CancelledHangs() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelledHangs;
}

// Binds a loopback socket to port 0 so the system picks a port, reads that port back and closes
// the socket, leaving nothing listening there.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace standin
