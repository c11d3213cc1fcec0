// The operations that every generated record and every oneof member wrapper share, written once.
//
// A record derives from Record<Self> and defines only what is its own: its fields, `kProtoName`,
// `Size`, `WriteBackward`, `Unmarshal`, `Descriptor`, `XXX_FieldTags` (and `XXX_DiscardUnknown` or
// `XXX_OneofWrappers` when it has something to drop or a oneof). A oneof's interface derives from
// OneofValue, and a wrapper from OneofMember<Self, Interface, FieldNumber>; the wrapper defines
// `Size`, `WriteBackward` and its texts. The rest forwards to those and to the package's free
// functions `String`, `SourceString` and `Equal` over a record pointer (null allowed), found by
// argument-dependent lookup.
//
// The encoding entry points (Marshal, MarshalTo, MarshalToSizedBuffer, XXX_Marshal) are written
// once for all types, in RecordBase and OneofValue, over the virtual Size and WriteBackward: a
// record's own operations call their nested records' Size and WriteBackward directly.
#pragma once

#include <cstdint>
#include <memory>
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

// The encoding entry points of every record, over its Size and WriteBackward.
class RecordBase : public Message {
 public:
  // Writes the encoding backwards so that it ends at position p of b; gives the first byte's index.
  virtual int64_t WriteBackward(uint8_t* b, int64_t p) const = 0;

  Result<Bytes> Marshal() const override;
  Result<int64_t> MarshalTo(std::span<uint8_t> buf) const override;
  Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const override;
  // The same bytes with or without the deterministic flag: maps are held in key order.
  Result<Bytes> XXX_Marshal(Bytes b, bool deterministic) const;
  int64_t XXX_Size() const { return Size(); }
};

template <class T>
class Record : public RecordBase {
 public:
  std::string_view ProtoName() const override { return T::kProtoName; }
  // The record made anew in place: every field absent, as a new record of the type.
  void Reset() override {
    T* p = &self();
    std::destroy_at(p);
    std::construct_at(p);
  }
  std::string String() const override { return record_detail::StringOf(&self()); }
  std::string SourceString() const override { return record_detail::SourceStringOf(&self()); }
  bool Equal(const EqualArg& that) const { return record_detail::EqualOf(&self(), that); }

  void ProtoMessage() const {}
  Error XXX_Unmarshal(std::span<const uint8_t> data) { return self().Unmarshal(data); }

 private:
  const T& self() const { return static_cast<const T&>(*this); }
  T& self() { return static_cast<T&>(*this); }
};

// The base of every oneof's interface: the member's encoding (its key included) and its entry points.
class OneofValue {
 public:
  virtual ~OneofValue() = default;
  virtual int64_t Size() const = 0;
  virtual int64_t WriteBackward(uint8_t* b, int64_t p) const = 0;
  virtual Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  virtual Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;
};

template <class W, class Interface, int32_t kFieldNumber>
class OneofMember : public Interface {
 public:
  static constexpr int32_t kNumber = kFieldNumber;
  bool Equal(const EqualArg& that) const override { return record_detail::EqualOf(&self(), that); }
  int32_t FieldNumber() const override { return kFieldNumber; }

 private:
  const W& self() const { return static_cast<const W&>(*this); }
};

}  // namespace ovrt
