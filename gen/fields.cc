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

// The scalar C++ type of a field's values.
std::string ScalarType(const FD* f) {
  switch (f->cpp_type()) {
    case FD::CPPTYPE_BOOL:
      return "bool";
    case FD::CPPTYPE_INT32:
      return "int32_t";
    case FD::CPPTYPE_INT64:
      return "int64_t";
    case FD::CPPTYPE_UINT32:
      return "uint32_t";
    case FD::CPPTYPE_UINT64:
      return "uint64_t";
    case FD::CPPTYPE_DOUBLE:
      return "double";
    case FD::CPPTYPE_ENUM:
      return QualifiedType(f->enum_type());
    case FD::CPPTYPE_STRING:
      return f->type() == FD::TYPE_BYTES ? "::ovrt::Bytes" : "std::string";
    case FD::CPPTYPE_MESSAGE:
      return QualifiedType(f->message_type());
    default:
      std::fprintf(stderr, "protoc-gen-ov: unsupported type of field %s\n", f->full_name().c_str());
      std::abort();
  }
}

// The element type text of a list in the source-like form ("int64", "float64", "cloudpb.ArtifactType").
std::string SourceElemType(const FD* f) {
  switch (f->cpp_type()) {
    case FD::CPPTYPE_BOOL:
      return "bool";
    case FD::CPPTYPE_INT32:
      return "int32";
    case FD::CPPTYPE_INT64:
      return "int64";
    case FD::CPPTYPE_UINT32:
      return "uint32";
    case FD::CPPTYPE_UINT64:
      return "uint64";
    case FD::CPPTYPE_DOUBLE:
      return "float64";
    case FD::CPPTYPE_ENUM:
      return TypePackage(f->enum_type()->file()) + "." + RecordName(f->enum_type());
    case FD::CPPTYPE_STRING:
      return "string";
    default:
      return "?";
  }
}

// The compact text of a nested record, qualified by its package when it is of another package.
std::string CompactRecord(const FD* owner, const pb::Descriptor* d, const std::string& ptr) {
  std::string pkg = TypePackage(d->file());
  std::string text = "::" + pkg + "::String(" + ptr + ")";
  if (d->file() == owner->file()) return text;
  std::string name = RecordName(d);
  return "::ovrt::ReplaceFirst(" + text + ", \"" + name + "\", \"" + pkg + "." + name + "\")";
}

std::string SourceRecord(const pb::Descriptor* d, const std::string& ptr) {
  return "::" + TypePackage(d->file()) + "::SourceString(" + ptr + ")";
}

std::string ParseVarintInto(const FD* f, const std::string& target) {
  std::string conv;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      conv = "static_cast<int32_t>(static_cast<uint32_t>(v))";
      break;
    case FD::CPPTYPE_UINT32:
      conv = "static_cast<uint32_t>(v)";
      break;
    case FD::CPPTYPE_INT64:
      conv = "static_cast<int64_t>(v)";
      break;
    case FD::CPPTYPE_UINT64:
      conv = "v";
      break;
    case FD::CPPTYPE_ENUM:
      conv = "static_cast<" + QualifiedType(f->enum_type()) + ">(static_cast<int32_t>(static_cast<uint32_t>(v)))";
      break;
    default:
      conv = "v != 0";
  }
  return target + " = " + conv;
}

// ---- singular scalars: bool, integers, enums, double ----------------------------------------------

class ScalarField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  std::string Type() const override { return ScalarType(f_); }
  std::string GetterType() const override { return Type(); }
  std::string GetterZero() const override { return Type() + "{}"; }

  void Declare(Printer& p) const override { p.Print(vars_, "$type$ $name${};\n"); }

  std::string Present() const {
    if (in_oneof_) return "true";
    if (f_->cpp_type() == FD::CPPTYPE_BOOL) return "m.$name$";
    if (f_->cpp_type() == FD::CPPTYPE_ENUM) return "static_cast<int32_t>(m.$name$) != 0";
    return "m.$name$ != 0";
  }
  std::string Payload() const {
    switch (f_->cpp_type()) {
      case FD::CPPTYPE_BOOL:
        return "1";
      case FD::CPPTYPE_DOUBLE:
        return "8";
      case FD::CPPTYPE_INT32:
        return "::ovrt::wire::SizeVarint32(m.$name$)";
      case FD::CPPTYPE_ENUM:
        return "::ovrt::wire::SizeVarint32(static_cast<int32_t>(m.$name$))";
      default:
        return "::ovrt::wire::SizeVarint(static_cast<uint64_t>(m.$name$))";
    }
  }
  void Size(Printer& p) const override {
    if (in_oneof_) {
      p.Print(vars_, ("n += $keylen$ + " + Payload() + ";\n").c_str());
    } else {
      p.Print(vars_, ("if (" + Present() + ") n += $keylen$ + " + Payload() + ";\n").c_str());
    }
  }
  void Write(Printer& p) const override {
    std::string put;
    switch (f_->cpp_type()) {
      case FD::CPPTYPE_BOOL:
        put = "b[--p] = m.$name$ ? 1 : 0;\n";
        break;
      case FD::CPPTYPE_DOUBLE:
        put = "p = ::ovrt::wire::PutDouble(b, p, m.$name$);\n";
        break;
      case FD::CPPTYPE_INT32:
        put = "p = ::ovrt::wire::PutVarint32(b, p, m.$name$);\n";
        break;
      case FD::CPPTYPE_ENUM:
        put = "p = ::ovrt::wire::PutVarint32(b, p, static_cast<int32_t>(m.$name$));\n";
        break;
      default:
        put = "p = ::ovrt::wire::PutVarint(b, p, static_cast<uint64_t>(m.$name$));\n";
    }
    if (in_oneof_) {
      p.Print(vars_, (put + "$putkey$\n").c_str());
      return;
    }
    p.Print(vars_, ("if (" + Present() + ") {\n").c_str());
    p.Indent();
    p.Print(vars_, (put + "$putkey$\n").c_str());
    p.Outdent();
    p.Print("}\n");
  }
  void Parse(Printer& p) const override {
    p.Print(vars_, "if (wt != $wt$) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n");
    bool whole = in_oneof_ || f_->cpp_type() == FD::CPPTYPE_BOOL;
    if (f_->cpp_type() == FD::CPPTYPE_DOUBLE) {
      if (in_oneof_) {
        p.Print(vars_,
                "double v;\n"
                "if (::ovrt::Error err = r.Double(v)) return err;\n"
                "m.$oneof$ = std::make_shared<$wrapper$>(v);\n");
      } else {
        p.Print(vars_, "if (::ovrt::Error err = r.Double(m.$name$)) return err;\n");
      }
      return;
    }
    if (whole) {
      p.Print(vars_, "uint64_t v;\nif (::ovrt::Error err = r.Varint(v)) return err;\n");
      if (in_oneof_) {
        std::string conv = ParseVarintInto(f_, "auto x");
        p.Print(vars_, (conv + ";\nm.$oneof$ = std::make_shared<$wrapper$>(x);\n").c_str());
      } else {
        p.Print(vars_, (ParseVarintInto(f_, "m.$name$") + ";\n").c_str());
      }
      return;
    }
    // Integers and enums keep the bits read so far when their varint is cut short.
    p.Print(vars_,
            ("uint64_t v = 0;\n"
             "::ovrt::Error err = r.Varint(v);\n" +
             ParseVarintInto(f_, "m.$name$") +
             ";\n"
             "if (err) return err;\n")
                .c_str());
  }
  void Equal(Printer& p) const override { p.Print(vars_, "if (!(a.$name$ == b.$name$)) return false;\n"); }
  void Compact(Printer& p) const override {
    p.Print(vars_, ("s += " + CompactValue(f_, "m.$name$") + ";\n").c_str());
  }
  void Source(Printer& p) const override {
    p.Print(vars_, ("s += \"$name$: \";\ns += " + SourceValue(f_, "m.$name$") + ";\ns += \",\\n\";\n").c_str());
  }
};

// ---- string and bytes -------------------------------------------------------------------------

class StringField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  bool bytes() const { return f_->type() == FD::TYPE_BYTES; }
  std::string Type() const override { return bytes() ? "std::optional<::ovrt::Bytes>" : "std::string"; }
  std::string GetterType() const override { return "const " + Type() + "&"; }
  std::string GetterZero() const override { return "::ovrt::ZeroOf<" + Type() + ">()"; }
  void Declare(Printer& p) const override { p.Print(vars_, "$type$ $name$;\n"); }
  std::string Present() const {
    if (in_oneof_) return "true";
    return bytes() ? "m.$name$ && !m.$name$->empty()" : "!m.$name$.empty()";
  }
  std::string Len() const { return bytes() ? "(m.$name$ ? m.$name$->size() : 0)" : "m.$name$.size()"; }
  void Size(Printer& p) const override {
    p.Print(vars_, ("if (" + Present() + ") n += $keylen$ + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(" +
                    Len() + "));\n")
                       .c_str());
  }
  void Write(Printer& p) const override {
    std::string data = bytes() ? "(m.$name$ ? m.$name$->data() : nullptr)" : "m.$name$.data()";
    p.Print(vars_, ("if (" + Present() + ") {\n").c_str());
    p.Indent();
    p.Print(vars_, ("p = ::ovrt::wire::PutDelimited(b, p, " + data + ", " + Len() + ");\n$putkey$\n").c_str());
    p.Outdent();
    p.Print("}\n");
  }
  void Parse(Printer& p) const override {
    p.Print(vars_, "if (wt != 2) return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n");
    if (in_oneof_) {
      p.Print(vars_, bytes() ? "std::optional<::ovrt::Bytes> v;\nif (::ovrt::Error err = r.Bytes(v)) return err;\n"
                             : "std::string v;\nif (::ovrt::Error err = r.String(v)) return err;\n");
      p.Print(vars_, "m.$oneof$ = std::make_shared<$wrapper$>(std::move(v));\n");
      return;
    }
    p.Print(vars_, bytes() ? "if (::ovrt::Error err = r.Bytes(m.$name$)) return err;\n"
                           : "if (::ovrt::Error err = r.String(m.$name$)) return err;\n");
  }
  void Equal(Printer& p) const override {
    p.Print(vars_, bytes() ? "if (!::ovrt::EqualBytes(a.$name$, b.$name$)) return false;\n"
                           : "if (a.$name$ != b.$name$) return false;\n");
  }
  void Compact(Printer& p) const override {
    p.Print(vars_, ("s += " + CompactValue(f_, "m.$name$") + ";\n").c_str());
  }
  void Source(Printer& p) const override {
    p.Print(vars_, ("s += \"$name$: \";\ns += " + SourceValue(f_, "m.$name$") + ";\ns += \",\\n\";\n").c_str());
  }
};

// ---- singular messages (of this package, of another, and the well-known types) -----------------

class MessageField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  std::string Type() const override { return "std::shared_ptr<" + vars_.at("msgtype") + ">"; }
  std::string GetterType() const override { return "const std::shared_ptr<" + vars_.at("msgtype") + ">&"; }
  std::string GetterZero() const override { return "::ovrt::ZeroOf<std::shared_ptr<" + vars_.at("msgtype") + ">>()"; }
  void Declare(Printer& p) const override { p.Print(vars_, "std::shared_ptr<$msgtype$> $name$;\n"); }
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

// ---- repeated scalars (packed) ------------------------------------------------------------------

class RepeatedScalarField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  std::string Elem() const { return ScalarType(f_); }
  std::string Type() const override { return "std::optional<std::vector<" + Elem() + ">>"; }
  std::string GetterType() const override { return "const " + Type() + "&"; }
  std::string GetterZero() const override { return "::ovrt::ZeroOf<" + Type() + ">()"; }
  void Declare(Printer& p) const override { p.Print(vars_, "$type$ $name$;\n"); }
  std::string PayloadSize() const {
    if (f_->cpp_type() == FD::CPPTYPE_BOOL) return "static_cast<int64_t>(m.$name$->size())";
    if (f_->cpp_type() == FD::CPPTYPE_DOUBLE) return "8 * static_cast<int64_t>(m.$name$->size())";
    return "::ovrt::wire::SizePackedVarints(*m.$name$)";
  }
  void Size(Printer& p) const override {
    p.Print(vars_, ("if (m.$name$ && !m.$name$->empty()) n += $keylen$ + ::ovrt::wire::SizeDelimited(" +
                    PayloadSize() + ");\n")
                       .c_str());
  }
  void Write(Printer& p) const override {
    std::string put = f_->cpp_type() == FD::CPPTYPE_BOOL     ? "PutPackedBools"
                      : f_->cpp_type() == FD::CPPTYPE_DOUBLE ? "PutPackedDoubles"
                                                             : "PutPackedVarints";
    p.Print(vars_, ("if (m.$name$ && !m.$name$->empty()) {\n"
                    "  int64_t q = ::ovrt::wire::" +
                    put +
                    "(b, p, *m.$name$);\n"
                    "  p = ::ovrt::wire::PutVarint(b, q, static_cast<uint64_t>(p - q));\n"
                    "  $putkey$\n"
                    "}\n")
                       .c_str());
  }
  void Parse(Printer& p) const override {
    if (f_->cpp_type() == FD::CPPTYPE_BOOL) {
      p.Print(vars_,
              "if (wt == 2) {\n"
              "  if (::ovrt::Error err = r.PackedBools(m.$name$)) return err;\n"
              "} else if (wt == 0) {\n"
              "  if (::ovrt::Error err = r.BoolElement(m.$name$)) return err;\n"
              "} else {\n"
              "  return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
              "}\n");
    } else if (f_->cpp_type() == FD::CPPTYPE_DOUBLE) {
      p.Print(vars_,
              "if (wt == 2) {\n"
              "  if (::ovrt::Error err = r.PackedDoubles(m.$name$)) return err;\n"
              "} else if (wt == 1) {\n"
              "  if (::ovrt::Error err = r.DoubleElement(m.$name$)) return err;\n"
              "} else {\n"
              "  return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
              "}\n");
    } else {
      Vars v = vars_;
      v["reserve"] = f_->cpp_type() == FD::CPPTYPE_ENUM ? "false" : "true";
      p.Print(v,
              "if (wt == 2) {\n"
              "  if (::ovrt::Error err = r.PackedVarints(m.$name$, $reserve$)) return err;\n"
              "} else if (wt == 0) {\n"
              "  if (::ovrt::Error err = r.VarintElement(m.$name$)) return err;\n"
              "} else {\n"
              "  return ::ovrt::wire::WrongWireType(wt, \"$name$\");\n"
              "}\n");
    }
  }
  void Equal(Printer& p) const override { p.Print(vars_, "if (!::ovrt::EqualList(a.$name$, b.$name$)) return false;\n"); }
  // The formatting function of one element, as a function pointer.
  std::string Formatter(bool source) const {
    switch (f_->cpp_type()) {
      case FD::CPPTYPE_BOOL:
        return "&::ovrt::FormatBool";
      case FD::CPPTYPE_INT32:
      case FD::CPPTYPE_INT64:
        return "&::ovrt::FormatInt";
      case FD::CPPTYPE_UINT32:
      case FD::CPPTYPE_UINT64:
        return source ? "&::ovrt::FormatHex" : "&::ovrt::FormatUint";
      case FD::CPPTYPE_DOUBLE:
        return "&::ovrt::FormatDouble";
      case FD::CPPTYPE_ENUM:
        return source ? "&::ovrt::print::EnumNumber<" + Elem() + ">"
                      : "static_cast<std::string (*)(" + Elem() + ")>(&::" + TypePackage(f_->enum_type()->file()) +
                            "::String)";
      default:
        return "?";
    }
  }
  void Compact(Printer& p) const override {
    p.Print(vars_, ("::ovrt::print::CompactList(s, m.$name$, " + Formatter(false) + ");\n").c_str());
  }
  void Source(Printer& p) const override {
    Vars v = vars_;
    v["elemtype"] = SourceElemType(f_);
    p.Print(v, ("s += \"$name$: \";\n::ovrt::print::SourceList(s, m.$name$, \"$elemtype$\", " + Formatter(true) +
                ");\ns += \",\\n\";\n")
                   .c_str());
  }
};

// ---- repeated strings ---------------------------------------------------------------------------

class RepeatedStringField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  std::string Type() const override { return "std::optional<std::vector<std::string>>"; }
  std::string GetterType() const override { return "const " + Type() + "&"; }
  std::string GetterZero() const override { return "::ovrt::ZeroOf<" + Type() + ">()"; }
  void Declare(Printer& p) const override { p.Print(vars_, "$type$ $name$;\n"); }
  void Size(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (const std::string& e : *m.$name$) n += $keylen$ + ::ovrt::wire::SizeDelimited(static_cast<int64_t>(e.size()));\n"
            "}\n");
  }
  void Write(Printer& p) const override {
    p.Print(vars_,
            "if (m.$name$) {\n"
            "  for (size_t i = m.$name$->size(); i-- > 0;) {\n"
            "    const std::string& e = (*m.$name$)[i];\n"
            "    p = ::ovrt::wire::PutDelimited(b, p, e.data(), e.size());\n"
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
  void Equal(Printer& p) const override { p.Print(vars_, "if (!::ovrt::EqualList(a.$name$, b.$name$)) return false;\n"); }
  void Compact(Printer& p) const override {
    p.Print(vars_, "::ovrt::print::CompactList(s, m.$name$, &::ovrt::print::Raw);\n");
  }
  void Source(Printer& p) const override {
    p.Print(vars_,
            "s += \"$name$: \";\n"
            "::ovrt::print::SourceList(s, m.$name$, \"string\", &::ovrt::QuoteString);\n"
            "s += \",\\n\";\n");
  }
};

// ---- repeated messages --------------------------------------------------------------------------

class RepeatedMessageField : public FieldGenerator {
 public:
  using FieldGenerator::FieldGenerator;
  std::string Type() const override { return "std::optional<std::vector<std::shared_ptr<" + vars_.at("msgtype") + ">>>"; }
  std::string GetterType() const override { return "const " + Type() + "&"; }
  std::string GetterZero() const override { return "::ovrt::ZeroOf<" + Type() + ">()"; }
  void Declare(Printer& p) const override { p.Print(vars_, "std::optional<std::vector<std::shared_ptr<$msgtype$>>> $name$;\n"); }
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
  std::string GetterType() const override { return "const " + Type() + "&"; }
  std::string GetterZero() const override { return "::ovrt::ZeroOf<" + Type() + ">()"; }
  void Declare(Printer& p) const override { p.Print(vars_, "std::optional<std::map<std::string, $valtype$>> $name$;\n"); }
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

std::string FieldGenerator::GetterZero() const { return "{}"; }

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

std::string CompactValue(const FD* f, const std::string& expr) {
  switch (f->cpp_type()) {
    case FD::CPPTYPE_BOOL:
      return "::ovrt::FormatBool(" + expr + ")";
    case FD::CPPTYPE_INT32:
    case FD::CPPTYPE_INT64:
      return "::ovrt::FormatInt(" + expr + ")";
    case FD::CPPTYPE_UINT32:
    case FD::CPPTYPE_UINT64:
      return "::ovrt::FormatUint(" + expr + ")";
    case FD::CPPTYPE_DOUBLE:
      return "::ovrt::FormatDouble(" + expr + ")";
    case FD::CPPTYPE_ENUM:
      return "::" + TypePackage(f->enum_type()->file()) + "::String(" + expr + ")";
    case FD::CPPTYPE_STRING:
      return f->type() == FD::TYPE_BYTES ? "::ovrt::BytesString(" + expr + ")" : expr;
    default:
      return "?";
  }
}

std::string SourceValue(const FD* f, const std::string& expr) {
  switch (f->cpp_type()) {
    case FD::CPPTYPE_BOOL:
      return "::ovrt::FormatBool(" + expr + ")";
    case FD::CPPTYPE_INT32:
    case FD::CPPTYPE_INT64:
      return "::ovrt::FormatInt(" + expr + ")";
    case FD::CPPTYPE_UINT32:
    case FD::CPPTYPE_UINT64:
      return "::ovrt::FormatHex(" + expr + ")";
    case FD::CPPTYPE_DOUBLE:
      return "::ovrt::FormatDouble(" + expr + ")";
    case FD::CPPTYPE_ENUM:
      return "::ovrt::FormatInt(static_cast<int32_t>(" + expr + "))";
    case FD::CPPTYPE_STRING:
      return f->type() == FD::TYPE_BYTES ? "::ovrt::BytesSourceString(" + expr + ")" : "::ovrt::QuoteString(" + expr + ")";
    default:
      return "?";
  }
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
  if (f->cpp_type() == FD::CPPTYPE_STRING) return std::make_unique<StringField>(f, in_oneof);
  if (f->type() == FD::TYPE_FLOAT || f->type() == FD::TYPE_FIXED32 || f->type() == FD::TYPE_SFIXED32 ||
      f->type() == FD::TYPE_FIXED64 || f->type() == FD::TYPE_SFIXED64 || f->type() == FD::TYPE_SINT32 ||
      f->type() == FD::TYPE_SINT64 || f->type() == FD::TYPE_GROUP) {
    std::fprintf(stderr, "protoc-gen-ov: field type of %s is not supported\n", f->full_name().c_str());
    std::abort();
  }
  return std::make_unique<ScalarField>(f, in_oneof);
}

}  // namespace ovgen
