// The per-type pieces of the generated operations, chosen by the C++ type of the record member:
// each field kind of the generator is one template over these overloads.
//
//   type            IsSet       SizeOf / Put (payload)    FromVarint           Compact      Source
//   bool            true        1 byte, 00/01             v != 0               true/false   true/false
//   int32_t, enum   != 0        varint sign-extended      low 32 bits signed   decimal (enum: name)  decimal
//   int64_t         != 0        varint                    64 bits signed       decimal      decimal
//   uint32_t        != 0        varint                    low 32 bits          decimal      0x-hex
//   uint64_t        != 0        varint                    64 bits              decimal      0x-hex
//   double          != 0        8 bytes little-endian     -                    FormatDouble FormatDouble
//   std::string     non-empty   -                         -                    as is        quoted
//   optional<Bytes> non-empty   -                         -                    [1 255]      []byte{0x1, 0xff}
//
// Strings and bytes are sized and written with their length prefix. Read decodes one value of the
// type's wire kind; an integer or enum cut short keeps the bits read so far. Same compares two
// values (bytes: absent and empty agree). Packed lists: SizePacked / PutPacked / ReadPacked and
// ReadElement (bools one byte each, doubles eight, the rest varints).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/equal.h"
#include "runtime/text.h"
#include "runtime/wire.h"

namespace ovrt::field {

// The keys of a map entry's key and value fields (1 and 2, length-delimited).
inline constexpr uint32_t kEntryKey = (1 << 3) | 2;
inline constexpr uint32_t kEntryValue = (2 << 3) | 2;

// Writes a field key (field number << 3 | wire type) so that it ends at `p`: one byte below 128,
// else two (schemas keep field numbers below 2048).
inline int64_t PutKey(uint8_t* b, int64_t p, uint32_t key) {
  if (key < 0x80) return wire::PutKey1(b, p, static_cast<uint8_t>(key));
  return wire::PutKey2(b, p, static_cast<uint8_t>((key & 0x7f) | 0x80), static_cast<uint8_t>(key >> 7));
}
// A nested record (null: an empty one) after its key and length prefix, written backwards.
template <class M>
int64_t PutMessage(uint8_t* b, int64_t p, const M* m, uint32_t key) {
  int64_t q = m ? m->WriteBackward(b, p) : p;
  p = wire::PutVarint(b, q, static_cast<uint64_t>(p - q));
  return PutKey(b, p, key);
}

template <class T>
inline constexpr bool kVarint32 = std::is_enum_v<T> || std::is_same_v<T, int32_t>;

template <class T>
bool IsSet(T v) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<int32_t>(v) != 0;
  } else {
    return v != 0;
  }
}
inline bool IsSet(const std::string& v) { return !v.empty(); }
inline bool IsSet(const std::optional<Bytes>& v) { return v && !v->empty(); }

template <class T>
int SizeOf(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_same_v<T, double>) {
    return 8;
  } else if constexpr (kVarint32<T>) {
    return wire::SizeVarint32(static_cast<int32_t>(v));
  } else {
    return wire::SizeVarint(static_cast<uint64_t>(v));
  }
}

template <class T>
int64_t Put(uint8_t* b, int64_t p, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    b[--p] = v ? 1 : 0;
    return p;
  } else if constexpr (std::is_same_v<T, double>) {
    return wire::PutDouble(b, p, v);
  } else if constexpr (kVarint32<T>) {
    return wire::PutVarint32(b, p, static_cast<int32_t>(v));
  } else {
    return wire::PutVarint(b, p, static_cast<uint64_t>(v));
  }
}

template <class T>
T FromVarint(uint64_t v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0;
  } else if constexpr (kVarint32<T>) {
    return static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  } else {
    return static_cast<T>(v);
  }
}

template <class T>
int64_t SizePacked(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, double>) {
    return 8 * static_cast<int64_t>(v.size());
  } else {
    return wire::SizePackedVarints(v);
  }
}
inline int64_t SizePacked(const std::vector<bool>& v) { return static_cast<int64_t>(v.size()); }

template <class T>
int64_t PutPacked(uint8_t* b, int64_t p, const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, double>) {
    return wire::PutPackedDoubles(b, p, v);
  } else {
    return wire::PutPackedVarints(b, p, v);
  }
}
inline int64_t PutPacked(uint8_t* b, int64_t p, const std::vector<bool>& v) { return wire::PutPackedBools(b, p, v); }

inline int64_t SizeOf(const std::string& v) { return wire::SizeDelimited(static_cast<int64_t>(v.size())); }
inline int64_t SizeOf(const std::optional<Bytes>& v) {
  return wire::SizeDelimited(static_cast<int64_t>(v ? v->size() : 0));
}
inline int64_t Put(uint8_t* b, int64_t p, const std::string& v) { return wire::PutDelimited(b, p, v.data(), v.size()); }
inline int64_t Put(uint8_t* b, int64_t p, const std::optional<Bytes>& v) {
  return wire::PutDelimited(b, p, v ? v->data() : nullptr, v ? v->size() : 0);
}

template <class T>
Error Read(wire::Reader& r, T& x) {
  if constexpr (std::is_same_v<T, double>) {
    return r.Double(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    uint64_t v;
    if (Error err = r.Varint(v)) return err;
    x = v != 0;
    return nullptr;
  } else {
    uint64_t v = 0;
    Error err = r.Varint(v);
    x = FromVarint<T>(v);
    return err;
  }
}
inline Error Read(wire::Reader& r, std::string& x) { return r.String(x); }
inline Error Read(wire::Reader& r, std::optional<Bytes>& x) { return r.Bytes(x); }

template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
inline bool Same(const std::optional<Bytes>& a, const std::optional<Bytes>& b) { return EqualBytes(a, b); }

template <class T>
Error ReadPacked(wire::Reader& r, std::optional<std::vector<T>>& list) {
  if constexpr (std::is_same_v<T, double>) {
    return r.PackedDoubles(list);
  } else {
    return r.PackedVarints(list, !std::is_enum_v<T>);  // enum runs reserve nothing
  }
}
inline Error ReadPacked(wire::Reader& r, std::optional<std::vector<bool>>& list) { return r.PackedBools(list); }
template <class T>
Error ReadElement(wire::Reader& r, std::optional<std::vector<T>>& list) {
  if constexpr (std::is_same_v<T, double>) {
    return r.DoubleElement(list);
  } else {
    return r.VarintElement(list);
  }
}
inline Error ReadElement(wire::Reader& r, std::optional<std::vector<bool>>& list) { return r.BoolElement(list); }

// The text of a scalar value in either form: the two differ only for enums (the compact form
// prints the name through the enum's package String, the source-like form the number) and for
// unsigned integers (decimal against hex).
template <bool kSource, class T>
std::string ScalarText(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return FormatBool(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return FormatDouble(v);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (kSource) {
      return FormatInt(static_cast<int32_t>(v));
    } else {
      return String(v);
    }
  } else if constexpr (std::is_signed_v<T>) {
    return FormatInt(v);
  } else if constexpr (kSource) {
    return FormatHex(v);
  } else {
    return FormatUint(v);
  }
}

// The compact text of a value; an enum prints its name.
template <class T>
std::string Compact(T v) {
  return ScalarText<false>(v);
}
inline const std::string& Compact(const std::string& v) { return v; }
inline std::string Compact(const std::optional<Bytes>& v) { return BytesString(v); }

// The source-like text of a value; an enum prints its number.
template <class T>
std::string Source(T v) {
  return ScalarText<true>(v);
}
inline std::string Source(const std::string& v) { return QuoteString(v); }
inline std::string Source(const std::optional<Bytes>& v) { return BytesSourceString(v); }

// The two text forms as function objects, for list elements.
struct CompactFn {
  template <class T>
  std::string operator()(const T& v) const {
    return Compact(v);
  }
};
struct SourceFn {
  template <class T>
  std::string operator()(const T& v) const {
    return Source(v);
  }
};

}  // namespace ovrt::field
