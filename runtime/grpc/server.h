// Server side of gRPC calls for generated service descriptions and for tests: a grpc::Service
// whose methods decode our records and hand them to handlers. See runtime/grpc/grpc.h.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>

#include "runtime/error.h"
#include "runtime/grpc/codec.h"
#include "runtime/grpc/context.h"
#include "runtime/grpc/service.h"
#include "runtime/grpc/status.h"
#include "runtime/message.h"

namespace ovrt {

// The server side of one server-streaming call, given to its handler. Used by the handler's
// thread only.
class ServerStream {
 public:
  // The call's context: its incoming metadata and deadline. (Cancellation of the call by the
  // client shows in GrpcContext().IsCancelled() and in SendMsg failing.)
  const ovrt::Context& Context() const;

  // Decodes the call's one request into `m` (Reset + Unmarshal); EndOfStream() when it was
  // already received. A request that does not decode gives INTERNAL
  // "grpc: error unmarshalling request: <text>".
  Error RecvMsg(Message& m);
  // Sends `m` as the next message; an error when it does not encode or the call has ended.
  Error SendMsg(const Message& m);
  // Adds header metadata to send with the first message (or at the end); an error once the
  // header was sent.
  Error SetHeader(const Metadata& md);
  // Sends the header metadata now (with `md` added); an error when it was already sent.
  Error SendHeader(const Metadata& md);
  // Adds trailer metadata, sent with the status.
  void SetTrailer(const Metadata& md);

  grpc::ServerContext& GrpcContext();

  struct Impl;
  explicit ServerStream(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

// The typed sender a handler gets: Send(const Resp&) sends one response.
template <class Resp>
class ServerSender {
 public:
  explicit ServerSender(ServerStream& stream) : stream_(stream) {}
  Error Send(const Resp& m) { return stream_.SendMsg(m); }
  ServerStream& Stream() { return stream_; }

 private:
  ServerStream& stream_;
};

// A grpc::Service assembled at run time. Register it with grpc::ServerBuilder::RegisterService and
// keep it alive while the server runs. A handler's error becomes the call's status
// (ToGrpcStatus: a StatusError keeps its code and description, any other error is UNKNOWN with
// its text); null is OK.
class GrpcService : public grpc::Service {
 public:
  using RawStreamHandler = std::function<Error(ServerStream&)>;
  using RawUnaryHandler =
      std::function<Result<std::shared_ptr<const Message>>(const ovrt::Context&, const UnaryDecoder&)>;

  // A server-streaming method at `path` ("/ov.api.tamrikpb.TamrikService/ExecuteScript").
  void AddServerStreamingMethod(std::string path, RawStreamHandler handler);

  // The same, typed: the handler gets the decoded request (a new record per call) and a sender;
  // a request that does not decode ends the call with INTERNAL and the handler is not called.
  //   svc.AddServerStreamingMethod<Req, Resp>(path,
  //       [](std::shared_ptr<Req> req, ovrt::ServerSender<Resp>& out) { return out.Send(r); });
  template <class Req, class Resp>
  void AddServerStreamingMethod(
      std::string path, std::function<Error(std::shared_ptr<Req>, ServerSender<Resp>&)> handler) {
    AddServerStreamingMethod(std::move(path), [h = std::move(handler)](ServerStream& s) -> Error {
      auto req = std::make_shared<Req>();
      if (Error err = s.RecvMsg(*req)) return err;
      ServerSender<Resp> sender(s);
      return h(std::move(req), sender);
    });
  }

  // A unary method at `path`.
  void AddUnaryMethod(std::string path, RawUnaryHandler handler);

  // The same, typed: the handler gets the context and the decoded request and gives the reply.
  template <class Req, class Resp>
  void AddUnaryMethod(
      std::string path,
      std::function<Result<std::shared_ptr<Resp>>(const ovrt::Context&, std::shared_ptr<Req>)> handler) {
    AddUnaryMethod(std::move(path),
                   [h = std::move(handler)](const ovrt::Context& ctx, const UnaryDecoder& dec)
                       -> Result<std::shared_ptr<const Message>> {
                     auto req = std::make_shared<Req>();
                     if (Error err = dec(*req)) return {nullptr, err};
                     auto [resp, err] = h(ctx, std::move(req));
                     return {std::move(resp), std::move(err)};
                   });
  }

 private:
  std::deque<std::string> paths_;  // method names must outlive the registered methods
};

// A service that serves every method of `desc` with `impl` (passed to the description's handlers
// as `srv`) on the paths "/" + ServiceName + "/" + method name. Streams whose client streams are
// not supported and are left out. Keep the result alive while the server runs.
std::unique_ptr<GrpcService> NewGrpcService(const ServiceDesc& desc, void* impl);

}  // namespace ovrt
