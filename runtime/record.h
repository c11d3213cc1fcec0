// The operations that every generated record and every oneof member wrapper share, written once.
//
// A record derives from Record<Self> and defines only what is its own: its fields, `kProtoName`,
// `Size`, `WriteBackward`, `Unmarshal`, `Descriptor`, `XXX_FieldTags` (and `XXX_DiscardUnknown` or
// `XXX_OneofWrappers` when it has something to drop or a oneof). A wrapper derives from
// OneofMember<Self, Interface, FieldNumber> and defines `Size`, `WriteBackward` and its texts. The
// rest forwards to those and to the package's free functions `String`, `SourceString` and `Equal`
// over a record pointer (null allowed), found by argument-dependent lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/equal.h"
#include "runtime/message.h"
#include "runtime/wire.h"

namespace ovrt {
namespace record_detail {

template <class T>
std::string StringOf(const T* m) {
  return String(m);
}
template <class T>
std::string SourceStringOf(const T* m) {
  return SourceString(m);
}
template <class T>
bool EqualOf(const T* m, const EqualArg& that) {
  return Equal(m, that);
}

}  // namespace record_detail

template <class T>
class Record : public Message {
 public:
  std::string_view ProtoName() const override { return T::kProtoName; }
  void Reset() override { self() = T(); }
  Result<Bytes> Marshal() const override { return wire::MarshalOf(self()); }
  Result<int64_t> MarshalTo(std::span<uint8_t> buf) const override { return wire::MarshalToOf(self(), buf); }
  Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const override {
    return wire::MarshalToSizedBufferOf(self(), buf);
  }
  std::string String() const override { return record_detail::StringOf(&self()); }
  std::string SourceString() const override { return record_detail::SourceStringOf(&self()); }
  bool Equal(const EqualArg& that) const { return record_detail::EqualOf(&self(), that); }

  void ProtoMessage() const {}
  Error XXX_Unmarshal(std::span<const uint8_t> data) { return self().Unmarshal(data); }
  // The same bytes with or without the deterministic flag: maps are held in key order.
  Result<Bytes> XXX_Marshal(Bytes b, bool deterministic) const { return wire::XXXMarshalOf(self(), std::move(b)); }
  int64_t XXX_Size() const { return self().Size(); }

 private:
  const T& self() const { return static_cast<const T&>(*this); }
  T& self() { return static_cast<T&>(*this); }
};

template <class W, class Interface, int32_t kFieldNumber>
class OneofMember : public Interface {
 public:
  bool Equal(const EqualArg& that) const override { return record_detail::EqualOf(&self(), that); }
  Result<int64_t> MarshalTo(std::span<uint8_t> buf) const override { return wire::MarshalToOf(self(), buf); }
  Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const override {
    return wire::MarshalToSizedBufferOf(self(), buf);
  }
  int32_t FieldNumber() const override { return kFieldNumber; }

 private:
  const W& self() const { return static_cast<const W&>(*this); }
};

}  // namespace ovrt
