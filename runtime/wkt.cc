/*
 * Encodes, decodes, compares and prints the protobuf well-known types Timestamp, BoolValue,
 * StringValue, Int64Value, Any and Empty in wire format. Size gives the encoded length.
 * WriteBackward fills a buffer from offset p downward and returns the new lower offset. Unmarshal
 * runs the shared DecodeKeeping loop, which copies unknown fields into XXX_unrecognized so they
 * are written back out after the declared fields. Equal, String and SourceString are free
 * functions over possibly null pointers, and the per-type macros wire the members to them.
 */
#include "runtime/wkt.h"

#include <initializer_list>

#include "runtime/text.h"

namespace types {

namespace {
// Messages behind the three decode errors; the public Error objects below wrap them.
constexpr ovrt::ConstantErrorValue negativeLength("proto: negative length found during unmarshaling");
constexpr ovrt::ConstantErrorValue integerOverflow("proto: integer overflow");
constexpr ovrt::ConstantErrorValue unexpectedEndOfGroup("proto: unexpected end of group");
}  // namespace
constexpr ovrt::Error ErrNegativeLength(negativeLength);
constexpr ovrt::Error ErrIntegerOverflow(integerOverflow);
constexpr ovrt::Error ErrUnexpectedEndOfGroup(unexpectedEndOfGroup);

namespace {

using ovrt::wire::PutKey1;
using ovrt::wire::PutVarint;
using ovrt::wire::SizeVarint;

// Bundles the three errors so the reader and Skip report them for these types.
constinit const ovrt::wire::Errors kErrors{&ErrNegativeLength, &ErrIntegerOverflow, &ErrUnexpectedEndOfGroup};

// Steps over one whole field of any wire type; DecodeKeeping hands it to KeepField to find where
// an unknown field ends.
ovrt::Result<int64_t> skipTypes(std::span<const uint8_t> data) { return ovrt::wire::Skip(data, kErrors); }

// An absent unrecognized buffer adds no bytes, matching PutUnrecognized, which then writes
// nothing.
int64_t UnrecognizedSize(const std::optional<ovrt::Bytes>& u) { return u ? static_cast<int64_t>(u->size()) : 0; }

// Returns p unchanged when there is nothing kept, so the callers' chain of writes continues from
// the same offset.
int64_t PutUnrecognized(uint8_t* b, int64_t p, const std::optional<ovrt::Bytes>& u) {
  return u ? ovrt::wire::PutRaw(b, p, u->data(), u->size()) : p;
}

// The compact text from its head: "XXX_unrecognized:[1 2]," (the kept bytes, always shown), "}".
std::string CloseCompact(std::string s, const std::optional<ovrt::Bytes>& u) {
  s += "XXX_unrecognized:";
  s += ovrt::BytesString(u);
  return s + ",}";
}
// The source-like text from its head: the kept bytes only when there are any, then "}".
std::string CloseSource(std::string s, const std::optional<ovrt::Bytes>& u) {
  // Only an absent buffer is left out; a present but empty one is still printed.
  if (u) {
    s += "XXX_unrecognized:";
    s += ovrt::BytesSourceString(u);
    s += ",\n";
  }
  return s + "}";
}

// The decode loop of a well-known type. Fields 1 to fields.size() are declared, all of wire type
// `wire_type`, and named by `fields` in the wrong-wire-type error; `read(r, num)` reads one. Any
// other field is kept.
template <class F>
ovrt::Error DecodeKeeping(std::span<const uint8_t> data, const char* name, std::optional<ovrt::Bytes>& keep,
                          int wire_type, std::initializer_list<const char*> fields, F read) {
  // The reader walks data from the start, one tag and one value per pass, until More reports
  // nothing left.
  ovrt::wire::Reader r(data, kErrors);
  while (r.More()) {
    // Recorded before the tag is read so a kept field is copied whole, key included.
    int64_t start = r.Pos();
    int32_t num = 0;
    int wt = 0;
    if (ovrt::Error err = r.Tag(name, &num, &wt)) return err;
    // Numbers outside 1..fields.size() are unknown and kept: Timestamp field 3 is kept, and for
    // Empty, whose list is empty, every field is.
    if (num < 1 || static_cast<size_t>(num) > fields.size()) {
      if (ovrt::Error err = r.KeepField(start, skipTypes, keep)) return err;
      continue;
    }
    // A declared number with the wrong wire type stops decoding; the error names fields[num-1], so
    // Timestamp field 2 read as wire type 2 names "Nanos".
    if (wt != wire_type) return ovrt::wire::WrongWireType(wt, fields.begin()[num - 1]);
    if (ovrt::Error err = read(r, num)) return err;
  }
  // A null Error means the whole input decoded.
  return nullptr;
}

// A non-negative result from EqualStart is the answer itself (0 false, anything else true); a
// negative one falls through to the typed Equal with o, which treats null like any other pointer.
template <class T>
bool EqualArgOf(const T* m, const ovrt::EqualArg& that) {
  const T* o = nullptr;
  if (int r = ovrt::EqualStart(m, that, &o); r >= 0) return r;
  return Equal(m, o);
}

}  // namespace

// What every well-known type has alike: its name, Reset, the members that forward to the free
// operations, the free operations that take an untyped argument, and the qualified compact text
// (the first occurrence of the type name qualified by "types.").
#define OV_WKT_SHARED(T)                                                                             \
  std::string_view T::ProtoName() const { return "google.protobuf." #T; }                            \
  void T::Reset() { *this = T(); }                                                                   \
  std::string T::String() const { return types::String(this); }                                     \
  std::string T::SourceString() const { return types::SourceString(this); }                          \
  bool T::Equal(const ovrt::EqualArg& that) const { return types::Equal(this, that); }               \
  int64_t Size(const T* m) { return m ? m->Size() : 0; }                                             \
  bool Equal(const T* m, const ovrt::EqualArg& that) { return EqualArgOf(m, that); }                 \
  std::string QualifiedString(const T* m) { return ovrt::ReplaceFirst(String(m), #T, "types." #T); }

// ---- Timestamp ----------------------------------------------------------------------------------

int64_t Timestamp::Size() const {
  int64_t n = 0;
  // Key 0x08 is one byte. The cast makes a negative Seconds a 10-byte varint, so Seconds = -1
  // costs 11 bytes and Seconds = 1 costs 2.
  if (Seconds != 0) n += 1 + SizeVarint(static_cast<uint64_t>(Seconds));
  if (Nanos != 0) n += 1 + ovrt::wire::SizeVarint32(Nanos);
  return n + UnrecognizedSize(XXX_unrecognized);
}
// Kept bytes go in first, then Nanos, then Seconds, because writing runs backward; the output
// reads Seconds, Nanos, then the kept bytes.
int64_t Timestamp::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  // 0x10 is field 2 with wire type 0 and 0x08 is field 1; fields at zero are omitted, as proto3
  // defaults are.
  if (Nanos != 0) p = PutKey1(b, ovrt::wire::PutVarint32(b, p, Nanos), 0x10);
  if (Seconds != 0) p = PutKey1(b, PutVarint(b, p, static_cast<uint64_t>(Seconds)), 0x08);
  return p;
}
ovrt::Error Timestamp::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "Timestamp", XXX_unrecognized, 0, {"Seconds", "Nanos"},
                       [this](ovrt::wire::Reader& r, int32_t num) -> ovrt::Error {
                         uint64_t v = 0;
                         // The field is assigned from v before err is returned, so a failed read
                         // still writes what v holds.
                         ovrt::Error err = r.Varint(v);
                         if (num == 1) {
                           Seconds = static_cast<int64_t>(v);
                         } else {
                           // Only the low 32 bits survive: v = 0x100000005 gives Nanos = 5.
                           Nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
                         }
                         return err;
                       });
}
// Two nulls are equal; a null and a non-null never are.
bool Equal(const Timestamp* m, const Timestamp* o) {
  if (!m || !o) return m == o;
  return m->Seconds == o->Seconds && m->Nanos == o->Nanos &&
         ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);
}
std::string String(const Timestamp* m) {
  if (!m) return ovrt::TimestampString(false, 0, 0, nullptr);
  // A callback that builds the source-like text is passed rather than the text itself.
  return ovrt::TimestampString(true, m->Seconds, m->Nanos, [m] { return SourceString(m); });
}
// Fields are printed even when zero; only the kept bytes depend on presence.
std::string SourceString(const Timestamp* m) {
  if (!m) return "nil";
  return CloseSource("&types.Timestamp{Seconds: " + ovrt::FormatInt(m->Seconds) +
                         ",\nNanos: " + ovrt::FormatInt(m->Nanos) + ",\n",
                     m->XXX_unrecognized);
}
OV_WKT_SHARED(Timestamp)

// ---- BoolValue, StringValue, Int64Value ---------------------------------------------------------

int64_t BoolValue::Size() const { return (Value ? 2 : 0) + UnrecognizedSize(XXX_unrecognized); }
int64_t BoolValue::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  if (Value) {
    // The value byte 1 goes in before the key because the buffer is filled from the end, giving
    // 0x08 0x01.
    b[--p] = 1;
    p = PutKey1(b, p, 0x08);
  }
  return p;
}
ovrt::Error BoolValue::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "BoolValue", XXX_unrecognized, 0, {"Value"},
                       [this](ovrt::wire::Reader& r, int32_t) -> ovrt::Error {
                         uint64_t v;
                         if (ovrt::Error err = r.Varint(v)) return err;
                         // Any nonzero varint reads as true, so 2 decodes the same as 1.
                         Value = v != 0;
                         return nullptr;
                       });
}

int64_t StringValue::Size() const {
  // An empty string is not encoded at all; otherwise one key byte plus the delimited size of the
  // payload.
  int64_t n = Value.empty() ? 0 : 1 + ovrt::wire::SizeDelimited(static_cast<int64_t>(Value.size()));
  return n + UnrecognizedSize(XXX_unrecognized);
}
int64_t StringValue::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  // 0x0a is field 1 with wire type 2, length-delimited.
  if (!Value.empty()) p = PutKey1(b, ovrt::wire::PutDelimited(b, p, Value.data(), Value.size()), 0x0a);
  return p;
}
ovrt::Error StringValue::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "StringValue", XXX_unrecognized, 2, {"Value"},
                       [this](ovrt::wire::Reader& r, int32_t) { return r.String(Value); });
}

int64_t Int64Value::Size() const {
  // Negative values take the full 10-byte varint after the cast, as Seconds does in Timestamp.
  return (Value != 0 ? 1 + SizeVarint(static_cast<uint64_t>(Value)) : 0) + UnrecognizedSize(XXX_unrecognized);
}
int64_t Int64Value::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  if (Value != 0) p = PutKey1(b, PutVarint(b, p, static_cast<uint64_t>(Value)), 0x08);
  return p;
}
ovrt::Error Int64Value::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "Int64Value", XXX_unrecognized, 0, {"Value"},
                       [this](ovrt::wire::Reader& r, int32_t) -> ovrt::Error {
                         uint64_t v = 0;
                         ovrt::Error err = r.Varint(v);
                         Value = static_cast<int64_t>(v);
                         return err;
                       });
}

// PLAIN and SOURCE are expressions over m, evaluated only after m is checked for null.
#define OV_WRAPPER_OPS(T, PLAIN, SOURCE)                                                            \
  bool Equal(const T* m, const T* o) {                                                              \
    if (!m || !o) return m == o;                                                                    \
    return m->Value == o->Value && ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);      \
  }                                                                                                 \
  std::string String(const T* m) {                                                                  \
    return m ? CloseCompact("&" #T "{Value:" + (PLAIN) + ",", m->XXX_unrecognized) : "nil";         \
  }                                                                                                 \
  std::string SourceString(const T* m) {                                                            \
    return m ? CloseSource("&types." #T "{Value: " + (SOURCE) + ",\n", m->XXX_unrecognized) : "nil"; \
  }                                                                                                 \
  OV_WKT_SHARED(T)

// Plain text of StringValue puts the raw string; source text quotes it.
OV_WRAPPER_OPS(BoolValue, ovrt::FormatBool(m->Value), ovrt::FormatBool(m->Value))
OV_WRAPPER_OPS(StringValue, m->Value, ovrt::QuoteString(m->Value))
OV_WRAPPER_OPS(Int64Value, ovrt::FormatInt(m->Value), ovrt::FormatInt(m->Value))
#undef OV_WRAPPER_OPS

// ---- Any ----------------------------------------------------------------------------------------

int64_t Any::Size() const {
  int64_t n = 0;
  if (!TypeUrl.empty()) n += 1 + ovrt::wire::SizeDelimited(static_cast<int64_t>(TypeUrl.size()));
  // Value is optional; both an absent and an empty Value are omitted.
  if (Value && !Value->empty()) n += 1 + ovrt::wire::SizeDelimited(static_cast<int64_t>(Value->size()));
  return n + UnrecognizedSize(XXX_unrecognized);
}
int64_t Any::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  // Field 2 (key 0x12) is written before field 1 so that TypeUrl comes first in the output.
  if (Value && !Value->empty()) p = PutKey1(b, ovrt::wire::PutDelimited(b, p, Value->data(), Value->size()), 0x12);
  if (!TypeUrl.empty()) p = PutKey1(b, ovrt::wire::PutDelimited(b, p, TypeUrl.data(), TypeUrl.size()), 0x0a);
  return p;
}
ovrt::Error Any::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "Any", XXX_unrecognized, 2, {"TypeUrl", "Value"},
                       [this](ovrt::wire::Reader& r, int32_t num) {
                         // Both declared fields are length-delimited; num alone picks which member
                         // is filled.
                         return num == 1 ? r.String(TypeUrl) : r.Bytes(Value);
                       });
}
bool Equal(const Any* m, const Any* o) {
  if (!m || !o) return m == o;
  return m->TypeUrl == o->TypeUrl && ovrt::EqualBytes(m->Value, o->Value) &&
         ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);
}
std::string String(const Any* m) {
  if (!m) return "nil";
  // TypeUrl is inserted unquoted in the compact form, but SourceString quotes it.
  return CloseCompact("&Any{TypeUrl:" + m->TypeUrl + ",Value:" + ovrt::BytesString(m->Value) + ",",
                      m->XXX_unrecognized);
}
std::string SourceString(const Any* m) {
  if (!m) return "nil";
  return CloseSource("&types.Any{TypeUrl: " + ovrt::QuoteString(m->TypeUrl) + ",\nValue: " +
                         ovrt::BytesSourceString(m->Value) + ",\n",
                     m->XXX_unrecognized);
}
OV_WKT_SHARED(Any)

// ---- Empty --------------------------------------------------------------------------------------

int64_t Empty::Size() const { return UnrecognizedSize(XXX_unrecognized); }
// Having no declared fields, Empty encodes only what it kept.
int64_t Empty::WriteBackward(uint8_t* b, int64_t p) const { return PutUnrecognized(b, p, XXX_unrecognized); }
ovrt::Error Empty::Unmarshal(std::span<const uint8_t> data) {
  // The reader callback is never reached, since every field number falls outside the empty list.
  return DecodeKeeping(data, "Empty", XXX_unrecognized, 0, {},
                       [](ovrt::wire::Reader&, int32_t) -> ovrt::Error { return nullptr; });
}
// Only the kept bytes can differ between two Empty messages.
bool Equal(const Empty* m, const Empty* o) {
  if (!m || !o) return m == o;
  return ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);
}
// Compact and source forms differ only in the prefix and in whether absent kept bytes are shown.
std::string String(const Empty* m) { return m ? CloseCompact("&Empty{", m->XXX_unrecognized) : "nil"; }
std::string SourceString(const Empty* m) { return m ? CloseSource("&types.Empty{", m->XXX_unrecognized) : "nil"; }
OV_WKT_SHARED(Empty)

#undef OV_WKT_SHARED

}  // namespace types
