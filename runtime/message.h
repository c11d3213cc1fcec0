// The interface every generated schema record implements.
//
// Generated records are plain classes with one public data member per schema field; this base
// gives the operations that code which does not know the concrete type needs (the registry, the
// generic decode and encode entry points, the gRPC codec). Records are `final`, so calls through
// the concrete type are direct.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace ovrt {

using Bytes = std::vector<uint8_t>;

class Message {
 public:
  virtual ~Message() = default;

  // Full schema name under which the type is registered, e.g. "ov.api.tamrikpb.RowBatchData".
  virtual std::string_view ProtoName() const = 0;

  virtual void Reset() = 0;
  virtual int64_t Size() const = 0;
  // A new buffer of exactly Size() bytes holding the encoding.
  virtual Result<Bytes> Marshal() const = 0;
  // Writes the encoding into the first Size() bytes of buf; refuses a shorter buffer.
  virtual Result<int64_t> MarshalTo(std::span<uint8_t> buf) const = 0;
  // Writes the encoding backwards so that it ends at the end of buf; refuses a shorter buffer.
  virtual Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const = 0;
  // Decodes into this record without clearing it first (fields merge as the wire format says).
  virtual Error Unmarshal(std::span<const uint8_t> data) = 0;

  // Compact text form and source-like text form.
  virtual std::string String() const = 0;
  virtual std::string SourceString() const = 0;

  // Generic merge: the fields that `src` (a record of the same type) holds are merged into this
  // record as stock's merge does: as decoding its encoding would merge them, but for a oneof's
  // record member that both hold, which merges field by field (decoding replaces it).
  virtual void XXX_Merge(const Message& src);
  // Drops the undeclared fields that records of the well-known types keep, through the whole tree.
  virtual void XXX_DiscardUnknown() {}
};

}  // namespace ovrt
