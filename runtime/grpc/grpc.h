// gRPC glue for generated service code. Include this one header.
//
//   runtime/grpc/codec.h    grpc::SerializationTraits for every ovrt::Message type
//                           (Size+Marshal / Reset+Unmarshal), EncodeMessage / DecodeMessage
//   runtime/grpc/status.h   EndOfStream(), StatusError (code + description), FromGrpcStatus,
//                           Code(err), ToGrpcStatus(err)
//   runtime/grpc/context.h  Context: cancellation, deadline, outgoing/incoming Metadata;
//                           WithCancel, WithDeadline, WithTimeout, NewOutgoingContext,
//                           AppendToOutgoingContext, ContextCanceled(), ContextDeadlineExceeded()
//   runtime/grpc/service.h  ServiceDesc / StreamDesc / MethodDesc, StreamHandler, MethodHandler
//   runtime/grpc/client.h   ClientConn, CallOption, ClientStream + NewClientStream,
//                           StreamClient<Resp> + OpenServerStream<Resp>, Invoke
//   runtime/grpc/server.h   ServerStream, ServerSender<Resp>, GrpcService, NewGrpcService
//
// Errors are ovrt::Error values throughout: a call's failure is a StatusError (grpc code and
// description kept; Code(err) reads it), the clean end of a stream is the predefined
// EndOfStream() (compare with ovrt::Is), and a call ended by its context carries
// ContextCanceled() / ContextDeadlineExceeded() as its cause.
//
// How generated code uses these pieces
// ------------------------------------
// Service description (one constant per service with server code):
//
//   Error TamrikService_ExecuteScript_Handler(void* srv, ovrt::ServerStream& stream);
//   inline const ovrt::ServiceDesc TamrikServiceDescription{
//       "ov.api.tamrikpb.TamrikService", &typeid(TamrikServiceServer), {},
//       {{"ExecuteScript", &TamrikService_ExecuteScript_Handler, true, false},
//        {"HealthCheck", &TamrikService_HealthCheck_Handler, true, false}},
//       "src/api/proto/tamrikpb/tamrikapi.proto"};
//
// Server-streaming client stub (the stub holds `ovrt::ClientConn cc`):
//
//   ovrt::Result<std::shared_ptr<TamrikService_ExecuteScriptClient>>
//   tamrikServiceClient::ExecuteScript(const ovrt::Context& ctx, const ExecuteScriptRequest& in,
//                                      std::span<const ovrt::CallOption> opts) {
//     auto [stream, err] = ovrt::NewClientStream(cc, ctx, &TamrikServiceDescription.Streams[0],
//                                                "/ov.api.tamrikpb.TamrikService/ExecuteScript", opts);
//     if (err) return {nullptr, err};
//     auto x = std::make_shared<tamrikServiceExecuteScriptClient>(std::move(stream));
//     if (auto e = x->SendMsg(in)) return {nullptr, e};
//     if (auto e = x->CloseSend()) return {nullptr, e};
//     return {x, nullptr};
//   }
//
// where tamrikServiceExecuteScriptClient implements the stream interface by forwarding to an
// ovrt::StreamClient<ExecuteScriptResponse> (or to the ClientStream itself) and
//
//   Recv():  auto m = std::make_shared<ExecuteScriptResponse>();
//            if (auto err = ClientStream->RecvMsg(*m)) return {nullptr, err};
//            return {m, nullptr};
//
// (StreamClient<Resp>::Recv does exactly this; OpenServerStream<Resp> does the three steps.)
//
// Unary client stub:
//
//   ovrt::Result<std::shared_ptr<GetClusterInfoResponse>> tamrikClusterInfoClient::GetClusterInfo(
//       const ovrt::Context& ctx, const GetClusterInfoRequest& in,
//       std::span<const ovrt::CallOption> opts) {
//     auto out = std::make_shared<GetClusterInfoResponse>();
//     if (auto err = ovrt::Invoke(cc, ctx, "/ov.cloudapi.TamrikClusterInfo/GetClusterInfo", in,
//                                 *out, opts))
//       return {nullptr, err};
//     return {out, nullptr};
//   }
//
// Stream handler and sender (server side):
//
//   Error TamrikService_ExecuteScript_Handler(void* srv, ovrt::ServerStream& stream) {
//     auto m = std::make_shared<ExecuteScriptRequest>();
//     if (auto err = stream.RecvMsg(*m)) return err;
//     tamrikServiceExecuteScriptServer s(stream);      // Send(r) = stream.SendMsg(r)
//     return static_cast<TamrikServiceServer*>(srv)->ExecuteScript(m, s);
//   }
//
// Serving (a user's program or a test):
//
//   MyTamrikServer impl;                                    // implements TamrikServiceServer
//   auto svc = ovrt::NewGrpcService(TamrikServiceDescription,
//                                   static_cast<TamrikServiceServer*>(&impl));
//   grpc::ServerBuilder b;
//   b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
//   b.RegisterService(svc.get());                           // keep svc alive while serving
//   auto server = b.BuildAndStart();
//
// Caller side (client library):
//
//   auto [ctx, cancel] = ovrt::WithCancel(parent);
//   ctx = ovrt::AppendToOutgoingContext(ctx, {{"orvane-api-key", key}});
//   auto [stream, err] = client->ExecuteScript(ctx, req, {});
//   ... on another thread: cancel();   // a waiting Recv returns CANCELLED "context canceled"
#pragma once

#include "runtime/grpc/client.h"
#include "runtime/grpc/codec.h"
#include "runtime/grpc/context.h"
#include "runtime/grpc/server.h"
#include "runtime/grpc/service.h"
#include "runtime/grpc/status.h"
#include "runtime/grpc/stubs.h"
