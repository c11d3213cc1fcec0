// The gRPC codec of our records: grpc::SerializationTraits for every type derived from
// ovrt::Message (the base included), so grpc++'s typed APIs carry our records directly.
//
// Serialize: Size() + MarshalTo() into one slice of a grpc::ByteBuffer; an error from Marshal
// becomes INTERNAL "grpc: error while marshaling: <text>".
// Deserialize: Reset() + Unmarshal() of the buffer's bytes (a buffer of several slices is joined
// first); a decoding error becomes INTERNAL
// "grpc: failed to unmarshal the received message <text>".
//
// The call helpers of runtime/grpc/client.h and server.h do not let grpc++ run these traits
// inside its own call machinery (grpc++'s sync reader drops a decoding status, and a serializing
// failure aborts the process there); they call Encode / Decode below themselves around
// grpc::ByteBuffer messages, so the status texts above reach the caller.
#pragma once

#include <type_traits>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/status.h>

#include "runtime/message.h"

namespace ovrt {

// The encoding of `m` as a single-slice buffer, or INTERNAL "grpc: error while marshaling: ...".
grpc::Status EncodeMessage(const Message& m, grpc::ByteBuffer* out);
// Reset() + Unmarshal() of the bytes of `buf` into `m`; gives Unmarshal's error unchanged.
Error UnmarshalBuffer(const grpc::ByteBuffer& buf, Message& m);
// Reset() + Unmarshal() of `buf` into `m`, or INTERNAL
// "grpc: failed to unmarshal the received message ...". `buf` is left unchanged.
grpc::Status DecodeMessage(const grpc::ByteBuffer& buf, Message* m);

}  // namespace ovrt

namespace grpc {

template <class T>
class SerializationTraits<T, typename std::enable_if<std::is_base_of<ovrt::Message, T>::value>::type> {
 public:
  static Status Serialize(const ovrt::Message& msg, ByteBuffer* bb, bool* own_buffer) {
    *own_buffer = true;
    return ovrt::EncodeMessage(msg, bb);
  }
  static Status Deserialize(ByteBuffer* buffer, ovrt::Message* msg) {
    Status status = ovrt::DecodeMessage(*buffer, msg);
    buffer->Clear();
    return status;
  }
};

}  // namespace grpc
