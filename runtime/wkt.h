// The well-known message types of the protobuf standard that schema records hold:
// google.protobuf.Timestamp, BoolValue, StringValue, Int64Value, Any and Empty, in namespace `types`.
//
// Unlike the schema's own records, these keep the fields they do not declare: every undeclared
// field met while decoding is stored verbatim (key included, in arrival order) in
// XXX_unrecognized, written again after the declared fields, compared by Equal and shown in both
// text forms. Their compact forms name them without a package ("&BoolValue{Value:true,
// XXX_unrecognized:[],}"); a holding record qualifies the first occurrence of the name with
// "types.". Their source-like forms begin "&types.<Name>{".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/equal.h"
#include "runtime/message.h"
#include "runtime/wire.h"

namespace types {

// This package's decoder error values.
extern const ovrt::Error ErrNegativeLength;
extern const ovrt::Error ErrIntegerOverflow;
extern const ovrt::Error ErrUnexpectedEndOfGroup;

#define OV_WKT_COMMON(T)                                                                  \
 public:                                                                                  \
  std::optional<ovrt::Bytes> XXX_unrecognized;                                            \
  std::string_view ProtoName() const override;                                            \
  void Reset() override;                                                                  \
  int64_t Size() const override;                                                          \
  ovrt::Result<ovrt::Bytes> Marshal() const override { return ovrt::wire::MarshalOf(*this); } \
  ovrt::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const override {                \
    return ovrt::wire::MarshalToOf(*this, buf);                                           \
  }                                                                                       \
  ovrt::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const override {     \
    return ovrt::wire::MarshalToSizedBufferOf(*this, buf);                                \
  }                                                                                       \
  ovrt::Error Unmarshal(std::span<const uint8_t> data) override;                          \
  std::string String() const override;                                                    \
  std::string SourceString() const override;                                              \
  void XXX_DiscardUnknown() override { XXX_unrecognized.reset(); }                        \
  bool Equal(const ovrt::EqualArg& that) const;                                           \
  int64_t WriteBackward(uint8_t* b, int64_t p) const;

class Timestamp final : public ovrt::Message {
 public:
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  OV_WKT_COMMON(Timestamp)
};

class BoolValue final : public ovrt::Message {
 public:
  bool Value = false;
  OV_WKT_COMMON(BoolValue)
};

class StringValue final : public ovrt::Message {
 public:
  std::string Value;
  OV_WKT_COMMON(StringValue)
};

class Int64Value final : public ovrt::Message {
 public:
  int64_t Value = 0;
  OV_WKT_COMMON(Int64Value)
};

class Any final : public ovrt::Message {
 public:
  std::string TypeUrl;
  std::optional<ovrt::Bytes> Value;
  OV_WKT_COMMON(Any)
};

class Empty final : public ovrt::Message {
 public:
  OV_WKT_COMMON(Empty)
};

#undef OV_WKT_COMMON

// Operations that accept an absent record (null): Size 0; Equal by the rules of every record
// (both null equal, one null unequal, else the declared values and the kept bytes); the text forms
// ("nil", or for Timestamp's compact form "(timestamp: nil Timestamp)").
#define OV_WKT_FREE(T)                                     \
  int64_t Size(const T* m);                                \
  bool Equal(const T* m, const T* other);                  \
  bool Equal(const T* m, const ovrt::EqualArg& that);      \
  std::string String(const T* m);                          \
  /* the compact text as a holder of another package */   \
  std::string QualifiedString(const T* m);                 \
  std::string SourceString(const T* m);
OV_WKT_FREE(Timestamp)
OV_WKT_FREE(BoolValue)
OV_WKT_FREE(StringValue)
OV_WKT_FREE(Int64Value)
OV_WKT_FREE(Any)
OV_WKT_FREE(Empty)
#undef OV_WKT_FREE

}  // namespace types
