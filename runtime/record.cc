/*
 * Defines the encoding entry points once for every record and every oneof member. Each forwards to
 * the wire package's templates, which build the bytes from the type's own virtual Size and
 * WriteBackward.
 */
#include "runtime/record.h"

namespace ovrt {

Result<Bytes> RecordBase::Marshal() const { return wire::MarshalOf(*this); }
Result<int64_t> RecordBase::MarshalTo(std::span<uint8_t> buf) const { return wire::MarshalToOf(*this, buf); }
Result<int64_t> RecordBase::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return wire::MarshalToSizedBufferOf(*this, buf);
}
Result<Bytes> RecordBase::XXX_Marshal(Bytes b, bool deterministic) const { return wire::XXXMarshalOf(*this, std::move(b)); }

Result<int64_t> OneofValue::MarshalTo(std::span<uint8_t> buf) const { return wire::MarshalToOf(*this, buf); }
Result<int64_t> OneofValue::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return wire::MarshalToSizedBufferOf(*this, buf);
}

}  // namespace ovrt
