#include "host/backend/services.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "host/backend/call_workers.h"
#include "host/backend/convert.h"
#include "host/backend/metrics.h"
#include "host/backend/proto/health/health.grpc.pb.h"
#include "host/backend/proto/plugin/grpc_controller.grpc.pb.h"
#include "host/backend/proto/plugin/grpc_stdio.grpc.pb.h"
#include "host/backend/proto/pluginv2/backend.grpc.pb.h"

namespace host::backend::internal {
namespace {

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

// One unary host call answered by a handler on a call worker. The handler's context carries the
// call's deadline and is cancelled the moment grpc reports the call cancelled (the host gave up,
// its deadline passed, the connection or the server went away) or the plugin cancels every call
// at shutdown.
class HandlerCall final : public grpc::ServerUnaryReactor {
 public:
  // `work` (grpc::Status(const ovrt::Context&)) runs on a worker; its status answers the call.
  template <class Work>
  static grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* sctx, CallScope* scope, Work work) {
    auto* call = new HandlerCall(sctx, scope->root);
    std::shared_ptr<InFlight> inflight = scope->inflight;
    inflight->Begin();
    const bool started = scope->workers.Run(
        [call, inflight, ctx = call->ctx_, work = std::move(work)](const CallWorkers::Release& release) mutable {
          grpc::Status st = Guarded([&] { return work(ctx); });
          // A call whose context ended while its handler ran gets no answer of the handler's: the
          // host gave up on it, or the plugin is stopping.
          if (ovrt::Error err = ctx.Err()) {
            st = ovrt::Is(err, ovrt::ContextDeadlineExceeded())
                     ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err->Message())
                     : grpc::Status(grpc::StatusCode::CANCELLED, err->Message());
          }
          // Free for the host's next call before this one is answered.
          release();
          call->Finish(st);  // the reactor may be gone from here on
          inflight->End();
        });
    if (!started) {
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

// QueryData is served in its wire form so that the reply's frames (megabytes of Arrow each) are
// handed to grpc as they are instead of being copied into one serialized message.
class DataService final
    : public pluginv2::Data::WithRawCallbackMethod_QueryData<
          pluginv2::Data::WithCallbackMethod_QueryChunkedData<pluginv2::Data::Service>> {
 public:
  DataService(std::shared_ptr<QueryDataHandler> handler, CallScope* scope)
      : handler_(std::move(handler)), scope_(scope) {}

  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* sctx, const grpc::ByteBuffer* req,
                                      grpc::ByteBuffer* resp) override {
    return HandlerCall::Start(sctx, scope_, [handler = handler_, req, resp](const ovrt::Context& ctx) {
      pluginv2::QueryDataRequest proto;
      grpc::ByteBuffer wire(*req);  // shares the request's bytes
      grpc::Status parsed = grpc::GenericDeserialize<grpc::ProtoBufferReader, pluginv2::QueryDataRequest>(&wire, &proto);
      if (!parsed.ok()) return parsed;
      QueryDataRequest request = convert::FromProto(proto);
      auto [result, err] = handler->QueryData(ctx, request);
      if (err) return CallFailed(err);
      *resp = convert::ToWire(std::move(result));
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

}  // namespace

struct HostServices::Services {
  Services(const ServeOpts& opts, CallScope* calls, StopEvent* stop)
      : offerData(opts.QueryDataHandler != nullptr),
        data(opts.QueryDataHandler, calls),
        diagnostics(opts.CheckHealthHandler, calls),
        controller(stop),
        stdio(stop) {}

  bool offerData;
  DataService data;
  DiagnosticsService diagnostics;
  HealthService health;
  ControllerService controller;
  StdioService stdio;
};

HostServices::HostServices(const ServeOpts& opts, CallScope* calls, StopEvent* stop)
    : services_(std::make_unique<Services>(opts, calls, stop)) {}

HostServices::~HostServices() = default;

void HostServices::Register(grpc::ServerBuilder& builder) {
  if (services_->offerData) builder.RegisterService(&services_->data);
  builder.RegisterService(&services_->diagnostics);
  builder.RegisterService(&services_->health);
  builder.RegisterService(&services_->controller);
  builder.RegisterService(&services_->stdio);
}

}  // namespace host::backend::internal
