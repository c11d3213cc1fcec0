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

// ---- singular values: bool, integers, enums, double, string, bytes -------------------------------
// The type's own pieces (presence, size, writing, reading, comparison, texts) are overloads of the
// run time's ovrt::field, chosen by the member's C++ type.

class ValueField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  bool ByValue() const { return f_->cpp_type() != FD::CPPTYPE_STRING; }
  std::string Type() const override {
    if (ByValue()) return ScalarType(f_);
    return f_->type() == FD::TYPE_BYTES ? "std::optional<::ovrt::Bytes>" : "std::string";
  }
  std::string GetterType() const override { return ByValue() ? Type() : "const " + Type() + "&"; }
  std::string GetterZero() const override { return ByValue() ? Type() + "{}" : "::ovrt::ZeroOf<" + Type() + ">()"; }
  void Declare(Printer& p) const override { p.Print(vars_, ByValue() ? "$type$ $name${};\n" : "$type$ $name$;\n"); }
  void Size(Printer& p) const override {
    p.Print(vars_, in_oneof_ ? "n += $keylen$ + ::ovrt::field::SizeOf(m.$name$);\n"
                             : "if (::ovrt::field::IsSet(m.$name$)) n += $keylen$ + ::ovrt::field::SizeOf(m.$name$);\n");
  }
  void Write(Printer& p) const override { IfSet(p, "p = ::ovrt::field::Put(b, p, m.$name$);\n$putkey$\n"); }
  void Parse(Printer& p) const override {
    p.Print(vars_, "if (wt != $wt$) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n");
    p.Print(vars_, in_oneof_ ? "$type$ v{};\n"
                               "if (::ovrt::Error err = ::ovrt::field::Read(r, v)) return err;\n"
                               "m.$oneof$ = std::make_shared<$wrapper$>(std::move(v));\n"
                             : "if (::ovrt::Error err = ::ovrt::field::Read(r, m.$name$)) return err;\n");
  }
  void Equal(Printer& p) const override { p.Print(vars_, "if (!::ovrt::field::Same(a.$name$, b.$name$)) return false;\n"); }
  void Compact(Printer& p) const override { p.Print(vars_, "s += ::ovrt::field::Compact(m.$name$);\n"); }
  void CompactField(Printer& p) const override {
    p.Print(vars_, "s.append(\"$name$:\").append(::ovrt::field::Compact(m.$name$)).append(\",\");\n");
  }
  void Source(Printer& p) const override {
    p.Print(vars_, "s.append(\"$name$: \").append(::ovrt::field::Source(m.$name$)).append(\",\\n\");\n");
  }

 private:
  // Prints `body` under the field's presence test; a oneof member is always written.
  void IfSet(Printer& p, const char* body) const {
    if (in_oneof_) {
      p.Print(vars_, body);
      return;
    }
    p.Print(vars_, "if (::ovrt::field::IsSet(m.$name$)) {\n");
    p.Indent();
    p.Print(vars_, body);
    p.Outdent();
    p.Print("}\n");
  }
};

// ---- singular messages (of this package, of another, and the well-known types) -----------------

class MessageField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  std::string Type() const override { return "std::shared_ptr<" + vars_.at("msgtype") + ">"; }
  void Size(Printer& p) const override {
    p.Print(vars_, "if (m.$name$) n += $keylen$ + ::ovrt::wire::SizeDelimited(m.$name$->Size());\n");
  }
  void Write(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  int64_t q = m.$name$->WriteBackward(b, p);\n"
            "  p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));\n"
            "  $putkey$\n"
            "}\n");
  }
  void Parse(Printer& p) const override {
    p.Print(vars_, "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n");
    if (in_oneof_) {
      // A oneof member always decodes into a new record, which replaces the member on success.
      p.Print(vars_,
              "auto v = std::make_shared<$msgtype$>();\n"
              "if (::ovrt::Error err = r.Message(*v)) return err;\n"
              "m.$oneof$ = std::make_shared<$wrapper$>(std::move(v));\n");
      return;
    }
    p.Print(vars_, "if (::ovrt::Error err = r.SingularMessage(m.$name$)) return err;\n");
  }
  void Equal(Printer& p) const override {
    p.Print(vars_, "if (!$msgpkg$::Equal(a.$name$.get(), b.$name$.get())) return false;\n");
  }
  void Compact(Printer& p) const override {
    p.Print(vars_, ("s += " + CompactRecord(f_, f_->message_type(), "m.$name$.get()") + ";\n").c_str());
  }
  void Source(Printer& p) const override {
    if (in_oneof_) {
      p.Print(vars_, ("s += " + SourceRecord(f_->message_type(), "m.$name$.get()") + ";\n").c_str());
      return;
    }
    p.Print(vars_, ("if (m.$name$) {\n  s += \"$name$: \";\n  s += " +
                    SourceRecord(f_->message_type(), "m.$name$.get()") + ";\n  s += \",\\n\";\n}\n")
                       .c_str());
  }
  void Discard(Printer& p) const override { p.Print(vars_, "if (m.$name$) m.$name$->XXX_DiscardUnknown();\n"); }
};

// ---- repeated values: scalars (packed) and strings ------------------------------------------------

class RepeatedValueField : public FieldGenerator {
 public:
  RepeatedValueField(const FD* f, bool in_oneof) : FieldGenerator(f, in_oneof) { vars_["elemtype"] = SourceElemType(f); }
  std::string Type() const override { return "std::optional<std::vector<" + ScalarType(f_) + ">>"; }
  void Equal(Printer& p) const override { p.Print(vars_, "if (!::ovrt::EqualList(a.$name$, b.$name$)) return false;\n"); }
  void Compact(Printer& p) const override {
    p.Print(vars_, "::ovrt::print::CompactList(s, m.$name$, ::ovrt::field::CompactFn{});\n");
  }
  void Source(Printer& p) const override {
    p.Print(vars_,
            "s += \"$name$: \";\n"
            "::ovrt::print::SourceList(s, m.$name$, \"$elemtype$\", ::ovrt::field::SourceFn{});\n"
            "s += \",\\n\";\n");
  }
};

// Packed: one field holding every element.
class RepeatedScalarField : public RepeatedValueField {
 public:
  RepeatedScalarField(const FD* f, bool in_oneof) : RepeatedValueField(f, in_oneof) {
    vars_["elemwt"] = f->cpp_type() == FD::CPPTYPE_DOUBLE ? "1" : "0";
  }
  void Size(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$ && !m.$name$->empty()) n += $keylen$ + "
            "::ovrt::wire::SizeDelimited(::ovrt::field::SizePacked(*m.$name$));\n");
  }
  void Write(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$ && !m.$name$->empty()) {\n"
            "  int64_t q = ::ovrt::field::PutPacked(b, p, *m.$name$);\n"
            "  p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));\n"
            "  $putkey$\n"
            "}\n");
  }
  void Parse(Printer& p) const override {
    p.Print(vars_,
            "if (wt == 2) {\n"
            "  if (::ovrt::Error err = ::ovrt::field::ReadPacked(r, m.$name$)) return err;\n"
            "} else if (wt == $elemwt$) {\n"
            "  if (::ovrt::Error err = ::ovrt::field::ReadElement(r, m.$name$)) return err;\n"
            "} else {\n"
            "  return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
            "}\n");
  }
};

// Strings: one field per element.
class RepeatedStringField : public RepeatedValueField {
 public:
  using RepeatedValueField::RepeatedValueField;
  void Size(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (const std::string& e : *m.$name$) n += $keylen$ + ::ovrt::field::SizeOf(e);\n"
            "}\n");
  }
  void Write(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (size_t i = m.$name$->size(); i-- > 0;) {\n"
            "    p = ::ovrt::field::Put(b, p, (*m.$name$)[i]);\n"
            "    $putkey$\n"
            "  }\n"
            "}\n");
  }
  void Parse(Printer& p) const override {
    p.Print(vars_,
            "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
            "std::string v;\n"
            "if (::ovrt::Error err = r.String(v)) return err;\n"
            "if (!m.$name$) m.$name$.emplace();\n"
            "m.$name$->push_back(std::move(v));\n");
  }
};

// ---- repeated messages --------------------------------------------------------------------------

class RepeatedMessageField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  std::string Type() const override { return "std::optional<std::vector<std::shared_ptr<" + vars_.at("msgtype") + ">>>"; }
  void Size(Printer& p) const override {
    // A null element (against the rules) is counted and written as an empty record.
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (const auto& e : *m.$name$) n += $keylen$ + ::ovrt::wire::SizeDelimited($msgpkg$::Size(e.get()));\n"
            "}\n");
  }
  void Write(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (size_t i = m.$name$->size(); i-- > 0;) {\n"
            "    const auto& e = (*m.$name$)[i];\n"
            "    int64_t q = e ? e->WriteBackward(b, p) : p;\n"
            "    p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));\n"
            "    $putkey$\n"
            "  }\n"
            "}\n");
  }
  void Parse(Printer& p) const override {
    p.Print(vars_,
            "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
            "if (::ovrt::Error err = r.AppendMessage(m.$name$)) return err;\n");
  }
  void Equal(Printer& p) const override {
    p.Print(vars_,
            "if (!::ovrt::EqualRecords(a.$name$, b.$name$,\n"
            "                          static_cast<bool (*)(const $msgtype$*, const $msgtype$*)>(&$msgpkg$::Equal))) {\n"
            "  return false;\n"
            "}\n");
  }
  void Compact(Printer& p) const override {
    Vars v = vars_;
    v["short"] = RecordName(f_->message_type());
    v["elem"] = CompactRecord(f_, f_->message_type(), "e.get()");
    p.Print(v,
            "s += \"[]*$short${\";\n"
            "if (m.$name$) {\n"
            "  for (const auto& e : *m.$name$) {\n"
            "    s += $elem$;\n"
            "    s += \",\";\n"
            "  }\n"
            "}\n"
            "s += \"}\";\n");
  }
  void Source(Printer& p) const override {
    Vars v = vars_;
    v["qual"] = TypePackage(f_->message_type()->file()) + "." + RecordName(f_->message_type());
    v["elem"] = SourceRecord(f_->message_type(), "(*m.$name$)[i].get()");
    std::string elem = v["elem"];
    size_t pos = elem.find("$name$");
    elem.replace(pos, 6, vars_.at("name"));
    v["elem"] = elem;
    p.Print(v,
            "if (m.$name$) {\n"
            "  s += \"$name$: []*$qual${\";\n"
            "  for (size_t i = 0; i < m.$name$->size(); i++) {\n"
            "    if (i > 0) s += \", \";\n"
            "    s += $elem$;\n"
            "  }\n"
            "  s += \"},\\n\";\n"
            "}\n");
  }
  void Discard(Printer& p) const override {
    p.Print(vars_, "if (m.$name$) {\n  for (auto& e : *m.$name$) if (e) e->XXX_DiscardUnknown();\n}\n");
  }
};

// ---- maps from string to string or to a message --------------------------------------------------

class MapField : public FieldGenerator {
 public:
  MapField(const FD* f, bool in_oneof) : FieldGenerator(f, in_oneof) {
    value_ = f->message_type()->map_value();
    msg_ = value_->cpp_type() == FD::CPPTYPE_MESSAGE;
    if (f->message_type()->map_key()->cpp_type() != FD::CPPTYPE_STRING ||
        (!msg_ && value_->type() != FD::TYPE_STRING)) {
      std::fprintf(stderr, "protoc-gen-ov: only maps from string to string or to a message are supported (%s)\n",
                   f->full_name().c_str());
      std::abort();
    }
    if (msg_) {
      vars_["valtype"] = "std::shared_ptr<" + QualifiedType(value_->message_type()) + ">";
      vars_["valmsg"] = QualifiedType(value_->message_type());
      vars_["valpkg"] = "::" + TypePackage(value_->message_type()->file());
      vars_["valshort"] = RecordName(value_->message_type());
    } else {
      vars_["valtype"] = "std::string";
    }
  }
  std::string Type() const override { return "std::optional<std::map<std::string, " + vars_.at("valtype") + ">>"; }
  void Size(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (const auto& [k, v] : *m.$name$) {\n"
            "    int64_t e = 1 + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(k.size()));\n");
    p.Print(vars_, msg_ ? "    if (v) e += 1 + ::ovrt::wire::SizeDelimited(v->Size());\n"
                        : "    e += 1 + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(v.size()));\n");
    p.Print(vars_,
            "    n += $keylen$ + ::ovrt::wire::SizeDelimited(e);\n"
            "  }\n"
            "}\n");
  }
  void Write(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (auto it = m.$name$->rbegin(); it != m.$name$->rend(); ++it) {\n"
            "    int64_t end = p;\n");
    if (msg_) {
      p.Print(vars_,
              "    if (it->second) {\n"
              "      int64_t q = it->second->WriteBackward(b, p);\n"
              "      p = ::ovrt::wire::PutKey1(b, ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q)), 0x12);\n"
              "    }\n");
    } else {
      p.Print(vars_,
              "    p = ::ovrt::wire::PutKey1(b, ::ovrt::wire::PutDelimited(b, p, it->second.data(), it->second.size()), "
              "0x12);\n");
    }
    p.Print(vars_,
            "    p = ::ovrt::wire::PutKey1(b, ::ovrt::wire::PutDelimited(b, p, it->first.data(), it->first.size()), 0x0a);\n"
            "    p = ::ovrt::wire::PutVarint(b, p, static_cast<uint64_t>(end - p));\n"
            "    $putkey$\n"
            "  }\n"
            "}\n");
  }
  void Parse(Printer& p) const override {
    p.Print(vars_, "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n");
    p.Print(vars_, msg_ ? "if (::ovrt::Error err = r.MessageMapEntry(m.$name$, $skip$)) return err;\n"
                        : "if (::ovrt::Error err = r.StringMapEntry(m.$name$, $skip$)) return err;\n");
  }
  void Equal(Printer& p) const override {
    if (msg_) {
      p.Print(vars_,
              "if (!::ovrt::EqualRecordMap(a.$name$, b.$name$,\n"
              "                            static_cast<bool (*)(const $valmsg$*, const $valmsg$*)>(&$valpkg$::Equal))) {\n"
              "  return false;\n"
              "}\n");
    } else {
      p.Print(vars_, "if (!::ovrt::EqualStringMap(a.$name$, b.$name$)) return false;\n");
    }
  }
  void Compact(Printer& p) const override {
    p.Print(vars_, msg_ ? "s += \"map[string]*$valshort${\";\n" : "s += \"map[string]string{\";\n");
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (const auto& [k, v] : *m.$name$) {\n"
            "    s += k;\n"
            "    s += \": \";\n");
    p.Print(vars_, msg_ ? "    s += $valpkg$::String(v.get());\n" : "    s += v;\n");
    p.Print(vars_,
            "    s += \",\";\n"
            "  }\n"
            "}\n"
            "s += \"}\";\n");
  }
  void Source(Printer& p) const override {
    p.Print(vars_, "if (m.$name$) {\n");
    p.Print(vars_, msg_ ? "  s += \"$name$: map[string]*$valshort${\";\n" : "  s += \"$name$: map[string]string{\";\n");
    p.Print(vars_,
            "  for (const auto& [k, v] : *m.$name$) {\n"
            "    s += ::ovrt::QuoteString(k);\n"
            "    s += \": \";\n");
    p.Print(vars_, msg_ ? "    s += $valpkg$::SourceString(v.get());\n" : "    s += ::ovrt::QuoteString(v);\n");
    p.Print(vars_,
            "    s += \",\";\n"
            "  }\n"
            "  s += \"},\\n\";\n"
            "}\n");
  }
  void Discard(Printer& p) const override {
    if (!msg_) return;
    p.Print(vars_, "if (m.$name$) {\n  for (auto& [k, v] : *m.$name$) if (v) v->XXX_DiscardUnknown();\n}\n");
  }

 private:
  const FD* value_;
  bool msg_;
};

}  // namespace

FieldGenerator::FieldGenerator(const FD* f, bool in_oneof) : f_(f), in_oneof_(in_oneof) {
  vars_["name"] = FieldName(f);
  vars_["num"] = std::to_string(f->number());
  int wt = WireType(f);
  if (f->is_map()) wt = 2;
  vars_["wt"] = std::to_string(wt);
  uint32_t key = (static_cast<uint32_t>(f->number()) << 3) | static_cast<uint32_t>(wt);
  if (key < 0x80) {
    vars_["keylen"] = "1";
    vars_["putkey"] = "p = ::ovrt::wire::PutKey1(b, p, " + Hex(key) + ");";
  } else if (key < 0x4000) {
    vars_["keylen"] = "2";
    vars_["putkey"] = "p = ::ovrt::wire::PutKey2(b, p, " + Hex((key & 0x7f) | 0x80) + ", " + Hex(key >> 7) + ");";
  } else {
    std::fprintf(stderr, "protoc-gen-ov: field number %d of %s needs a key of more than two bytes\n", f->number(),
                 f->full_name().c_str());
    std::abort();
  }
  vars_["skip"] = "skip" + FileSuffix(f->file());
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
    vars_["msgtype"] = QualifiedType(f->message_type());
    vars_["msgpkg"] = "::" + TypePackage(f->message_type()->file());
  }
  if (in_oneof) {
    vars_["oneof"] = OneofName(f->containing_oneof());
    vars_["wrapper"] = WrapperName(f);
  }
}

void FieldGenerator::Declare(Printer& p) const { p.Print(vars_, "$type$ $name$;\n"); }
std::string FieldGenerator::GetterType() const { return "const " + Type() + "&"; }
std::string FieldGenerator::GetterZero() const { return "::ovrt::ZeroOf<" + Type() + ">()"; }

void FieldGenerator::CompactField(Printer& p) const {
  p.Print(vars_, "s += \"$name$:\";\n");
  Compact(p);
  p.Print("s += \",\";\n");
}

void FieldGenerator::Init() { vars_["type"] = Type(); }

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

std::unique_ptr<FieldGenerator> MakeKind(const FD* f, bool in_oneof);

std::unique_ptr<FieldGenerator> MakeFieldGenerator(const FD* f, bool in_oneof) {
  std::unique_ptr<FieldGenerator> g = MakeKind(f, in_oneof);
  g->Init();
  return g;
}

std::unique_ptr<FieldGenerator> MakeKind(const FD* f, bool in_oneof) {
  if (f->is_map()) return std::make_unique<MapField>(f, in_oneof);
  if (f->is_repeated()) {
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) return std::make_unique<RepeatedMessageField>(f, in_oneof);
    if (f->cpp_type() == FD::CPPTYPE_STRING) {
      if (f->type() == FD::TYPE_BYTES) {
        std::fprintf(stderr, "protoc-gen-ov: repeated bytes are not supported (%s)\n", f->full_name().c_str());
        std::abort();
      }
      return std::make_unique<RepeatedStringField>(f, in_oneof);
    }
    return std::make_unique<RepeatedScalarField>(f, in_oneof);
  }
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) return std::make_unique<MessageField>(f, in_oneof);
  if (f->type() == FD::TYPE_FLOAT || f->type() == FD::TYPE_FIXED32 || f->type() == FD::TYPE_SFIXED32 ||
      f->type() == FD::TYPE_FIXED64 || f->type() == FD::TYPE_SFIXED64 || f->type() == FD::TYPE_SINT32 ||
      f->type() == FD::TYPE_SINT64 || f->type() == FD::TYPE_GROUP) {
    std::fprintf(stderr, "protoc-gen-ov: field type of %s is not supported\n", f->full_name().c_str());
    std::abort();
  }
  return std::make_unique<ValueField>(f, in_oneof);
}

}  // namespace ovgen
