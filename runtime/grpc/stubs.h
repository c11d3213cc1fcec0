// What every generated client stub, stream and handler does, written once: a generated method is
// one call of these templates.
//
//   client, server-streaming:  CallServerStream<Interface, Resp>(cc, ctx, desc, path, in, opts)
//   client, unary:             CallUnary<Resp>(cc, ctx, path, in, opts)
//   handler, server-streaming: HandleServerStream<Resp>(srv, stream, &Server::Method)
//   handler, unary:            HandleUnary(srv, ctx, dec, &Server::Method)
//
// `Interface` is the generated stream interface of one method (the client's CloseSend, Context,
// Header, Recv, RecvMsg, SendMsg and Trailer; the server's Context, RecvMsg, Send, SendHeader,
// SendMsg, SetHeader and SetTrailer), which tests may implement themselves.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "runtime/grpc/client.h"
#include "runtime/grpc/server.h"
#include "runtime/grpc/service.h"

namespace ovrt {

// The client stream interface of one method over a StreamClient<Resp>.
template <class Interface, class Resp>
class ClientStreamOf final : public Interface {
 public:
  explicit ClientStreamOf(std::unique_ptr<StreamClient<Resp>> s) : s_(std::move(s)) {}
  Error CloseSend() override { return s_->CloseSend(); }
  const ovrt::Context& Context() const override { return s_->Context(); }
  Result<Metadata> Header() override { return s_->Header(); }
  Result<std::shared_ptr<Resp>> Recv() override { return s_->Recv(); }
  Error RecvMsg(Message& m) override { return s_->RecvMsg(m); }
  Error SendMsg(const Message& m) override { return s_->SendMsg(m); }
  Metadata Trailer() const override { return s_->Trailer(); }

 private:
  std::unique_ptr<StreamClient<Resp>> s_;
};

// Opens a server-streaming call, sends `in` and closes the sending side (OpenServerStream).
template <class Interface, class Resp>
Result<std::shared_ptr<Interface>> CallServerStream(const ClientConn& cc, const Context& ctx, const StreamDesc* desc,
                                                    std::string_view method, const Message& in,
                                                    std::span<const CallOption> opts) {
  auto [stream, err] = OpenServerStream<Resp>(cc, ctx, desc, method, in, opts);
  if (err) return {nullptr, std::move(err)};
  return {std::make_shared<ClientStreamOf<Interface, Resp>>(std::move(stream)), nullptr};
}

// One unary call: a new reply record, or null and the call's error (Invoke).
template <class Resp>
Result<std::shared_ptr<Resp>> CallUnary(const ClientConn& cc, const Context& ctx, std::string_view method,
                                        const Message& in, std::span<const CallOption> opts) {
  auto out = std::make_shared<Resp>();
  if (Error err = Invoke(cc, ctx, method, in, *out, opts)) return {nullptr, std::move(err)};
  return {std::move(out), nullptr};
}

// The server stream interface of one method over the call's ServerStream.
template <class Interface, class Resp>
class ServerStreamOf final : public Interface {
 public:
  explicit ServerStreamOf(ServerStream& s) : s_(s) {}
  const ovrt::Context& Context() const override { return s_.Context(); }
  Error RecvMsg(Message& m) override { return s_.RecvMsg(m); }
  Error Send(const Resp& m) override { return s_.SendMsg(m); }
  Error SendHeader(const Metadata& md) override { return s_.SendHeader(md); }
  Error SendMsg(const Message& m) override { return s_.SendMsg(m); }
  Error SetHeader(const Metadata& md) override { return s_.SetHeader(md); }
  void SetTrailer(const Metadata& md) override { s_.SetTrailer(md); }

 private:
  ServerStream& s_;
};

// Receives the one request and hands it, with the typed stream, to the server's method.
template <class Resp, class Server, class Req, class Interface>
Error HandleServerStream(void* srv, ServerStream& stream, Error (Server::*method)(std::shared_ptr<Req>, Interface&)) {
  auto in = std::make_shared<Req>();
  if (Error err = stream.RecvMsg(*in)) return err;
  ServerStreamOf<Interface, Resp> s(stream);
  return (static_cast<Server*>(srv)->*method)(std::move(in), s);
}

// Decodes the request and gives the server's reply or error.
template <class Server, class Req, class Resp>
Result<std::shared_ptr<const Message>> HandleUnary(void* srv, const Context& ctx, const UnaryDecoder& dec,
                                                   Result<std::shared_ptr<Resp>> (Server::*method)(const Context&,
                                                                                                 std::shared_ptr<Req>)) {
  auto in = std::make_shared<Req>();
  if (Error err = dec(*in)) return {nullptr, err};
  auto [out, err] = (static_cast<Server*>(srv)->*method)(ctx, std::move(in));
  return {std::move(out), std::move(err)};
}

}  // namespace ovrt
