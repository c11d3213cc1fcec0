// Shared support for the schema tests: byte examples written as hex, small record builders, the
// stock protobuf code as an independent peer, and the checks the tables of cases run (exact bytes
// through every encoder, decoding back, decoder errors, the two text forms, equality, registration).
//
// Two styles of table live here, each in its own namespace so their names do not meet:
//   - schema_cases::rows: rows that hold typed records (`Wire`, `Decodes`, `Fails`, `Text`, ...);
//   - schema_cases::cases: case structs that hold makers of `ovrt::Message` (`EncodeCase`, ...).
// Everything in `schema_cases` itself is common to both.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "ovapi/proto/register.h"
#include "ovapi/proto/tests/test_util.h"
#include "ovapi/proto/uuidpb/uuid.ov.h"
#include "runtime/error.h"
#include "runtime/message.h"
#include "runtime/registry.h"
#include "runtime/wire.h"
#include "runtime/wkt.h"

namespace schema_cases {

// Texts of one character are assigned as strings ("k"s): assigning such a literal, g++ 12 warns
// falsely of overlapping copies (-Wrestrict).
using namespace std::string_literals;

// Registers every generated message type once, before the first test of the binary runs.
// Each file adds it with `AddGlobalTestEnvironment(new RegisterAllEnv)`; registering twice is harmless.
class RegisterAllEnv : public ::testing::Environment {
 public:
  void SetUp() override { ovproto::RegisterAll(); }
};

// ---- bytes written as hex -------------------------------------------------------------------------

// "0a 04 10 01" -> bytes (anything but hex digits is passed over).
inline ovrt::Bytes Hex(std::string_view h) {
  ovrt::Bytes out;
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Bytes -> "0a 04 10 01" (lower case, one space between bytes).
inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::string& s) {
  return ToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// A hex text in the form ToHex writes.
inline std::string Norm(std::string_view hex) { return ToHex(Hex(hex)); }

// `prefix` followed by `n` copies of the byte `b` (hex).
inline std::string Repeat(std::string prefix, std::string_view b, int n) {
  for (int i = 0; i < n; i++) (prefix += ' ') += b;
  return prefix;
}
// `n` copies of the hex byte `byte`, space separated ("ff ff ff").
inline std::string Rep(const std::string& byte, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += (i ? " " : "") + byte;
  return out;
}
// `n` copies of the byte `b`.
inline ovrt::Bytes Rep(uint8_t b, size_t n) { return ovrt::Bytes(n, b); }
// The parts one after the other.
inline ovrt::Bytes Cat(std::initializer_list<ovrt::Bytes> parts) {
  ovrt::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The key of field `number` with `wire_type`, as a varint.
inline std::vector<uint8_t> Key(int number, int wire_type) {
  std::vector<uint8_t> out;
  uint64_t key = static_cast<uint64_t>(number) << 3 | wire_type;
  while (key >= 0x80) {
    out.push_back(static_cast<uint8_t>(key | 0x80));
    key >>= 7;
  }
  out.push_back(static_cast<uint8_t>(key));
  return out;
}

// ---- small records ----------------------------------------------------------------------------------

inline std::shared_ptr<uuidpb::UUID> U(uint64_t hi, uint64_t lo) {
  auto u = std::make_shared<uuidpb::UUID>();
  u->HighBits = hi;
  u->LowBits = lo;
  return u;
}

// A well-known wrapper (BoolValue, StringValue, ...) holding `v`, with `kept` undeclared bytes.
// (`kept` is taken by reference: g++ 12 warns, falsely, that moving an empty one reads it.)
template <class W, class V>
std::shared_ptr<W> Wrapper(V v, std::optional<ovrt::Bytes>&& kept) {
  auto w = std::make_shared<W>();
  w->Value = std::move(v);
  if (kept) w->XXX_unrecognized = std::move(*kept);
  return w;
}

// ---- the stock protobuf code as a peer -------------------------------------------------------------

// A new, empty stock message of the type `full_name`; null when there is none.
inline std::unique_ptr<google::protobuf::Message> StockNew(std::string_view full_name) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// The stock code's reading of `bytes` as the message `name`, encoded again deterministically.
inline std::string StockReencode(const std::string& name, const ovrt::Bytes& bytes, bool* parsed) {
  namespace pb = google::protobuf;
  *parsed = false;
  std::unique_ptr<pb::Message> m = StockNew(name);
  if (m == nullptr) return "(no stock type " + name + ")";
  *parsed = m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  std::string out;
  {
    pb::io::StringOutputStream s(&out);
    pb::io::CodedOutputStream c(&s);
    c.SetSerializationDeterministic(true);
    m->SerializeToCodedStream(&c);
  }
  return out;
}

// Whether the stock code accepts `bytes` as the message `name`.
inline bool StockParses(const std::string& name, const ovrt::Bytes& bytes) {
  bool parsed = false;
  StockReencode(name, bytes, &parsed);
  return parsed;
}

// ---- simple round trips (hex in test_util.h's form) -----------------------------------------------

// Encodes, checks Size, decodes the bytes into a fresh record and compares it with the original.
template <class M>
void ExpectRoundTrip(const M& m, const std::string& hex, const std::string& name) {
  EXPECT_EQ(ovtest::Encode(m), hex) << name;
  EXPECT_EQ(m.Size(), static_cast<int64_t>(ovtest::Bytes(hex).size())) << name;
  M back;
  ASSERT_EQ(back.Unmarshal(ovtest::Bytes(hex)), nullptr) << name;
  EXPECT_TRUE(back.Equal(&m)) << name << ": " << back.String();
}

// A package's skip function (skipVis, skipTamrikTypes...) on `hex`: it counts `count` bytes, or
// fails with the error value `value`, or with the text `text`.
struct SkipCase {
  const char* name;
  std::string hex;
  int64_t count = 0;            // when no error
  ovrt::Error value = nullptr;  // expected error value, or
  std::string text = {};        // expected error text
};
template <class Skip>
void ExpectSkips(Skip skip, std::span<const SkipCase> cases) {
  for (const auto& c : cases) {
    auto [n, err] = skip(ovtest::Bytes(c.hex));
    if (c.value) {
      EXPECT_TRUE(ovrt::Is(err, c.value)) << c.name << ": " << ovrt::Text(err);
    } else if (!c.text.empty()) {
      EXPECT_EQ(ovrt::Text(err), c.text) << c.name;
    } else {
      EXPECT_EQ(err, nullptr) << c.name << ": " << ovrt::Text(err);
      EXPECT_EQ(n, c.count) << c.name;
    }
  }
}

// Decoding into a fresh record of a type chosen by the case.
using Decode = std::function<ovrt::Error(const std::vector<uint8_t>&)>;
template <class M>
Decode Into() {
  return [](const std::vector<uint8_t>& b) {
    M m;
    return m.Unmarshal(b);
  };
}

// Decoding `hex` with `decode` fails with the error text `text`.
struct DecodeErrorCase {
  const char* name;
  Decode decode;
  std::string hex;
  std::string text;
};
inline void ExpectDecodeErrors(std::span<const DecodeErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(ovrt::Text(c.decode(ovtest::Bytes(c.hex))), c.text) << c.name;
}

// A package's compressed file descriptor: gzip data that inflates to the proto3 descriptor of
// the file `name` in `package`; the parsed descriptor is left in `fd`. (Wrap the call in
// ASSERT_NO_FATAL_FAILURE: it stops at the first fatal failure.)
inline void ExpectFileDescriptor(std::span<const uint8_t> compressed, const std::string& name,
                                 const std::string& package, google::protobuf::FileDescriptorProto* fd) {
  ASSERT_GE(compressed.size(), 10u);
  EXPECT_EQ(ToHex(compressed.first(10)), "1f 8b 08 00 00 00 00 00 02 ff");
  auto [raw, ierr] = ovrt::InflateFileDescriptor(compressed);
  ASSERT_EQ(ierr, nullptr);
  ASSERT_TRUE(fd->ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_EQ(fd->name(), name);
  EXPECT_EQ(fd->package(), package);
  EXPECT_EQ(fd->syntax(), "proto3");
}

// ================================================================================================
// Rows that hold typed records.
// ================================================================================================
namespace rows {

template <class T, class F>
std::shared_ptr<T> Make(F fill) {
  auto m = std::make_shared<T>();
  fill(*m);
  return m;
}

// A BoolValue / StringValue; `kept` (hex) gives kept undeclared bytes, "-" leaves them absent.
inline std::shared_ptr<types::BoolValue> BV(bool v, std::string_view kept = "-") {
  return Wrapper<types::BoolValue>(v, kept != "-" ? std::optional(Hex(kept)) : std::nullopt);
}
inline std::shared_ptr<types::StringValue> SV(std::string v, std::string_view kept = "-") {
  return Wrapper<types::StringValue>(std::move(v), kept != "-" ? std::optional(Hex(kept)) : std::nullopt);
}

// The record encodes to exactly `hex` through every encoder, the bytes decode back to an equal
// record, and the stock code reads them and writes the same bytes again.
template <class T>
void ExpectWire(const T& m, std::string_view hex) {
  const ovrt::Bytes want = Hex(hex);
  const int64_t n = static_cast<int64_t>(want.size());
  EXPECT_EQ(m.Size(), n);
  EXPECT_EQ(Size(&m), n);
  EXPECT_EQ(m.XXX_Size(), n);

  auto [got, err] = m.Marshal();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ToHex(got), ToHex(want));

  std::vector<uint8_t> front(want.size() + 3, 0xee);
  auto [n1, e1] = m.MarshalTo(front);
  ASSERT_EQ(e1, nullptr);
  EXPECT_EQ(n1, n);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(front).first(want.size())), ToHex(want));
  EXPECT_EQ(ToHex(std::span<const uint8_t>(front).last(3)), "ee ee ee");

  std::vector<uint8_t> back(want.size() + 3, 0xee);
  auto [n2, e2] = m.MarshalToSizedBuffer(back);
  ASSERT_EQ(e2, nullptr);
  EXPECT_EQ(n2, n);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(back).last(want.size())), ToHex(want));
  EXPECT_EQ(ToHex(std::span<const uint8_t>(back).first(3)), "ee ee ee");

  ovrt::Bytes sized;
  sized.reserve(want.size());
  auto [xm, xe] = m.XXX_Marshal(std::move(sized), false);
  ASSERT_EQ(xe, nullptr);
  EXPECT_EQ(ToHex(xm), ToHex(want));

  if (n > 0) {  // a buffer one byte short is refused and left alone
    std::vector<uint8_t> shorty(want.size() - 1, 0xee);
    auto [n3, e3] = m.MarshalTo(shorty);
    EXPECT_NE(e3, nullptr);
    EXPECT_EQ(n3, 0);
    EXPECT_EQ(std::count(shorty.begin(), shorty.end(), 0xee), static_cast<long>(shorty.size()));
  }

  T decoded;
  ASSERT_EQ(decoded.Unmarshal(want), nullptr);
  EXPECT_TRUE(decoded.Equal(&m)) << decoded.String() << "\n vs " << m.String();
  EXPECT_EQ(decoded.String(), m.String());
  if (n > 0) {  // (no bytes cannot tell a set but empty list from a null one)
    EXPECT_EQ(decoded.SourceString(), m.SourceString());
  }

  auto stock = StockNew(m.ProtoName());
  // Compared as a pointer: gtest prints a smart pointer's message, where g++ 12 warns falsely.
  ASSERT_NE(stock.get(), nullptr) << m.ProtoName();
  ASSERT_TRUE(stock->ParseFromArray(want.data(), static_cast<int>(want.size())));
  EXPECT_EQ(static_cast<int64_t>(stock->ByteSizeLong()), n);
  std::string again;
  ASSERT_TRUE(stock->SerializeToString(&again));
  EXPECT_EQ(ToHex(again), ToHex(want));
}

// Decoding `hex` into a new record succeeds, gives a record equal to `want` (same texts) and
// encodes again to `reencoded`.
template <class T>
void ExpectDecodes(std::string_view hex, const T& want, std::string_view reencoded) {
  T m;
  ovrt::Error err = m.Unmarshal(Hex(hex));
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  EXPECT_TRUE(m.Equal(&want)) << m.String() << "\n vs " << want.String();
  EXPECT_EQ(m.String(), want.String());
  EXPECT_EQ(m.SourceString(), want.SourceString());
  auto [b, e] = m.Marshal();
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(ToHex(b), Norm(reencoded));
}

// Decoding `hex` into a new record fails with exactly `want` (an error value, by identity) or with
// the text `want_text`.
template <class T>
void ExpectDecodeError(std::string_view hex, const ovrt::Error& want, std::string_view want_text) {
  T m;
  ovrt::Error err = m.Unmarshal(Hex(hex));
  ASSERT_NE(err, nullptr) << "decoded as " << m.String();
  if (want != nullptr) {
    EXPECT_TRUE(ovrt::Is(err, want)) << "got " << ovrt::Text(err) << ", want " << ovrt::Text(want);
  } else {
    EXPECT_EQ(ovrt::Text(err), want_text);
  }
}

// The compact and the source text form, through the free functions (null-safe) and the methods.
template <class T>
void ExpectText(const T* m, std::string_view str, std::string_view src) {
  EXPECT_EQ(String(m), str);
  EXPECT_EQ(SourceString(m), src);
  if (m != nullptr) {
    EXPECT_EQ(m->String(), str);
    EXPECT_EQ(m->SourceString(), src);
  }
}

// Equality both ways round, by pointer and by value.
template <class T>
void ExpectEqual(const T* a, const T* b, bool want) {
  EXPECT_EQ(Equal(a, b), want);
  EXPECT_EQ(Equal(b, a), want);
  if (a != nullptr) {
    EXPECT_EQ(a->Equal(b), want);
  }
  if (a != nullptr && b != nullptr) {
    EXPECT_EQ(a->Equal(*b), want);  // by value
  }
}

// A table row: its name and the check it runs.
struct Row {
  std::string name;
  std::function<void()> check;
};
inline void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.check();
  }
}

template <class T>
Row Wire(std::string name, std::shared_ptr<T> m, std::string hex) {
  return {std::move(name), [m, hex] { ExpectWire(*m, hex); }};
}
template <class T>
Row Decodes(std::string name, std::string hex, std::shared_ptr<T> want, std::string reencoded) {
  return {std::move(name), [hex, want, reencoded] { ExpectDecodes(hex, *want, reencoded); }};
}
template <class T>
Row Fails(std::string name, std::string hex, ovrt::Error want) {
  return {std::move(name), [hex, want] { ExpectDecodeError<T>(hex, want, ""); }};
}
template <class T>
Row FailsWith(std::string name, std::string hex, std::string text) {
  return {std::move(name), [hex, text] { ExpectDecodeError<T>(hex, nullptr, text); }};
}
template <class T>
Row Text(std::string name, std::shared_ptr<T> m, std::string str, std::string src) {
  return {std::move(name), [m, str, src] { ExpectText<T>(m.get(), str, src); }};
}
template <class T>
Row Eq(std::string name, std::shared_ptr<T> a, std::shared_ptr<T> b, bool want) {
  return {std::move(name), [a, b, want] { ExpectEqual<T>(a.get(), b.get(), want); }};
}

// The message's descriptor index in `file` (the package's compressed file descriptor) and its
// registration under `package` + `name` (package with its trailing dot, "ov.cloudapi.").
template <class T, class File>
Row RegisteredIn(const File& file, std::string package, int index, std::string name) {
  return {name, [file, package, index, name] {
            ovrt::DescriptorRef ref = T::Descriptor();
            EXPECT_EQ(ref.file.data(), file.data());
            EXPECT_EQ(ref.path, std::vector<int>{index});
            auto [proto, err] = ovrt::MessageDescriptorProto(ref);
            ASSERT_EQ(err, nullptr);
            google::protobuf::DescriptorProto d;
            ASSERT_TRUE(d.ParseFromArray(proto.data(), static_cast<int>(proto.size())));
            EXPECT_EQ(d.name(), name);
            const ovrt::MessageType* t = ovrt::FindMessageType(package + name);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(*t->type, typeid(T));
            EXPECT_EQ(t->make()->ProtoName(), package + name);
            EXPECT_EQ(T().ProtoName(), package + name);
          }};
}

// The field numbers and JSON names the schema declares for a message, in declaration order.
inline std::string DeclaredFields(const std::string& full_name) {
  const ovrt::MessageType* t = ovrt::FindMessageType(full_name);
  if (t == nullptr) return "unregistered";
  auto [proto, err] = ovrt::MessageDescriptorProto(t->descriptor());
  if (err) return ovrt::Text(err);
  google::protobuf::DescriptorProto d;
  d.ParseFromArray(proto.data(), static_cast<int>(proto.size()));
  std::string s;
  for (const auto& f : d.field()) {
    if (!s.empty()) s += ' ';
    s += std::to_string(f.number()) + ":" + f.json_name();
  }
  return s;
}

}  // namespace rows

// ================================================================================================
// Case structs that hold makers of records, seen as ovrt::Message.
// ================================================================================================
namespace cases {

using Maker = std::function<std::shared_ptr<ovrt::Message>()>;

// A maker of a record of type T, filled by `set`.
template <class T>
Maker Make(std::function<void(T&)> set = {}) {
  return [set] {
    auto m = std::make_shared<T>();
    if (set) set(*m);
    return std::static_pointer_cast<ovrt::Message>(m);
  };
}

// A new, empty record of the registered type of `m`; null when it is not registered.
inline std::unique_ptr<ovrt::Message> NewOfSameType(const ovrt::Message& m) {
  const ovrt::MessageType* t = ovrt::FindMessageType(typeid(m));
  return t == nullptr ? nullptr : t->make();
}

struct EncodeCase {
  const char* name;
  Maker make;
  ovrt::Bytes want;
  bool stock = true;  // false where the stock code checks what ours does not (UTF-8 of strings)
};

// Size, the three encoders, decoding back and the stock code's reading of the same bytes.
inline void CheckEncodes(const EncodeCase& c) {
  SCOPED_TRACE(c.name);
  std::shared_ptr<ovrt::Message> m = c.make();
  const int64_t n = static_cast<int64_t>(c.want.size());
  EXPECT_EQ(m->Size(), n);

  auto [bytes, err] = m->Marshal();
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  EXPECT_EQ(ToHex(bytes), ToHex(c.want));

  // MarshalTo fills the front of a longer buffer, MarshalToSizedBuffer its end.
  ovrt::Bytes front(c.want.size() + 3, 0xee), back(c.want.size() + 3, 0xee);
  auto [n1, e1] = m->MarshalTo(front);
  EXPECT_EQ(e1, nullptr);
  EXPECT_EQ(n1, n);
  EXPECT_EQ(ToHex(front), ToHex(Cat({c.want, Rep(0xee, 3)})));
  auto [n2, e2] = m->MarshalToSizedBuffer(back);
  EXPECT_EQ(e2, nullptr);
  EXPECT_EQ(n2, n);
  EXPECT_EQ(ToHex(back), ToHex(Cat({Rep(0xee, 3), c.want})));

  // Decoding the bytes gives the same record back.
  std::unique_ptr<ovrt::Message> d = NewOfSameType(*m);
  ASSERT_NE(d, nullptr) << "type not registered";
  ovrt::Error derr = d->Unmarshal(c.want);
  ASSERT_EQ(derr, nullptr) << ovrt::Text(derr);
  EXPECT_EQ(d->String(), m->String());
  auto [again, aerr] = d->Marshal();
  ASSERT_EQ(aerr, nullptr) << ovrt::Text(aerr);
  EXPECT_EQ(ToHex(again), ToHex(c.want));

  // The stock code reads the bytes and writes the very same bytes.
  if (!c.stock) return;
  bool parsed = false;
  std::string stock = StockReencode(std::string(m->ProtoName()), c.want, &parsed);
  EXPECT_TRUE(parsed) << "stock code refuses the bytes";
  EXPECT_EQ(ToHex(stock), ToHex(c.want));
}

struct DecodeCase {
  const char* name;
  Maker make;  // the record decoded into
  ovrt::Bytes in;
  std::string want_string;        // compact form afterwards (also after a failure)
  std::string want_err = "";      // "" = success
  ovrt::Error want_is = nullptr;  // the error value it must be (identity), when given
};

// Decoding `in` into the made record succeeds or fails as the case says; the record's compact
// form afterwards is `want_string`.
inline void CheckDecodes(const DecodeCase& c) {
  SCOPED_TRACE(c.name);
  std::shared_ptr<ovrt::Message> m = c.make();
  ovrt::Error err = m->Unmarshal(c.in);
  if (c.want_err.empty()) {
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
  } else {
    EXPECT_EQ(ovrt::Text(err), c.want_err);
    if (c.want_is) {
      EXPECT_TRUE(ovrt::Is(err, c.want_is)) << "not the expected error value";
    }
  }
  EXPECT_EQ(m->String(), c.want_string);
}

struct TextCase {
  const char* name;
  Maker make;
  std::string want;
};

// The compact (String) and the source (SourceString) text form of the made record.
inline void CheckString(const TextCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.make()->String(), c.want);
}
inline void CheckSourceString(const TextCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.make()->SourceString(), c.want);
}

// A message type, its descriptor and its index among the file's top-level messages.
struct RegCase {
  const char* name;
  ovrt::DescriptorRef ref;
  const std::type_info* type;
  int index;
};
// The descriptor points into `file` (a package's compressed file descriptor) at `index`, the
// file's message there has the case's name, and the type is registered as `package` + name.
inline void CheckRegistered(const RegCase& c, const google::protobuf::FileDescriptorProto& fd,
                            std::span<const uint8_t> file, const std::string& package) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.ref.file.data(), file.data());
  EXPECT_EQ(c.ref.path, std::vector<int>{c.index});
  ASSERT_LT(c.index, fd.message_type_size());
  EXPECT_EQ(fd.message_type(c.index).name(), c.name);
  const ovrt::MessageType* t = ovrt::FindMessageType(package + c.name);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t->type, *c.type);
}

// `base` with its first `from` replaced by `to`: a record's compact form with one field changed.
inline std::string With(std::string base, std::string_view from, std::string_view to) {
  size_t at = base.find(from);
  if (at == std::string::npos) return "(no " + std::string(from) + " in " + base + ")";
  return base.replace(at, from.size(), to);
}

// Kept undeclared bytes of a wrapper, written as hex.
inline std::optional<ovrt::Bytes> Kept(std::string_view hex) { return Hex(hex); }

inline std::shared_ptr<types::BoolValue> BoolW(bool v, std::optional<ovrt::Bytes> kept = std::nullopt) {
  return Wrapper<types::BoolValue>(v, std::move(kept));
}
inline std::shared_ptr<types::StringValue> StrW(std::string v, std::optional<ovrt::Bytes> kept = std::nullopt) {
  return Wrapper<types::StringValue>(std::move(v), std::move(kept));
}
inline std::shared_ptr<types::Int64Value> IntW(int64_t v, std::optional<ovrt::Bytes> kept = std::nullopt) {
  return Wrapper<types::Int64Value>(v, std::move(kept));
}

}  // namespace cases

}  // namespace schema_cases
