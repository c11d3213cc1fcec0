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

// The type of a field as its schema declares it: scalar type names, and messages and enums named
// from the field's package (fully qualified when of another package).
std::string SchemaTypeName(const FD* f) {
  std::string full;
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) full = f->message_type()->full_name();
  if (f->cpp_type() == FD::CPPTYPE_ENUM) full = f->enum_type()->full_name();
  if (full.empty()) return f->type_name();
  const std::string& pkg = f->file()->package();
  bool local = !pkg.empty() && full.compare(0, pkg.size() + 1, pkg + ".") == 0;
  return local ? full.substr(pkg.size() + 1) : full;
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
// $key$ names the field's key constant, $keylen$ is its size in bytes.

// Singular values: bool, integers, enums, double, string, bytes.
constexpr Templates kValue{
    .size = R"cc(
      if (::ovrt::field::IsSet(m.$name$)) n += $keylen$ + ::ovrt::field::SizeOf(m.$name$);
    )cc",
    .write = R"cc(
      if (::ovrt::field::IsSet(m.$name$)) {
        p = ::ovrt::field::Put(b, p, m.$name$);
        p = ::ovrt::field::PutKey(b, p, $key$);
      }
    )cc",
    .parse = R"cc(
      if (wt != $wt$) return ::ovrt::wire::WrongWireType(wt, "$name$");
      if (::ovrt::Error err = ::ovrt::field::Read(r, m.$name$)) return err;
    )cc",
    .equal = R"cc(
      if (!::ovrt::field::Same(a.$name$, b.$name$)) return false;
    )cc",
    .compact = R"cc(
      s += ::ovrt::field::Compact(m.$name$);
    )cc",
    .compact_field = R"cc(
      s.append("$name$:").append(::ovrt::field::Compact(m.$name$)).append(",");
    )cc",
    .source = R"cc(
      s.append("$name$: ").append(::ovrt::field::Source(m.$name$)).append(",\n");
    )cc",
};
// A value as a oneof member: always written; decoded into a new wrapper.
void ValueMember(Templates& t) {
  t.size = R"cc(
    n += $keylen$ + ::ovrt::field::SizeOf(m.$name$);
  )cc";
  t.write = R"cc(
    p = ::ovrt::field::Put(b, p, m.$name$);
    p = ::ovrt::field::PutKey(b, p, $key$);
  )cc";
  t.parse = R"cc(
    if (wt != $wt$) return ::ovrt::wire::WrongWireType(wt, "$name$");
    $type$ v{};
    if (::ovrt::Error err = ::ovrt::field::Read(r, v)) return err;
    if (::ovrt::Error err = r.OneofValue<$wrapper$>(m.$oneof$, std::move(v))) return err;
  )cc";
}

// Singular messages (of this package, of another, and the well-known types).
constexpr Templates kMessage{
    .size = R"cc(
      if (m.$name$) n += $keylen$ + ::ovrt::wire::SizeDelimited(m.$name$->Size());
    )cc",
    .write = R"cc(
      if (m.$name$) p = ::ovrt::field::PutMessage(b, p, m.$name$.get(), $key$);
    )cc",
    .parse = R"cc(
      if (wt != 2) return ::ovrt::wire::WrongWireType(wt, "$name$");
      if (::ovrt::Error err = r.SingularMessage(m.$name$)) return err;
    )cc",
    .equal = R"cc(
      if (!$msgpkg$::Equal(a.$name$.get(), b.$name$.get())) return false;
    )cc",
    .compact = R"cc(
      s += $compactrec$;
    )cc",
    .compact_field = R"cc(
      s += "$name$:";
      s += $compactrec$;
      s += ",";
    )cc",
    .source = R"cc(
      if (m.$name$) {
        s += "$name$: ";
        s += $sourcerec$;
        s += ",\n";
      }
    )cc",
    .discard = R"cc(
      if (m.$name$) m.$name$->XXX_DiscardUnknown();
    )cc",
};
// A message as a oneof member: a new record in a new wrapper, which replaces whatever the oneof
// held once the record decoded whole (only the generic merge merges into the set member's record).
void MessageMember(Templates& t) {
  t.parse = R"cc(
    if (wt != 2) return ::ovrt::wire::WrongWireType(wt, "$name$");
    if (::ovrt::Error err = r.OneofMessage(m.$oneof$, &$wrapper$::$name$)) return err;
  )cc";
  t.source = R"cc(
    s += $sourcerec$;
  )cc";
}

// Lists of scalars: one packed field holding every element.
constexpr Templates kScalarList{
    .size = R"cc(
      if (m.$name$ && !m.$name$->empty()) n += $keylen$ + ::ovrt::wire::SizeDelimited(::ovrt::field::SizePacked(*m.$name$));
    )cc",
    .write = R"cc(
      if (m.$name$ && !m.$name$->empty()) {
        int64_t q = ::ovrt::field::PutPacked(b, p, *m.$name$);
        p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));
        p = ::ovrt::field::PutKey(b, p, $key$);
      }
    )cc",
    .parse = R"cc(
      if (wt == 2) {
        if (::ovrt::Error err = ::ovrt::field::ReadPacked(r, m.$name$)) return err;
      } else if (wt == $elemwt$) {
        if (::ovrt::Error err = ::ovrt::field::ReadElement(r, m.$name$)) return err;
      } else {
        return ::ovrt::wire::WrongWireType(wt, "$name$");
      }
    )cc",
    .equal = R"cc(
      if (!::ovrt::EqualList(a.$name$, b.$name$)) return false;
    )cc",
    .compact_field = R"cc(
      s += "$name$:";
      ::ovrt::print::CompactList(s, m.$name$, ::ovrt::field::CompactFn{});
      s += ",";
    )cc",
    .source = R"cc(
      s += "$name$: ";
      ::ovrt::print::SourceList(s, m.$name$, "$elemtype$", ::ovrt::field::SourceFn{});
      s += ",\n";
    )cc",
};
// Lists of strings: one field per element; the texts and equality of the scalar lists.
void StringList(Templates& t) {
  t.size = R"cc(
    if (m.$name$) {
      for (const std::string& e : *m.$name$) n += $keylen$ + ::ovrt::field::SizeOf(e);
    }
  )cc";
  t.write = R"cc(
    if (m.$name$) {
      for (size_t i = m.$name$->size(); i-- > 0;) {
        p = ::ovrt::field::Put(b, p, (*m.$name$)[i]);
        p = ::ovrt::field::PutKey(b, p, $key$);
      }
    }
  )cc";
  t.parse = R"cc(
    if (wt != 2) return ::ovrt::wire::WrongWireType(wt, "$name$");
    if (::ovrt::Error err = r.AppendString(m.$name$)) return err;
  )cc";
}

// Lists of messages. A null element (against the rules) is counted and written as an empty record.
constexpr Templates kMessageList{
    .size = R"cc(
      if (m.$name$) {
        for (const auto& e : *m.$name$) n += $keylen$ + ::ovrt::wire::SizeDelimited($msgpkg$::Size(e.get()));
      }
    )cc",
    .write = R"cc(
      if (m.$name$) {
        for (size_t i = m.$name$->size(); i-- > 0;) p = ::ovrt::field::PutMessage(b, p, (*m.$name$)[i].get(), $key$);
      }
    )cc",
    .parse = R"cc(
      if (wt != 2) return ::ovrt::wire::WrongWireType(wt, "$name$");
      if (::ovrt::Error err = r.AppendMessage(m.$name$)) return err;
    )cc",
    .equal = R"cc(
      if (!::ovrt::EqualRecords(a.$name$, b.$name$,
                                static_cast<bool (*)(const $msgtype$*, const $msgtype$*)>(&$msgpkg$::Equal))) {
        return false;
      }
    )cc",
    .compact_field = R"cc(
      s += "$name$:";
      ::ovrt::print::CompactElements(s, "[]*$recname${", m.$name$, [](std::string& t, const auto& e) { t += $compactelem$; });
      s += ",";
    )cc",
    .source = R"cc(
      if (m.$name$) {
        s += "$name$: []*$qual${";
        for (size_t i = 0; i < m.$name$->size(); i++) {
          if (i > 0) s += ", ";
          s += $sourceelem$;
        }
        s += "},\n";
      }
    )cc",
    .discard = R"cc(
      if (m.$name$) {
        for (auto& e : *m.$name$) if (e) e->XXX_DiscardUnknown();
      }
    )cc",
};

// Maps from string to string; $valtext$ is the value type's name in the texts, $valcompact$ and
// $valsource$ a value's two texts.
constexpr Templates kMap{
    .size = R"cc(
      if (m.$name$) {
        for (const auto& [k, v] : *m.$name$) {
          int64_t e = 1 + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(k.size()));
          e += 1 + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(v.size()));
          n += $keylen$ + ::ovrt::wire::SizeDelimited(e);
        }
      }
    )cc",
    .write = R"cc(
      if (m.$name$) {
        for (auto it = m.$name$->rbegin(); it != m.$name$->rend(); ++it) {
          int64_t end = p;
          p = ::ovrt::field::PutKey(b, ::ovrt::wire::PutDelimited(b, p, it->second.data(), it->second.size()), ::ovrt::field::kEntryValue);
          p = ::ovrt::field::PutKey(b, ::ovrt::wire::PutDelimited(b, p, it->first.data(), it->first.size()), ::ovrt::field::kEntryKey);
          p = ::ovrt::wire::PutVarint(b, p, static_cast<uint64_t>(end - p));
          p = ::ovrt::field::PutKey(b, p, $key$);
        }
      }
    )cc",
    .parse = R"cc(
      if (wt != 2) return ::ovrt::wire::WrongWireType(wt, "$name$");
      if (::ovrt::Error err = r.$entry$(m.$name$, $skip$)) return err;
    )cc",
    .equal = R"cc(
      if (!::ovrt::EqualStringMap(a.$name$, b.$name$)) return false;
    )cc",
    .compact_field = R"cc(
      s += "$name$:";
      ::ovrt::print::CompactElements(s, "map[string]$valtext${", m.$name$, [](std::string& t, const auto& kv) {
        const auto& [k, v] = kv;
        t.append(k).append(": ").append($valcompact$);
      });
      s += ",";
    )cc",
    .source = R"cc(
      if (m.$name$) {
        s += "$name$: map[string]$valtext${";
        for (const auto& [k, v] : *m.$name$) {
          s += ::ovrt::QuoteString(k);
          s += ": ";
          s += $valsource$;
          s += ",";
        }
        s += "},\n";
      }
    )cc",
};
// Maps from string to a message: the value is sized and written when set, compared and dropped as
// a record.
void MessageMap(Templates& t) {
  t.size = R"cc(
    if (m.$name$) {
      for (const auto& [k, v] : *m.$name$) {
        int64_t e = 1 + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(k.size()));
        if (v) e += 1 + ::ovrt::wire::SizeDelimited(v->Size());
        n += $keylen$ + ::ovrt::wire::SizeDelimited(e);
      }
    }
  )cc";
  t.write = R"cc(
    if (m.$name$) {
      for (auto it = m.$name$->rbegin(); it != m.$name$->rend(); ++it) {
        int64_t end = p;
        if (it->second) p = ::ovrt::field::PutMessage(b, p, it->second.get(), ::ovrt::field::kEntryValue);
        p = ::ovrt::field::PutKey(b, ::ovrt::wire::PutDelimited(b, p, it->first.data(), it->first.size()), ::ovrt::field::kEntryKey);
        p = ::ovrt::wire::PutVarint(b, p, static_cast<uint64_t>(end - p));
        p = ::ovrt::field::PutKey(b, p, $key$);
      }
    }
  )cc";
  t.equal = R"cc(
    if (!::ovrt::EqualRecordMap(a.$name$, b.$name$,
                                static_cast<bool (*)(const $valmsg$*, const $valmsg$*)>(&$valpkg$::Equal))) {
      return false;
    }
  )cc";
  t.discard = R"cc(
    if (m.$name$) {
      for (auto& [k, v] : *m.$name$) if (v) v->XXX_DiscardUnknown();
    }
  )cc";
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
    v["recname"] = RecordName(d);
    v["compactelem"] = CompactRecord(f, d, "e.get()");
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
  const FD* value = f->message_type()->map_value();
  if (value->cpp_type() != FD::CPPTYPE_MESSAGE) {
    HeldTypes(v, "std::optional<std::map<std::string, std::string>>");
    v["valtext"] = "string";
    v["valcompact"] = std::string("v");  // assigned as a string: g++ 12 warns falsely (-Wrestrict) on "v"
    v["valsource"] = "::ovrt::QuoteString(v)";
    v["entry"] = "StringMapEntry";
    return t;
  }
  MessageMap(t);
  const pb::Descriptor* d = value->message_type();
  v["valmsg"] = QualifiedType(d);
  v["valpkg"] = "::" + TypePackage(d->file());
  HeldTypes(v, "std::optional<std::map<std::string, std::shared_ptr<" + v["valmsg"] + ">>>");
  v["valtext"] = "*" + RecordName(d);
  v["valcompact"] = v["valpkg"] + "::String(v.get())";
  v["valsource"] = v["valpkg"] + "::SourceString(v.get())";
  v["entry"] = "MessageMapEntry";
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
  v["keylen"] = std::to_string(key < 0x80 ? 1 : 2);
  v["keyname"] = "k" + v["name"] + "Key";
  v["key"] = RecordName(f->containing_type()) + "::" + v["keyname"];
  v["decl"] = SchemaDeclaration(f);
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

std::string SchemaDeclaration(const FD* f) {
  std::string type = SchemaTypeName(f);
  if (f->is_map()) {
    type = "map<" + SchemaTypeName(f->message_type()->map_key()) + ", " + SchemaTypeName(f->message_type()->map_value()) + ">";
  } else if (f->is_repeated()) {
    type = "repeated " + type;
  }
  return type + " " + f->name() + " = " + std::to_string(f->number()) + ";";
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
  s += ',';
  s += std::to_string(f->number());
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
