/*
 * Converts messages to and from grpc::ByteBuffer. EncodeMessage marshals into one freshly
 * allocated slice of exactly Size() bytes and touches `out` only on success; UnmarshalBuffer
 * resets the message and unmarshals the buffer's bytes; DecodeMessage wraps that error as an
 * INTERNAL status.
 */
#include "runtime/grpc/codec.h"

#include <grpc/slice.h>
#include <grpcpp/support/slice.h>

#include <vector>

namespace ovrt {

grpc::Status EncodeMessage(const Message& m, grpc::ByteBuffer* out) {
  const int64_t size = m.Size();
  if (size < 0) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "grpc: error while marshaling: negative message size");
  }
  // Small slices keep their bytes inline in the grpc_slice value itself: write through `raw`
  // first, and only then hand the value over to the owning grpc::Slice.
  grpc_slice raw = grpc_slice_malloc(static_cast<size_t>(size));
  auto [n, err] =
      m.MarshalTo(std::span<uint8_t>(GRPC_SLICE_START_PTR(raw), static_cast<size_t>(size)));
  // Taking ownership before the error checks frees `raw` on every return path.
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  if (err) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: " + err->Message());
  }
  // A shorter write would leave unwritten trailing bytes in the slice.
  if (n != size) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "grpc: error while marshaling: encoded length differs from the size");
  }
  grpc::ByteBuffer bb(&slice, 1);
  out->Swap(&bb);
  return grpc::Status::OK;
}

Error UnmarshalBuffer(const grpc::ByteBuffer& buf, Message& m) {
  m.Reset();
  // An invalid or empty buffer still goes through Unmarshal, with no bytes.
  if (!buf.Valid() || buf.Length() == 0) return m.Unmarshal(std::span<const uint8_t>());
  grpc::Slice single;
  // One slice is read in place; only several slices are copied into `joined`.
  if (buf.TrySingleSlice(&single).ok()) {
    return m.Unmarshal(std::span<const uint8_t>(single.begin(), single.size()));
  }
  std::vector<grpc::Slice> slices;
  if (grpc::Status st = buf.Dump(&slices); !st.ok()) return New(st.error_message());
  std::vector<uint8_t> joined;
  // Reserving the total length makes the join allocate once.
  joined.reserve(buf.Length());
  for (const grpc::Slice& s : slices) joined.insert(joined.end(), s.begin(), s.end());
  return m.Unmarshal(std::span<const uint8_t>(joined));
}

grpc::Status DecodeMessage(const grpc::ByteBuffer& buf, Message* m) {
  if (Error err = UnmarshalBuffer(buf, *m)) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "grpc: failed to unmarshal the received message " + err->Message());
  }
  return grpc::Status::OK;
}

}  // namespace ovrt
