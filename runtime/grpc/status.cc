/*
 * Turns gRPC statuses into ovrt errors and back, and names status codes the way Go spells them for
 * error texts.
 */
#include "runtime/grpc/status.h"

#include <cstdarg>

namespace ovrt {

const Error& EndOfStream() {
  // Built once; every call returns the same Error object.
  static constexpr ConstantErrorValue text("EOF");
  static constexpr Error err(text);
  return err;
}

StatusError::StatusError(grpc::StatusCode code, std::string desc, Error cause)
    : ErrorValue(std::string(), std::move(cause)), code_(code), desc_(std::move(desc)) {}

std::string StatusError::Message() const {
  // CANCELLED with "context canceled" reads "rpc error: code = Canceled desc = context canceled".
  return "rpc error: code = " + CodeName(code_) + " desc = " + desc_;
}

Error StatusErrorf(grpc::StatusCode code, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = VSprintf(fmt, args);
  va_end(args);
  // The formatted text becomes the description; the error has no cause.
  return std::make_shared<const StatusError>(code, std::move(text));
}

Error FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return std::make_shared<const StatusError>(status.error_code(), status.error_message());
}

grpc::StatusCode Code(const Error& err) {
  if (!err) return grpc::StatusCode::OK;
  // As looks through the cause chain, so an error wrapping a StatusError still reports that code.
  if (auto s = As<StatusError>(err)) return s->Code();
  return grpc::StatusCode::UNKNOWN;
}

grpc::Status ToGrpcStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  if (auto s = As<StatusError>(err)) return s->ToStatus();
  // Any error without a StatusError in its chain is reported as UNKNOWN carrying its full message
  // text.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err->Message());
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: break;
  }
  // A code outside the named ones, such as 42, gives "Code(42)".
  return "Code(" + std::to_string(static_cast<int>(code)) + ")";
}

}  // namespace ovrt
