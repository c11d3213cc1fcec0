#include "runtime/wkt.h"

#include "runtime/text.h"

namespace types {

const ovrt::Error ErrNegativeLength = ovrt::New("proto: negative length found during unmarshaling");
const ovrt::Error ErrIntegerOverflow = ovrt::New("proto: integer overflow");
const ovrt::Error ErrUnexpectedEndOfGroup = ovrt::New("proto: unexpected end of group");

namespace {

using ovrt::wire::PutKey1;
using ovrt::wire::PutVarint;
using ovrt::wire::SizeVarint;

const ovrt::wire::Errors kErrors{&ErrNegativeLength, &ErrIntegerOverflow, &ErrUnexpectedEndOfGroup};

ovrt::Result<int64_t> skipTypes(std::span<const uint8_t> data) { return ovrt::wire::Skip(data, kErrors); }

int64_t UnrecognizedSize(const std::optional<ovrt::Bytes>& u) { return u ? static_cast<int64_t>(u->size()) : 0; }

int64_t PutUnrecognized(uint8_t* b, int64_t p, const std::optional<ovrt::Bytes>& u) {
  return u ? ovrt::wire::PutRaw(b, p, u->data(), u->size()) : p;
}

// "XXX_unrecognized:[1 2],": the compact form shows the kept bytes always.
void AppendUnrecognized(std::string& s, const std::optional<ovrt::Bytes>& u) {
  s += "XXX_unrecognized:";
  s += ovrt::BytesString(u);
  s += ",";
}
// The source-like form shows them only when there are any.
void AppendUnrecognizedSource(std::string& s, const std::optional<ovrt::Bytes>& u) {
  if (!u) return;
  s += "XXX_unrecognized:";
  s += ovrt::BytesSourceString(u);
  s += ",\n";
}

// The decode loop of a well-known type: `field` handles a declared field number and returns
// false for an undeclared one, which is kept.
template <class F>
ovrt::Error DecodeKeeping(std::span<const uint8_t> data, const char* name, std::optional<ovrt::Bytes>& keep,
                          F field) {
  ovrt::wire::Reader r(data, kErrors);
  while (r.More()) {
    int64_t start = r.Pos();
    int32_t num = 0;
    int wt = 0;
    if (ovrt::Error err = r.Tag(name, &num, &wt)) return err;
    bool handled = false;
    if (ovrt::Error err = field(r, num, wt, &handled)) return err;
    if (!handled) {
      if (ovrt::Error err = r.KeepField(start, skipTypes, keep)) return err;
    }
  }
  return nullptr;
}

template <class T>
bool EqualArgOf(const T* m, const ovrt::EqualArg& that) {
  const T* o = nullptr;
  if (int r = ovrt::EqualStart(m, that, &o); r >= 0) return r;
  return Equal(m, o);
}

}  // namespace

// ---- Timestamp ----------------------------------------------------------------------------------

std::string_view Timestamp::ProtoName() const { return "google.protobuf.Timestamp"; }
void Timestamp::Reset() { *this = Timestamp(); }
int64_t Timestamp::Size() const {
  int64_t n = 0;
  if (Seconds != 0) n += 1 + SizeVarint(static_cast<uint64_t>(Seconds));
  if (Nanos != 0) n += 1 + ovrt::wire::SizeVarint32(Nanos);
  return n + UnrecognizedSize(XXX_unrecognized);
}
int64_t Timestamp::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  if (Nanos != 0) p = PutKey1(b, ovrt::wire::PutVarint32(b, p, Nanos), 0x10);
  if (Seconds != 0) p = PutKey1(b, PutVarint(b, p, static_cast<uint64_t>(Seconds)), 0x08);
  return p;
}
ovrt::Error Timestamp::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "Timestamp", XXX_unrecognized,
                       [this](ovrt::wire::Reader& r, int32_t num, int wt, bool* handled) -> ovrt::Error {
                         if (num != 1 && num != 2) return nullptr;
                         *handled = true;
                         if (wt != 0) return ovrt::wire::WrongWireType(wt, num == 1 ? "Seconds" : "Nanos");
                         uint64_t v = 0;
                         ovrt::Error err = r.Varint(v);
                         if (num == 1) {
                           Seconds = static_cast<int64_t>(v);
                         } else {
                           Nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
                         }
                         return err;
                       });
}
std::string Timestamp::String() const { return types::String(this); }
std::string Timestamp::SourceString() const { return types::SourceString(this); }
bool Timestamp::Equal(const ovrt::EqualArg& that) const { return types::Equal(this, that); }

int64_t Size(const Timestamp* m) { return m ? m->Size() : 0; }
bool Equal(const Timestamp* m, const Timestamp* o) {
  if (!m || !o) return m == o;
  return m->Seconds == o->Seconds && m->Nanos == o->Nanos &&
         ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);
}
bool Equal(const Timestamp* m, const ovrt::EqualArg& that) { return EqualArgOf(m, that); }
std::string String(const Timestamp* m) {
  if (!m) return ovrt::TimestampString(false, 0, 0, nullptr);
  return ovrt::TimestampString(true, m->Seconds, m->Nanos, [m] { return SourceString(m); });
}
std::string SourceString(const Timestamp* m) {
  if (!m) return "nil";
  std::string s = "&types.Timestamp{Seconds: " + ovrt::FormatInt(m->Seconds) + ",\nNanos: " +
                  ovrt::FormatInt(m->Nanos) + ",\n";
  AppendUnrecognizedSource(s, m->XXX_unrecognized);
  return s + "}";
}

// ---- BoolValue, StringValue, Int64Value ---------------------------------------------------------

std::string_view BoolValue::ProtoName() const { return "google.protobuf.BoolValue"; }
void BoolValue::Reset() { *this = BoolValue(); }
int64_t BoolValue::Size() const { return (Value ? 2 : 0) + UnrecognizedSize(XXX_unrecognized); }
int64_t BoolValue::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  if (Value) {
    b[--p] = 1;
    p = PutKey1(b, p, 0x08);
  }
  return p;
}
ovrt::Error BoolValue::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "BoolValue", XXX_unrecognized,
                       [this](ovrt::wire::Reader& r, int32_t num, int wt, bool* handled) -> ovrt::Error {
                         if (num != 1) return nullptr;
                         *handled = true;
                         if (wt != 0) return ovrt::wire::WrongWireType(wt, "Value");
                         uint64_t v;
                         if (ovrt::Error err = r.Varint(v)) return err;
                         Value = v != 0;
                         return nullptr;
                       });
}

std::string_view StringValue::ProtoName() const { return "google.protobuf.StringValue"; }
void StringValue::Reset() { *this = StringValue(); }
int64_t StringValue::Size() const {
  int64_t n = Value.empty() ? 0 : 1 + ovrt::wire::SizeDelimited(static_cast<int64_t>(Value.size()));
  return n + UnrecognizedSize(XXX_unrecognized);
}
int64_t StringValue::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  if (!Value.empty()) p = PutKey1(b, ovrt::wire::PutDelimited(b, p, Value.data(), Value.size()), 0x0a);
  return p;
}
ovrt::Error StringValue::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "StringValue", XXX_unrecognized,
                       [this](ovrt::wire::Reader& r, int32_t num, int wt, bool* handled) -> ovrt::Error {
                         if (num != 1) return nullptr;
                         *handled = true;
                         if (wt != 2) return ovrt::wire::WrongWireType(wt, "Value");
                         return r.String(Value);
                       });
}

std::string_view Int64Value::ProtoName() const { return "google.protobuf.Int64Value"; }
void Int64Value::Reset() { *this = Int64Value(); }
int64_t Int64Value::Size() const {
  return (Value != 0 ? 1 + SizeVarint(static_cast<uint64_t>(Value)) : 0) + UnrecognizedSize(XXX_unrecognized);
}
int64_t Int64Value::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  if (Value != 0) p = PutKey1(b, PutVarint(b, p, static_cast<uint64_t>(Value)), 0x08);
  return p;
}
ovrt::Error Int64Value::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "Int64Value", XXX_unrecognized,
                       [this](ovrt::wire::Reader& r, int32_t num, int wt, bool* handled) -> ovrt::Error {
                         if (num != 1) return nullptr;
                         *handled = true;
                         if (wt != 0) return ovrt::wire::WrongWireType(wt, "Value");
                         uint64_t v = 0;
                         ovrt::Error err = r.Varint(v);
                         Value = static_cast<int64_t>(v);
                         return err;
                       });
}

#define OV_WRAPPER_OPS(T, NAME, PLAIN, SOURCE)                                                      \
  std::string T::String() const { return types::String(this); }                                    \
  std::string T::SourceString() const { return types::SourceString(this); }                        \
  bool T::Equal(const ovrt::EqualArg& that) const { return types::Equal(this, that); }              \
  int64_t Size(const T* m) { return m ? m->Size() : 0; }                                            \
  bool Equal(const T* m, const T* o) {                                                              \
    if (!m || !o) return m == o;                                                                    \
    return m->Value == o->Value && ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);      \
  }                                                                                                 \
  bool Equal(const T* m, const ovrt::EqualArg& that) { return EqualArgOf(m, that); }                \
  std::string String(const T* m) {                                                                  \
    if (!m) return "nil";                                                                           \
    std::string s = "&" NAME "{Value:" + (PLAIN) + ",";                                             \
    AppendUnrecognized(s, m->XXX_unrecognized);                                                     \
    return s + "}";                                                                                 \
  }                                                                                                 \
  std::string SourceString(const T* m) {                                                            \
    if (!m) return "nil";                                                                           \
    std::string s = "&types." NAME "{Value: " + (SOURCE) + ",\n";                                   \
    AppendUnrecognizedSource(s, m->XXX_unrecognized);                                               \
    return s + "}";                                                                                 \
  }

OV_WRAPPER_OPS(BoolValue, "BoolValue", ovrt::FormatBool(m->Value), ovrt::FormatBool(m->Value))
OV_WRAPPER_OPS(StringValue, "StringValue", m->Value, ovrt::QuoteString(m->Value))
OV_WRAPPER_OPS(Int64Value, "Int64Value", ovrt::FormatInt(m->Value), ovrt::FormatInt(m->Value))
#undef OV_WRAPPER_OPS

// ---- Any ----------------------------------------------------------------------------------------

std::string_view Any::ProtoName() const { return "google.protobuf.Any"; }
void Any::Reset() { *this = Any(); }
int64_t Any::Size() const {
  int64_t n = 0;
  if (!TypeUrl.empty()) n += 1 + ovrt::wire::SizeDelimited(static_cast<int64_t>(TypeUrl.size()));
  if (Value && !Value->empty()) n += 1 + ovrt::wire::SizeDelimited(static_cast<int64_t>(Value->size()));
  return n + UnrecognizedSize(XXX_unrecognized);
}
int64_t Any::WriteBackward(uint8_t* b, int64_t p) const {
  p = PutUnrecognized(b, p, XXX_unrecognized);
  if (Value && !Value->empty()) p = PutKey1(b, ovrt::wire::PutDelimited(b, p, Value->data(), Value->size()), 0x12);
  if (!TypeUrl.empty()) p = PutKey1(b, ovrt::wire::PutDelimited(b, p, TypeUrl.data(), TypeUrl.size()), 0x0a);
  return p;
}
ovrt::Error Any::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "Any", XXX_unrecognized,
                       [this](ovrt::wire::Reader& r, int32_t num, int wt, bool* handled) -> ovrt::Error {
                         if (num != 1 && num != 2) return nullptr;
                         *handled = true;
                         if (wt != 2) return ovrt::wire::WrongWireType(wt, num == 1 ? "TypeUrl" : "Value");
                         return num == 1 ? r.String(TypeUrl) : r.Bytes(Value);
                       });
}
std::string Any::String() const { return types::String(this); }
std::string Any::SourceString() const { return types::SourceString(this); }
bool Any::Equal(const ovrt::EqualArg& that) const { return types::Equal(this, that); }
int64_t Size(const Any* m) { return m ? m->Size() : 0; }
bool Equal(const Any* m, const Any* o) {
  if (!m || !o) return m == o;
  return m->TypeUrl == o->TypeUrl && ovrt::EqualBytes(m->Value, o->Value) &&
         ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);
}
bool Equal(const Any* m, const ovrt::EqualArg& that) { return EqualArgOf(m, that); }
std::string String(const Any* m) {
  if (!m) return "nil";
  std::string s = "&Any{TypeUrl:" + m->TypeUrl + ",Value:" + ovrt::BytesString(m->Value) + ",";
  AppendUnrecognized(s, m->XXX_unrecognized);
  return s + "}";
}
std::string SourceString(const Any* m) {
  if (!m) return "nil";
  std::string s = "&types.Any{TypeUrl: " + ovrt::QuoteString(m->TypeUrl) + ",\nValue: " +
                  ovrt::BytesSourceString(m->Value) + ",\n";
  AppendUnrecognizedSource(s, m->XXX_unrecognized);
  return s + "}";
}

// ---- Empty --------------------------------------------------------------------------------------

std::string_view Empty::ProtoName() const { return "google.protobuf.Empty"; }
void Empty::Reset() { *this = Empty(); }
int64_t Empty::Size() const { return UnrecognizedSize(XXX_unrecognized); }
int64_t Empty::WriteBackward(uint8_t* b, int64_t p) const { return PutUnrecognized(b, p, XXX_unrecognized); }
ovrt::Error Empty::Unmarshal(std::span<const uint8_t> data) {
  return DecodeKeeping(data, "Empty", XXX_unrecognized,
                       [](ovrt::wire::Reader&, int32_t, int, bool*) -> ovrt::Error { return nullptr; });
}
std::string Empty::String() const { return types::String(this); }
std::string Empty::SourceString() const { return types::SourceString(this); }
bool Empty::Equal(const ovrt::EqualArg& that) const { return types::Equal(this, that); }
int64_t Size(const Empty* m) { return m ? m->Size() : 0; }
bool Equal(const Empty* m, const Empty* o) {
  if (!m || !o) return m == o;
  return ovrt::EqualBytes(m->XXX_unrecognized, o->XXX_unrecognized);
}
bool Equal(const Empty* m, const ovrt::EqualArg& that) { return EqualArgOf(m, that); }
std::string String(const Empty* m) {
  if (!m) return "nil";
  std::string s = "&Empty{";
  AppendUnrecognized(s, m->XXX_unrecognized);
  return s + "}";
}
std::string SourceString(const Empty* m) {
  if (!m) return "nil";
  std::string s = "&types.Empty{";
  AppendUnrecognizedSource(s, m->XXX_unrecognized);
  return s + "}";
}

// The compact text as a record of another package prints it: the first occurrence of the type
// name qualified by "types.".
#define OV_QUALIFIED(T) \
  std::string QualifiedString(const T* m) { return ovrt::ReplaceFirst(String(m), #T, "types." #T); }
OV_QUALIFIED(Timestamp)
OV_QUALIFIED(BoolValue)
OV_QUALIFIED(StringValue)
OV_QUALIFIED(Int64Value)
OV_QUALIFIED(Any)
OV_QUALIFIED(Empty)
#undef OV_QUALIFIED

}  // namespace types
