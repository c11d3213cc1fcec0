#include "gen/fields.h"

#include <cstdio>

namespace ovgen {

namespace {

using FD = pb::FieldDescriptor;

int WireType(const FD* f) {
  if (f->is_repeated() && f->is_packable()) return 2;
  switch (f->type()) {
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
      return 1;
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
      return 5;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE:
      return 2;
    default:
      return 0;
  }
}

std::string Hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

// The C++ and source-form names of the plain scalar types, by protobuf's C++ type.
struct ScalarNames {
  FD::CppType cpp_type;
  const char* cpp;     // the record member's type
  const char* source;  // a list's element type in the source-like form
};
constexpr ScalarNames kScalars[] = {
    {FD::CPPTYPE_BOOL, "bool", "bool"},         {FD::CPPTYPE_INT32, "int32_t", "int32"},
    {FD::CPPTYPE_INT64, "int64_t", "int64"},    {FD::CPPTYPE_UINT32, "uint32_t", "uint32"},
    {FD::CPPTYPE_UINT64, "uint64_t", "uint64"}, {FD::CPPTYPE_DOUBLE, "double", "float64"},
};
const ScalarNames* FindScalar(const FD* f) {
  for (const auto& s : kScalars) {
    if (s.cpp_type == f->cpp_type()) return &s;
  }
  return nullptr;
}

// The C++ type of a field's values (validated schemas hold no other kinds).
std::string ScalarType(const FD* f) {
  if (const ScalarNames* s = FindScalar(f)) return s->cpp;
  if (f->cpp_type() == FD::CPPTYPE_ENUM) return QualifiedType(f->enum_type());
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) return QualifiedType(f->message_type());
  return f->type() == FD::TYPE_BYTES ? "::ovrt::Bytes" : "std::string";
}

// The element type text of a list in the source-like form ("int64", "float64", "cloudpb.ArtifactType").
std::string SourceElemType(const FD* f) {
  if (const ScalarNames* s = FindScalar(f)) return s->source;
  if (f->cpp_type() == FD::CPPTYPE_ENUM) return TypePackage(f->enum_type()->file()) + "." + RecordName(f->enum_type());
  return "string";
}

// The compact text of a nested record, qualified by its package when it is of another package
// (the well-known types qualify their own text in the run time).
std::string CompactRecord(const FD* owner, const pb::Descriptor* d, const std::string& ptr) {
  std::string pkg = TypePackage(d->file());
  if (d->file() == owner->file()) return "::" + pkg + "::String(" + ptr + ")";
  if (IsWellKnown(d->file())) return "::types::QualifiedString(" + ptr + ")";
  return "::" + pkg + "::String(" + ptr + ", \"" + pkg + ".\")";
}

std::string SourceRecord(const pb::Descriptor* d, const std::string& ptr) {
  return "::" + TypePackage(d->file()) + "::SourceString(" + ptr + ")";
}

// ---- the kinds' templates ------------------------------------------------------------------------
// The type's own pieces (presence, size, writing, reading, comparison, texts) are overloads of the
// run time's ovrt::field, chosen by the member's C++ type, so one table serves every scalar type.

// Singular values: bool, integers, enums, double, string, bytes.
constexpr Templates kValue{
    .size = "if (::ovrt::field::IsSet(m.$name$)) n += $keylen$ + ::ovrt::field::SizeOf(m.$name$);\n",
    .write = "if (::ovrt::field::IsSet(m.$name$)) {\n"
             "  p = ::ovrt::field::Put(b, p, m.$name$);\n"
             "  $putkey$\n"
             "}\n",
    .parse = "if (wt != $wt$) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
             "if (::ovrt::Error err = ::ovrt::field::Read(r, m.$name$)) return err;\n",
    .equal = "if (!::ovrt::field::Same(a.$name$, b.$name$)) return false;\n",
    .compact = "s += ::ovrt::field::Compact(m.$name$);\n",
    .compact_field = "s.append(\"$name$:\").append(::ovrt::field::Compact(m.$name$)).append(\",\");\n",
    .source = "s.append(\"$name$: \").append(::ovrt::field::Source(m.$name$)).append(\",\\n\");\n",
};
// A value as a oneof member: always written; decoded into a new wrapper.
void ValueMember(Templates& t) {
  t.size = "n += $keylen$ + ::ovrt::field::SizeOf(m.$name$);\n";
  t.write = "p = ::ovrt::field::Put(b, p, m.$name$);\n$putkey$\n";
  t.parse = "if (wt != $wt$) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
            "$type$ v{};\n"
            "if (::ovrt::Error err = ::ovrt::field::Read(r, v)) return err;\n"
            "m.$oneof$ = std::make_shared<$wrapper$>(std::move(v));\n";
}

// Singular messages (of this package, of another, and the well-known types).
constexpr Templates kMessage{
    .size = "if (m.$name$) n += $keylen$ + ::ovrt::wire::SizeDelimited(m.$name$->Size());\n",
    .write = "if (m.$name$) {\n"
             "  int64_t q = m.$name$->WriteBackward(b, p);\n"
             "  p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));\n"
             "  $putkey$\n"
             "}\n",
    .parse = "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
             "if (::ovrt::Error err = r.SingularMessage(m.$name$)) return err;\n",
    .equal = "if (!$msgpkg$::Equal(a.$name$.get(), b.$name$.get())) return false;\n",
    .compact = "s += $compactrec$;\n",
    .compact_field = "s += \"$name$:\";\ns += $compactrec$;\ns += \",\";\n",
    .source = "if (m.$name$) {\n"
              "  s += \"$name$: \";\n"
              "  s += $sourcerec$;\n"
              "  s += \",\\n\";\n"
              "}\n",
    .discard = "if (m.$name$) m.$name$->XXX_DiscardUnknown();\n",
};
// A message as a oneof member: another occurrence of the member that is set merges into its
// record, as a singular message field does; otherwise a new record, which replaces the member on
// success.
void MessageMember(Templates& t) {
  t.parse = "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
            "if (m.$oneof$ && m.$oneof$->FieldNumber() == $num$) {\n"
            "  if (::ovrt::Error err = r.SingularMessage(static_cast<$wrapper$&>(*m.$oneof$).$name$)) return err;\n"
            "} else {\n"
            "  auto v = std::make_shared<$msgtype$>();\n"
            "  if (::ovrt::Error err = r.Message(*v)) return err;\n"
            "  m.$oneof$ = std::make_shared<$wrapper$>(std::move(v));\n"
            "}\n";
  t.source = "s += $sourcerec$;\n";
}

// Lists of scalars: one packed field holding every element.
constexpr Templates kScalarList{
    .size = "if (m.$name$ && !m.$name$->empty()) n += $keylen$ + "
            "::ovrt::wire::SizeDelimited(::ovrt::field::SizePacked(*m.$name$));\n",
    .write = "if (m.$name$ && !m.$name$->empty()) {\n"
             "  int64_t q = ::ovrt::field::PutPacked(b, p, *m.$name$);\n"
             "  p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));\n"
             "  $putkey$\n"
             "}\n",
    .parse = "if (wt == 2) {\n"
             "  if (::ovrt::Error err = ::ovrt::field::ReadPacked(r, m.$name$)) return err;\n"
             "} else if (wt == $elemwt$) {\n"
             "  if (::ovrt::Error err = ::ovrt::field::ReadElement(r, m.$name$)) return err;\n"
             "} else {\n"
             "  return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
             "}\n",
    .equal = "if (!::ovrt::EqualList(a.$name$, b.$name$)) return false;\n",
    .compact_field = "s += \"$name$:\";\n"
                     "::ovrt::print::CompactList(s, m.$name$, ::ovrt::field::CompactFn{});\n"
                     "s += \",\";\n",
    .source = "s += \"$name$: \";\n"
              "::ovrt::print::SourceList(s, m.$name$, \"$elemtype$\", ::ovrt::field::SourceFn{});\n"
              "s += \",\\n\";\n",
};
// Lists of strings: one field per element; the texts and equality of the scalar lists.
void StringList(Templates& t) {
  t.size = "if (m.$name$) {\n"
           "  for (const std::string& e : *m.$name$) n += $keylen$ + ::ovrt::field::SizeOf(e);\n"
           "}\n";
  t.write = "if (m.$name$) {\n"
            "  for (size_t i = m.$name$->size(); i-- > 0;) {\n"
            "    p = ::ovrt::field::Put(b, p, (*m.$name$)[i]);\n"
            "    $putkey$\n"
            "  }\n"
            "}\n";
  t.parse = "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
            "std::string v;\n"
            "if (::ovrt::Error err = r.String(v)) return err;\n"
            "if (!m.$name$) m.$name$.emplace();\n"
            "m.$name$->push_back(std::move(v));\n";
}

// The compact text of a list of messages or a map: "$open${", each element's text ($elemtext$,
// over the loop variable $each$) and ",", then "}".
constexpr const char* kCompactCollection =
    "s += \"$name$:\";\n"
    "s += \"$open${\";\n"
    "if (m.$name$) {\n"
    "  for (const auto& $each$ : *m.$name$) {\n"
    "    $elemtext$\n"
    "    s += \",\";\n"
    "  }\n"
    "}\n"
    "s += \"}\";\n"
    "s += \",\";\n";

// Lists of messages. A null element (against the rules) is counted and written as an empty record.
constexpr Templates kMessageList{
    .size = "if (m.$name$) {\n"
            "  for (const auto& e : *m.$name$) n += $keylen$ + ::ovrt::wire::SizeDelimited($msgpkg$::Size(e.get()));\n"
            "}\n",
    .write = "if (m.$name$) {\n"
             "  for (size_t i = m.$name$->size(); i-- > 0;) {\n"
             "    const auto& e = (*m.$name$)[i];\n"
             "    int64_t q = e ? e->WriteBackward(b, p) : p;\n"
             "    p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));\n"
             "    $putkey$\n"
             "  }\n"
             "}\n",
    .parse = "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
             "if (::ovrt::Error err = r.AppendMessage(m.$name$)) return err;\n",
    .equal = "if (!::ovrt::EqualRecords(a.$name$, b.$name$,\n"
             "                          static_cast<bool (*)(const $msgtype$*, const $msgtype$*)>(&$msgpkg$::Equal))) {\n"
             "  return false;\n"
             "}\n",
    .compact_field = kCompactCollection,
    .source = "if (m.$name$) {\n"
              "  s += \"$name$: []*$qual${\";\n"
              "  for (size_t i = 0; i < m.$name$->size(); i++) {\n"
              "    if (i > 0) s += \", \";\n"
              "    s += $sourceelem$;\n"
              "  }\n"
              "  s += \"},\\n\";\n"
              "}\n",
    .discard = "if (m.$name$) {\n  for (auto& e : *m.$name$) if (e) e->XXX_DiscardUnknown();\n}\n",
};

// Maps from string to string; the value's own pieces are variables ($valsize$, $valsource$, ...).
constexpr Templates kMap{
    .size = "if (m.$name$) {\n"
            "  for (const auto& [k, v] : *m.$name$) {\n"
            "    int64_t e = 1 + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(k.size()));\n"
            "    $valsize$\n"
            "    n += $keylen$ + ::ovrt::wire::SizeDelimited(e);\n"
            "  }\n"
            "}\n",
    .write = "if (m.$name$) {\n"
             "  for (auto it = m.$name$->rbegin(); it != m.$name$->rend(); ++it) {\n"
             "    int64_t end = p;\n"
             "    p = ::ovrt::wire::PutKey1(b, ::ovrt::wire::PutDelimited(b, p, it->second.data(), it->second.size()), "
             "0x12);\n"
             "    p = ::ovrt::wire::PutKey1(b, ::ovrt::wire::PutDelimited(b, p, it->first.data(), it->first.size()), 0x0a);\n"
             "    p = ::ovrt::wire::PutVarint(b, p, static_cast<uint64_t>(end - p));\n"
             "    $putkey$\n"
             "  }\n"
             "}\n",
    .parse = "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
             "if (::ovrt::Error err = r.$entry$(m.$name$, $skip$)) return err;\n",
    .equal = "if (!::ovrt::EqualStringMap(a.$name$, b.$name$)) return false;\n",
    .compact_field = kCompactCollection,
    .source = "if (m.$name$) {\n"
              "  s += \"$name$: map[string]$valtext${\";\n"
              "  for (const auto& [k, v] : *m.$name$) {\n"
              "    s += ::ovrt::QuoteString(k);\n"
              "    s += \": \";\n"
              "    s += $valsource$;\n"
              "    s += \",\";\n"
              "  }\n"
              "  s += \"},\\n\";\n"
              "}\n",
};
// Maps from string to a message: the value is written when set, compared and dropped as a record.
void MessageMap(Templates& t) {
  t.write = "if (m.$name$) {\n"
            "  for (auto it = m.$name$->rbegin(); it != m.$name$->rend(); ++it) {\n"
            "    int64_t end = p;\n"
            "    if (it->second) {\n"
            "      int64_t q = it->second->WriteBackward(b, p);\n"
            "      p = ::ovrt::wire::PutKey1(b, ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q)), 0x12);\n"
            "    }\n"
            "    p = ::ovrt::wire::PutKey1(b, ::ovrt::wire::PutDelimited(b, p, it->first.data(), it->first.size()), 0x0a);\n"
            "    p = ::ovrt::wire::PutVarint(b, p, static_cast<uint64_t>(end - p));\n"
            "    $putkey$\n"
            "  }\n"
            "}\n";
  t.equal = "if (!::ovrt::EqualRecordMap(a.$name$, b.$name$,\n"
            "                            static_cast<bool (*)(const $valmsg$*, const $valmsg$*)>(&$valpkg$::Equal))) {\n"
            "  return false;\n"
            "}\n";
  t.discard = "if (m.$name$) {\n  for (auto& [k, v] : *m.$name$) if (v) v->XXX_DiscardUnknown();\n}\n";
}

// ---- the kinds' variables ------------------------------------------------------------------------

// The member and getter types of a field held as `type`: a const reference to the member, and a
// static zero for a null record.
void HeldTypes(Vars& v, const std::string& type) {
  v["type"] = type;
  v["gettype"] = "const " + type + "&";
  v["getzero"] = "::ovrt::ZeroOf<" + type + ">()";
}

Templates ValueKind(const FD* f, bool in_oneof, Vars& v) {
  Templates t = kValue;
  if (in_oneof) ValueMember(t);
  if (f->cpp_type() == FD::CPPTYPE_STRING) {
    HeldTypes(v, f->type() == FD::TYPE_BYTES ? "std::optional<::ovrt::Bytes>" : "std::string");
    return t;
  }
  // Scalars are held, returned and zeroed by value.
  v["type"] = v["gettype"] = ScalarType(f);
  v["getzero"] = v["type"] + "{}";
  t.declare = "$type$ $name${};\n";
  return t;
}

Templates MessageKind(const FD* f, bool in_oneof, Vars& v) {
  Templates t = kMessage;
  if (in_oneof) MessageMember(t);
  HeldTypes(v, "std::shared_ptr<" + v["msgtype"] + ">");
  v["compactrec"] = CompactRecord(f, f->message_type(), "m." + v["name"] + ".get()");
  v["sourcerec"] = SourceRecord(f->message_type(), "m." + v["name"] + ".get()");
  return t;
}

Templates ListKind(const FD* f, Vars& v) {
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
    const pb::Descriptor* d = f->message_type();
    HeldTypes(v, "std::optional<std::vector<std::shared_ptr<" + v["msgtype"] + ">>>");
    v["open"] = "[]*" + RecordName(d);
    v["each"] = "e";
    v["elemtext"] = "s += " + CompactRecord(f, d, "e.get()") + ";";
    v["qual"] = TypePackage(d->file()) + "." + RecordName(d);
    v["sourceelem"] = SourceRecord(d, "(*m." + v["name"] + ")[i].get()");
    return kMessageList;
  }
  Templates t = kScalarList;
  HeldTypes(v, "std::optional<std::vector<" + ScalarType(f) + ">>");
  v["elemtype"] = SourceElemType(f);
  v["elemwt"] = f->cpp_type() == FD::CPPTYPE_DOUBLE ? "1" : "0";
  if (f->cpp_type() == FD::CPPTYPE_STRING) StringList(t);
  return t;
}

Templates MapKind(const FD* f, Vars& v) {
  Templates t = kMap;
  v["each"] = "[k, v]";
  const FD* value = f->message_type()->map_value();
  if (value->cpp_type() != FD::CPPTYPE_MESSAGE) {
    HeldTypes(v, "std::optional<std::map<std::string, std::string>>");
    v["valsize"] = "e += 1 + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(v.size()));";
    v["valtext"] = "string";
    v["elemtext"] = "s.append(k).append(\": \").append(v);";
    v["valsource"] = "::ovrt::QuoteString(v)";
    v["entry"] = "StringMapEntry";
    v["open"] = "map[string]string";
    return t;
  }
  MessageMap(t);
  const pb::Descriptor* d = value->message_type();
  v["valmsg"] = QualifiedType(d);
  v["valpkg"] = "::" + TypePackage(d->file());
  HeldTypes(v, "std::optional<std::map<std::string, std::shared_ptr<" + v["valmsg"] + ">>>");
  v["valsize"] = "if (v) e += 1 + ::ovrt::wire::SizeDelimited(v->Size());";
  v["valtext"] = "*" + RecordName(d);
  v["elemtext"] = "s.append(k).append(\": \").append(" + v["valpkg"] + "::String(v.get()));";
  v["valsource"] = v["valpkg"] + "::SourceString(v.get())";
  v["entry"] = "MessageMapEntry";
  v["open"] = "map[string]" + v["valtext"];
  return t;
}

}  // namespace

// The variables that every kind has; validated schemas have keys of one or two bytes.
FieldGenerator::FieldGenerator(const FD* f, bool in_oneof) : f_(f) {
  Vars& v = vars_;
  v["name"] = FieldName(f);
  v["num"] = std::to_string(f->number());
  int wt = f->is_map() ? 2 : WireType(f);
  v["wt"] = std::to_string(wt);
  uint32_t key = (static_cast<uint32_t>(f->number()) << 3) | static_cast<uint32_t>(wt);
  v["keylen"] = key < 0x80 ? "1" : "2";
  v["putkey"] = key < 0x80 ? "p = ::ovrt::wire::PutKey1(b, p, " + Hex(key) + ");"
                           : "p = ::ovrt::wire::PutKey2(b, p, " + Hex((key & 0x7f) | 0x80) + ", " + Hex(key >> 7) + ");";
  v["skip"] = "skip" + FileSuffix(f->file());
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
    v["msgtype"] = QualifiedType(f->message_type());
    v["msgpkg"] = "::" + TypePackage(f->message_type()->file());
  }
  if (in_oneof) {
    v["oneof"] = OneofName(f->containing_oneof());
    v["wrapper"] = WrapperName(f);
  }
  if (f->is_map()) {
    templates_ = MapKind(f, v);
  } else if (f->is_repeated()) {
    templates_ = ListKind(f, v);
  } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
    templates_ = MessageKind(f, in_oneof, v);
  } else {
    templates_ = ValueKind(f, in_oneof, v);
  }
}

std::string FieldGenerator::ProtobufTag() const {
  const FD* f = f_;
  std::string s;
  int wt = WireType(f);
  if (f->is_map() || (f->is_repeated() && f->cpp_type() == FD::CPPTYPE_MESSAGE)) wt = 2;
  if (f->is_repeated() && f->is_packable()) {
    wt = (f->cpp_type() == FD::CPPTYPE_DOUBLE) ? 1 : 0;
  }
  s += wt == 0 ? "varint" : wt == 1 ? "fixed64" : wt == 5 ? "fixed32" : "bytes";
  s += "," + std::to_string(f->number());
  s += f->is_repeated() ? ",rep" : ",opt";
  if (f->is_repeated() && f->is_packable()) s += ",packed";
  s += ",name=" + f->name();
  if (f->json_name() != f->name()) s += ",json=" + f->json_name();
  s += ",proto3";
  if (f->cpp_type() == FD::CPPTYPE_ENUM) s += ",enum=" + EnumRegisteredName(f->enum_type());
  if (f->containing_oneof() != nullptr) s += ",oneof";
  return s;
}

std::unique_ptr<FieldGenerator> MakeFieldGenerator(const FD* f, bool in_oneof) {
  return std::make_unique<FieldGenerator>(f, in_oneof);
}

}  // namespace ovgen
