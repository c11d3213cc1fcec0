#include "runtime/grpc/client.h"

#include <chrono>
#include <string>
#include <vector>

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

namespace ovrt {

namespace {

Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  Metadata md;
  for (const auto& [k, v] : in) md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

// A ClientContext carrying the context's metadata and deadline, then the call options.
std::shared_ptr<grpc::ClientContext> NewClientContext(const Context& ctx,
                                                      std::span<const CallOption> opts) {
  auto g = std::make_shared<grpc::ClientContext>();
  for (const auto& [k, v] : ctx.OutgoingMetadata()) g->AddMetadata(k, v);
  if (auto d = ctx.Deadline()) g->set_deadline(*d);
  for (const CallOption& opt : opts) {
    if (opt) opt(*g);
  }
  return g;
}

// The error of a context that is done, as a call reports it.
Error ContextStatusError(const Error& ctx_err) {
  if (Is(ctx_err, ContextDeadlineExceeded())) {
    return std::make_shared<const StatusError>(grpc::StatusCode::DEADLINE_EXCEEDED,
                                               ctx_err->Message(), ctx_err);
  }
  return std::make_shared<const StatusError>(grpc::StatusCode::CANCELLED, ctx_err->Message(),
                                             ctx_err);
}

// The error of a call's final status. A call that ended because its context is done reports the
// context's error, as the caller caused it.
Error CallError(const grpc::Status& st, const Context& ctx) {
  if (st.ok()) return nullptr;
  if (st.error_code() == grpc::StatusCode::CANCELLED ||
      st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (Error ctx_err = ctx.Err()) return ContextStatusError(ctx_err);
    // grpc's own deadline may fire a moment before the system clock reaches it.
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline() &&
        st.error_message() == "Deadline Exceeded") {
      return ContextStatusError(ContextDeadlineExceeded());
    }
  }
  return FromGrpcStatus(st);
}

}  // namespace

struct ClientStream::Impl {
  ClientConn cc;
  std::string method;
  ovrt::Context call_ctx;
  ovrt::Context stream_ctx;
  CancelFunc stream_cancel;
  std::shared_ptr<grpc::ClientContext> gctx;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader;
  bool sent = false;
  bool header_done = false;
  bool ended = false;
  Error final_err;
  Metadata trailer;

  void End(Error err) {
    ended = true;
    header_done = true;  // Finish has received the header metadata, if any
    final_err = std::move(err);
    trailer = ToMetadata(gctx->GetServerTrailingMetadata());
    stream_cancel();
  }
};

ClientStream::ClientStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClientStream::~ClientStream() {
  if (!impl_) return;
  if (impl_->reader && !impl_->ended) {
    impl_->gctx->TryCancel();
    impl_->reader->Finish();
  }
  impl_->reader.reset();
  impl_->stream_cancel();
}

Result<std::unique_ptr<ClientStream>> NewClientStream(const ClientConn& cc, const Context& ctx,
                                                      const StreamDesc* desc,
                                                      std::string_view method,
                                                      std::span<const CallOption> opts) {
  if (desc != nullptr && desc->ClientStreams) {
    return {nullptr, StatusErrorf(grpc::StatusCode::UNIMPLEMENTED,
                                  "grpc: client-streaming calls are not supported (%.*s)",
                                  static_cast<int>(method.size()), method.data())};
  }
  if (!cc) {
    return {nullptr, StatusErrorf(grpc::StatusCode::UNAVAILABLE, "grpc: no client connection")};
  }
  if (Error err = ctx.Err()) return {nullptr, ContextStatusError(err)};

  auto impl = std::make_unique<ClientStream::Impl>();
  impl->cc = cc;
  impl->method = std::string(method);
  impl->call_ctx = ctx;
  impl->gctx = NewClientContext(ctx, opts);
  auto [sctx, scancel] = WithCancel(ctx);
  impl->stream_ctx = sctx;
  impl->stream_cancel = scancel;
  // Cancelling the call's context cancels the stream's context, which cancels the call. The
  // callback shares the ClientContext, so it stays valid whatever thread runs it.
  impl->stream_ctx.OnCancel([g = impl->gctx] { g->TryCancel(); });
  return {std::unique_ptr<ClientStream>(new ClientStream(std::move(impl))), nullptr};
}

Error ClientStream::SendMsg(const Message& m) {
  Impl& s = *impl_;
  if (s.sent) {
    return StatusErrorf(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
  }
  grpc::ByteBuffer request;
  if (grpc::Status st = EncodeMessage(m, &request); !st.ok()) return FromGrpcStatus(st);
  s.sent = true;
  // Starts the call: sends the header metadata, the request and the end of the requests.
  s.reader.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
      s.cc.get(),
      grpc::internal::RpcMethod(s.method.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING),
      s.gctx.get(), request));
  return nullptr;
}

Error ClientStream::CloseSend() {
  if (!impl_->sent) {
    return StatusErrorf(grpc::StatusCode::INTERNAL, "CloseSend called before SendMsg");
  }
  return nullptr;  // the synchronous reader closed the sending side with the request
}

Error ClientStream::RecvMsg(Message& m) {
  Impl& s = *impl_;
  if (s.ended) return s.final_err;
  if (!s.sent) {
    return StatusErrorf(grpc::StatusCode::INTERNAL, "RecvMsg called before SendMsg");
  }
  grpc::ByteBuffer buf;
  if (s.reader->Read(&buf)) {
    s.header_done = true;
    grpc::Status st = DecodeMessage(buf, &m);
    if (st.ok()) return nullptr;
    // The call cannot go on: end it and report the decoding failure, not the cancellation.
    s.gctx->TryCancel();
    s.reader->Finish();
    s.End(FromGrpcStatus(st));
    return s.final_err;
  }
  grpc::Status st = s.reader->Finish();
  s.End(st.ok() ? EndOfStream() : CallError(st, s.call_ctx));
  return s.final_err;
}

Result<Metadata> ClientStream::Header() {
  Impl& s = *impl_;
  if (!s.sent) {
    return {Metadata(), StatusErrorf(grpc::StatusCode::INTERNAL, "Header called before SendMsg")};
  }
  if (!s.header_done) {
    s.reader->WaitForInitialMetadata();
    s.header_done = true;
  }
  return {ToMetadata(s.gctx->GetServerInitialMetadata()), nullptr};
}

Metadata ClientStream::Trailer() const { return impl_->trailer; }

const Context& ClientStream::Context() const { return impl_->stream_ctx; }

Error WaitForConnection(const ClientConn& cc, const Context& ctx, std::string_view target) {
  if (!cc) return StatusErrorf(grpc::StatusCode::UNAVAILABLE, "grpc: no client connection");
  // A fresh channel goes IDLE -> CONNECTING -> READY, or -> TRANSIENT_FAILURE once every address
  // of the target has failed; it then waits out a back-off before it tries again, so the first
  // TRANSIENT_FAILURE after asking it to connect is the failure of that attempt.
  grpc_connectivity_state state = cc->GetState(/*try_to_connect=*/true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return nullptr;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return StatusErrorf(grpc::StatusCode::UNAVAILABLE,
                            "connection error: cannot connect to %.*s (refused, unreachable, or the "
                            "TLS handshake failed)",
                            static_cast<int>(target.size()), target.data());
      case GRPC_CHANNEL_SHUTDOWN:
        return StatusErrorf(grpc::StatusCode::UNAVAILABLE, "connection error: the connection to %.*s is closed",
                            static_cast<int>(target.size()), target.data());
      default:
        break;
    }
    if (Error err = ctx.Err()) return ContextStatusError(err);
    // grpc cannot be woken by the context: wait in short slices and look at it between them.
    auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    cc->WaitForStateChange(state, until);
    state = cc->GetState(/*try_to_connect=*/true);
  }
}

Error Invoke(const ClientConn& cc, const Context& ctx, std::string_view method, const Message& req,
             Message& reply, std::span<const CallOption> opts) {
  if (!cc) return StatusErrorf(grpc::StatusCode::UNAVAILABLE, "grpc: no client connection");
  if (Error err = ctx.Err()) return ContextStatusError(err);
  grpc::ByteBuffer request;
  if (grpc::Status st = EncodeMessage(req, &request); !st.ok()) return FromGrpcStatus(st);

  std::shared_ptr<grpc::ClientContext> g = NewClientContext(ctx, opts);
  uint64_t reg = ctx.OnCancel([g] { g->TryCancel(); });
  const std::string path(method);
  grpc::ByteBuffer response;
  grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      cc.get(), grpc::internal::RpcMethod(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
      g.get(), request, &response);
  ctx.RemoveOnCancel(reg);
  if (!st.ok()) return CallError(st, ctx);
  if (grpc::Status dst = DecodeMessage(response, &reply); !dst.ok()) return FromGrpcStatus(dst);
  return nullptr;
}

}  // namespace ovrt
