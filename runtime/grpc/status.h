// gRPC call errors as ovrt::Error values, and the end-of-stream error.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "runtime/error.h"

namespace ovrt {

// The error Recv gives after the last message of a stream that the server ended with an OK
// status. Text "EOF". A predefined error: compare with Is(err, EndOfStream()).
const Error& EndOfStream();

// The error of a call that ended with a non-OK gRPC status (or that failed on the client side
// with one: cancellation, deadline, a message that does not decode, ...).
//
// Message() is "rpc error: code = <Name> desc = <desc>" with the code's name as Go spells it
// (Canceled, Unknown, InvalidArgument, DeadlineExceeded, NotFound, AlreadyExists,
// PermissionDenied, ResourceExhausted, FailedPrecondition, Aborted, OutOfRange, Unimplemented,
// Internal, Unavailable, DataLoss, Unauthenticated). Code() and Desc() give the status parts.
// When a call ended because its context was cancelled or expired, the cause is
// ContextCanceled() / ContextDeadlineExceeded(), so Is(err, ContextCanceled()) holds.
class StatusError final : public ErrorValue {
 public:
  StatusError(grpc::StatusCode code, std::string desc, Error cause = nullptr);

  grpc::StatusCode Code() const { return code_; }
  const std::string& Desc() const { return desc_; }
  std::string Message() const override;
  grpc::Status ToStatus() const { return grpc::Status(code_, desc_); }

 private:
  grpc::StatusCode code_;
  std::string desc_;
};

// A new StatusError with the given code and description.
Error StatusErrorf(grpc::StatusCode code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Null for an OK status, else a StatusError with its code and message.
Error FromGrpcStatus(const grpc::Status& status);

// The status code of an error: OK for null, the code of the first StatusError in the chain,
// UNKNOWN for any other error.
grpc::StatusCode Code(const Error& err);

// The gRPC status a server reports for a handler's error: OK for null, the first StatusError's
// code and description, else UNKNOWN with the error's text.
grpc::Status ToGrpcStatus(const Error& err);

// Go's name of a status code ("Internal"), or "Code(<n>)" for a number without a name.
std::string CodeName(grpc::StatusCode code);

}  // namespace ovrt
