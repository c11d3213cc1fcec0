// Client side of gRPC calls for generated stubs: server-streaming calls (ClientStream,
// StreamClient<Resp>) and unary calls (Invoke). See runtime/grpc/grpc.h for how generated code
// uses them.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "runtime/error.h"
#include "runtime/grpc/codec.h"
#include "runtime/grpc/context.h"
#include "runtime/grpc/service.h"
#include "runtime/grpc/status.h"
#include "runtime/message.h"

namespace ovrt {

// A client connection. Stubs hold one and never close it; calls keep it alive while they run.
using ClientConn = std::shared_ptr<grpc::ChannelInterface>;

// A call option: applied, in the caller's order, to the call's grpc::ClientContext after the
// context's metadata and deadline (e.g. [](grpc::ClientContext& c) { c.set_wait_for_ready(true); }).
using CallOption = std::function<void(grpc::ClientContext&)>;

// The client side of one streaming call. Made by NewClientStream; the call starts with the first
// SendMsg.
//
// Only streams whose client does not stream (one request, any number of responses) are
// supported: grpc++'s synchronous reader sends the request and closes the sending side in one
// step when the call starts. So:
//   - SendMsg sends the request and starts the call; it fails only when the request does not
//     encode (INTERNAL "grpc: error while marshaling: ...") or the context is already done.
//     Failures of the transport show at the first RecvMsg, as the call's status. A second
//     SendMsg gives INTERNAL "SendMsg called after CloseSend".
//   - CloseSend gives no error once the request was sent (the sending side is already closed);
//     before SendMsg it gives INTERNAL "CloseSend called before SendMsg".
//
// RecvMsg, Header and Trailer are used by one thread at a time; Context may be used from any
// thread. Cancelling the context with which the call was opened (from any thread) ends the call:
// a RecvMsg that waits returns promptly with CANCELLED "context canceled".
class ClientStream {
 public:
  ~ClientStream();  // ends an unfinished call (cancel + wait for its status)
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  Error SendMsg(const Message& m);
  Error CloseSend();

  // Receives the next message into `m` (Reset + Unmarshal). EndOfStream() after the last message
  // of a call that ended with OK; otherwise the call's status as a StatusError (the same error
  // again on later calls). A message that does not decode gives INTERNAL
  // "grpc: failed to unmarshal the received message <text>" and cancels the call.
  Error RecvMsg(Message& m);

  // The header metadata the server sent; waits for it when no message was received yet (a
  // cancelled call ends the wait). Empty when the call ended without headers: RecvMsg then gives
  // the call's status. An error only before SendMsg.
  Result<Metadata> Header();
  // The trailer metadata; empty until RecvMsg has given an error.
  Metadata Trailer() const;

  // The stream's context: a child of the call's context that is done once the stream has ended
  // (its end or a failure was received) or the call's context was cancelled.
  const ovrt::Context& Context() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<ClientStream>> NewClientStream(const ClientConn&,
                                                               const ovrt::Context&,
                                                               const StreamDesc*, std::string_view,
                                                               std::span<const CallOption>);
  explicit ClientStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Prepares a streaming call on `cc` for the method path `method`
// ("/ov.api.tamrikpb.TamrikService/ExecuteScript"), with the context's cancellation, deadline and
// outgoing metadata and the given call options. Nothing is sent until SendMsg. Fails (UNIMPLEMENTED)
// for a description whose client streams, and with the context's status when it is already done.
Result<std::unique_ptr<ClientStream>> NewClientStream(const ClientConn& cc, const Context& ctx,
                                                      const StreamDesc* desc,
                                                      std::string_view method,
                                                      std::span<const CallOption> opts = {});

// A typed view of a ClientStream: Recv gives a new record of type Resp per message.
template <class Resp>
class StreamClient {
 public:
  explicit StreamClient(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}

  // A new record holding the next message, or null and the error (EndOfStream() at a clean end).
  Result<std::shared_ptr<Resp>> Recv() {
    auto m = std::make_shared<Resp>();
    if (Error err = stream_->RecvMsg(*m)) return {nullptr, std::move(err)};
    return {std::move(m), nullptr};
  }

  Error CloseSend() { return stream_->CloseSend(); }
  const ovrt::Context& Context() const { return stream_->Context(); }
  Result<Metadata> Header() { return stream_->Header(); }
  Error RecvMsg(Message& m) { return stream_->RecvMsg(m); }
  Error SendMsg(const Message& m) { return stream_->SendMsg(m); }
  Metadata Trailer() const { return stream_->Trailer(); }

  ClientStream& Stream() { return *stream_; }

 private:
  std::unique_ptr<ClientStream> stream_;
};

// NewClientStream, SendMsg(req), CloseSend(), as a generated stub opens a server-streaming call.
// Every error is given unchanged, with no stream.
template <class Resp>
Result<std::unique_ptr<StreamClient<Resp>>> OpenServerStream(const ClientConn& cc,
                                                             const Context& ctx,
                                                             const StreamDesc* desc,
                                                             std::string_view method,
                                                             const Message& req,
                                                             std::span<const CallOption> opts = {}) {
  auto [stream, err] = NewClientStream(cc, ctx, desc, method, opts);
  if (err) return {nullptr, std::move(err)};
  auto client = std::make_unique<StreamClient<Resp>>(std::move(stream));
  if (Error e = client->SendMsg(req)) return {nullptr, std::move(e)};
  if (Error e = client->CloseSend()) return {nullptr, std::move(e)};
  return {std::move(client), nullptr};
}

// Waits until `cc` is connected, asking it to connect when it is idle: null once it is READY; an
// UNAVAILABLE StatusError "connection error: cannot connect to <target> ..." once a connection
// attempt has failed (TRANSIENT_FAILURE: every address refused or unreachable, or the TLS
// handshake failed) or the channel was shut down; the context's status (CANCELLED "context
// canceled", DEADLINE_EXCEEDED "context deadline exceeded") when it ends first. `target` is only
// used in the error text. Notices the end of the context within 50 ms.
Error WaitForConnection(const ClientConn& cc, const Context& ctx, std::string_view target);

// One unary call on `cc` at the method path `method` ("/ov.cloudapi.TamrikClusterInfo/
// GetClusterInfo"): sends `req` with the context's cancellation, deadline and outgoing metadata
// and the call options (in order), and decodes the one reply into `reply` (Reset + Unmarshal).
// Gives null or the call's error as a StatusError: the server's non-OK status, CANCELLED
// "context canceled" / DEADLINE_EXCEEDED "context deadline exceeded" for a done context,
// INTERNAL "grpc: error while marshaling: ..." for a request that does not encode, INTERNAL
// "grpc: failed to unmarshal the received message ..." for a reply that does not decode. After an
// error `reply` may hold part of a reply: the caller drops it.
// Blocks the calling thread; cancelling the context from another thread ends the call.
Error Invoke(const ClientConn& cc, const Context& ctx, std::string_view method, const Message& req,
             Message& reply, std::span<const CallOption> opts = {});

}  // namespace ovrt
