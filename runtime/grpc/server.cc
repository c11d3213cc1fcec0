/*
 * Builds a grpc::Service at run time whose methods take and return raw ByteBuffers and hand them
 * to ovrt handlers. Each registered lambda turns gRPC's per-call objects into an ovrt Context
 * carrying the call's incoming metadata and deadline. Unary calls give the handler a decoder over
 * the request buffer and encode its reply into the response buffer. Streaming calls wrap the call
 * in a ServerStream whose Impl lives on the lambda's stack, so the handler pulls the single
 * request with RecvMsg and pushes replies with SendMsg. A handler's error becomes the call's
 * status through ToGrpcStatus.
 */
#include "runtime/grpc/server.h"

#include <chrono>

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

namespace ovrt {

namespace {

// The context a handler sees: the call's incoming metadata and deadline.
Context ServerCallContext(const grpc::ServerContext& sctx) {
  Metadata md;
  // Keys and values are copied into owned strings; a key sent more than once stays as separate
  // multimap entries.
  for (const auto& [k, v] : sctx.client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  ovrt::Context ctx;
  auto deadline = sctx.deadline();
  // max() stands for "no deadline", so Deadline() stays empty unless the client set one.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // The cancel function is dropped: the parent is the background context, so Err() can only turn
    // non-null when the deadline passes.
    ctx = WithDeadline(ctx, deadline).first;
  }
  // Metadata goes on last, on top of the deadline child, so the handler's context carries both.
  return NewIncomingContext(ctx, std::move(md));
}

// The error of a send that the call did not take.
Error SendError(grpc::ServerContext& sctx) {
  // A write the client cancelled reports ContextCanceled() as its cause, so Is(err,
  // ContextCanceled()) holds; any other failed write is UNAVAILABLE.
  if (sctx.IsCancelled()) {
    return std::make_shared<const StatusError>(grpc::StatusCode::CANCELLED, "context canceled",
                                               ContextCanceled());
  }
  return StatusErrorf(grpc::StatusCode::UNAVAILABLE, "transport is closing");
}

Error DecodeRequest(const grpc::ByteBuffer& buf, Message& m) {
  // For decode text "x" the call's error reads "rpc error: code = Internal desc = grpc: error
  // unmarshalling request: x".
  if (Error err = UnmarshalBuffer(buf, m)) {
    return StatusErrorf(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: %s",
                        err->Message().c_str());
  }
  return nullptr;
}

}  // namespace

// Built on the stack of one call's handler lambda; ServerStream holds a raw pointer to it, so
// neither may be kept after the handler returns.
struct ServerStream::Impl {
  grpc::ServerContext* sctx = nullptr;
  grpc::ServerWriter<grpc::ByteBuffer>* writer = nullptr;
  const grpc::ByteBuffer* request = nullptr;
  ovrt::Context ctx;
  bool request_taken = false;
  bool header_sent = false;
};

const Context& ServerStream::Context() const { return impl_->ctx; }

Error ServerStream::RecvMsg(Message& m) {
  // A server-streaming call carries exactly one request, so a second RecvMsg gives EndOfStream()
  // without decoding again.
  if (impl_->request_taken) return EndOfStream();
  impl_->request_taken = true;
  return DecodeRequest(*impl_->request, m);
}

Error ServerStream::SendMsg(const Message& m) {
  grpc::ByteBuffer buf;
  if (grpc::Status st = EncodeMessage(m, &buf); !st.ok()) return FromGrpcStatus(st);
  // Set before Write because the first write sends the header with it; even a failed write makes
  // later SetHeader calls fail.
  impl_->header_sent = true;
  if (!impl_->writer->Write(buf)) return SendError(*impl_->sctx);
  return nullptr;
}

Error ServerStream::SetHeader(const Metadata& md) {
  if (impl_->header_sent) {
    return StatusErrorf(grpc::StatusCode::INTERNAL, "transport: the stream is done or SetHeader was called after the header was sent");
  }
  for (const auto& [k, v] : md) impl_->sctx->AddInitialMetadata(k, v);
  return nullptr;
}

Error ServerStream::SendHeader(const Metadata& md) {
  if (Error err = SetHeader(md)) return err;
  impl_->header_sent = true;
  // Flushes the metadata added by SetHeader now instead of waiting for the first message.
  impl_->writer->SendInitialMetadata();
  return nullptr;
}

void ServerStream::SetTrailer(const Metadata& md) {
  for (const auto& [k, v] : md) impl_->sctx->AddTrailingMetadata(k, v);
}

grpc::ServerContext& ServerStream::GrpcContext() { return *impl_->sctx; }

void GrpcService::AddServerStreamingMethod(std::string path, RawStreamHandler handler) {
  // A deque never moves its existing strings on push_back, so the c_str() pointer given to gRPC
  // stays valid as more methods are added.
  paths_.push_back(std::move(path));
  using Handler =
      grpc::internal::ServerStreamingHandler<GrpcService, grpc::ByteBuffer, grpc::ByteBuffer>;
  AddMethod(new grpc::internal::RpcServiceMethod(
      paths_.back().c_str(), grpc::internal::RpcMethod::SERVER_STREAMING,
      new Handler(
          [h = std::move(handler)](GrpcService*, grpc::ServerContext* sctx,
                                   const grpc::ByteBuffer* req,
                                   grpc::ServerWriter<grpc::ByteBuffer>* writer) {
            ServerStream::Impl impl;
            impl.sctx = sctx;
            impl.writer = writer;
            impl.request = req;
            impl.ctx = ServerCallContext(*sctx);
            ServerStream stream(&impl);
            return ToGrpcStatus(h(stream));
          },
          this)));
}

void GrpcService::AddUnaryMethod(std::string path, RawUnaryHandler handler) {
  paths_.push_back(std::move(path));
  using Handler = grpc::internal::RpcMethodHandler<GrpcService, grpc::ByteBuffer, grpc::ByteBuffer>;
  AddMethod(new grpc::internal::RpcServiceMethod(
      paths_.back().c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
      new Handler(
          [h = std::move(handler)](GrpcService*, grpc::ServerContext* sctx,
                                   const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
            // Captures the request pointer, which is only valid while this call runs.
            UnaryDecoder dec = [req](Message& m) { return DecodeRequest(*req, m); };
            auto [reply, err] = h(ServerCallContext(*sctx), dec);
            if (err) return ToGrpcStatus(err);
            // A null reply with no error is sent as a zero-length message rather than passed to
            // EncodeMessage.
            if (!reply) {  // an empty reply
              grpc::Slice empty;
              grpc::ByteBuffer bb(&empty, 1);
              resp->Swap(&bb);
              return grpc::Status::OK;
            }
            return EncodeMessage(*reply, resp);
          },
          this)));
}

std::unique_ptr<GrpcService> NewGrpcService(const ServiceDesc& desc, void* impl) {
  auto svc = std::make_unique<GrpcService>();
  // For service "ov.api.tamrikpb.TamrikService" and method "ExecuteScript" the path is
  // "/ov.api.tamrikpb.TamrikService/ExecuteScript".
  std::string prefix = "/";
  prefix.append(desc.ServiceName).append("/");
  for (const MethodDesc& m : desc.Methods) {
    // Entries without a handler are not registered, so calls to them are not served.
    if (m.Handler == nullptr) continue;
    svc->AddUnaryMethod(prefix + std::string(m.MethodName),
                        [h = m.Handler, impl](const Context& ctx, const UnaryDecoder& dec) {
                          return h(impl, ctx, dec);
                        });
  }
  for (const StreamDesc& s : desc.Streams) {
    // Client-streaming entries are left out; every other stream with a handler is served as
    // server-streaming.
    if (s.Handler == nullptr || s.ClientStreams) continue;
    svc->AddServerStreamingMethod(prefix + std::string(s.StreamName),
                                  [h = s.Handler, impl](ServerStream& stream) { return h(impl, stream); });
  }
  return svc;
}

}  // namespace ovrt
