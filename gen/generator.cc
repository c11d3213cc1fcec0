#include "gen/generator.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "gen/fields.h"
#include "gen/printer.h"
#include "gen/services.h"

namespace ovgen {

namespace {

using FD = pb::FieldDescriptor;

std::string Join(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + std::to_string(v[i]);
  return s;
}

// Every message of the file, depth first (a message before its nested messages), map entries left out.
void CollectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); i++) CollectMessages(d->nested_type(i), out);
}
void CollectEnums(const pb::Descriptor* d, std::vector<const pb::EnumDescriptor*>* out) {
  for (int i = 0; i < d->enum_type_count(); i++) out->push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); i++) CollectEnums(d->nested_type(i), out);
}

// The generators of one message, in the orders that its operations need.
struct MessageInfo {
  const pb::Descriptor* d;
  std::string name;       // record type
  std::string full;       // registered name
  std::string qualified;  // ::pkg::Record
  // Per field, in declaration order.
  std::vector<std::unique_ptr<FieldGenerator>> fields;
  // Oneof members' generators (wrapper role), per oneof.
  std::map<const pb::OneofDescriptor*, std::vector<std::unique_ptr<FieldGenerator>>> members;

  // An item is a plain field or a oneof (standing for all its members).
  struct Item {
    const FieldGenerator* field = nullptr;
    const pb::OneofDescriptor* oneof = nullptr;
  };
  std::vector<Item> declaration;  // the record's order: a oneof where its first member is declared
  std::vector<Item> by_number;    // compact text: a oneof at its lowest-numbered member
  std::vector<Item> descending;   // writing: a oneof at its highest-numbered member
};

MessageInfo MakeInfo(const pb::Descriptor* d) {
  MessageInfo info;
  info.d = d;
  info.name = RecordName(d);
  info.full = d->full_name();
  info.qualified = QualifiedType(d);
  std::set<const pb::OneofDescriptor*> seen;
  for (int i = 0; i < d->field_count(); i++) {
    const FD* f = d->field(i);
    const pb::OneofDescriptor* o = f->real_containing_oneof();
    if (o != nullptr) {
      info.members[o].push_back(MakeFieldGenerator(f, true));
      if (seen.insert(o).second) info.declaration.push_back({nullptr, o});
      continue;
    }
    info.fields.push_back(MakeFieldGenerator(f, false));
    info.declaration.push_back({info.fields.back().get(), nullptr});
  }
  // Orders by field number.
  struct Ranked {
    int low, high;
    MessageInfo::Item item;
  };
  std::vector<Ranked> ranked;
  for (const auto& item : info.declaration) {
    if (item.field) {
      int n = item.field->field()->number();
      ranked.push_back({n, n, item});
    } else {
      int low = 1 << 30, high = 0;
      for (int i = 0; i < item.oneof->field_count(); i++) {
        low = std::min(low, item.oneof->field(i)->number());
        high = std::max(high, item.oneof->field(i)->number());
      }
      ranked.push_back({low, high, item});
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.low < b.low; });
  for (auto& r : ranked) info.by_number.push_back(r.item);
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.high > b.high; });
  for (auto& r : ranked) info.descending.push_back(r.item);
  return info;
}

using Order = std::vector<MessageInfo::Item> MessageInfo::*;

// A record operation that is one loop over the fields: the function's head, the order of the
// fields, each field's template, a oneof's template ($o$ its member, $iface$ its interface), and
// the function's tail.
struct RecordOp {
  const char* head;
  Order order;
  Operation op;
  const char* oneof;
  const char* tail;
};

constexpr RecordOp kSizeOp{
    "int64_t $name$::Size() const {\n  [[maybe_unused]] const auto& m = *this;\n  int64_t n = 0;\n",
    &MessageInfo::declaration, &Templates::size, "if (m.$o$) n += m.$o$->Size();\n", "  return n;\n}\n\n"};
// Writing, highest field number first.
constexpr RecordOp kWriteOp{
    "int64_t $name$::WriteBackward([[maybe_unused]] uint8_t* b, int64_t p) const {\n"
    "  [[maybe_unused]] const auto& m = *this;\n",
    &MessageInfo::descending, &Templates::write, "if (m.$o$) p = m.$o$->WriteBackward(b, p);\n",
    "  return p;\n}\n\n"};
constexpr RecordOp kEqualOp{
    "bool Equal(const $name$* pa, const $name$* pb) {\n"
    "  if (pa == nullptr || pb == nullptr) return pa == pb;\n"
    "  [[maybe_unused]] const $name$& a = *pa;\n"
    "  [[maybe_unused]] const $name$& b = *pb;\n",
    &MessageInfo::declaration, &Templates::equal, "if (!::ovrt::EqualOneof(a.$o$, b.$o$)) return false;\n",
    "  return true;\n"
    "}\n"
    "bool Equal(const $name$* m, const ::ovrt::EqualArg& that) {\n"
    "  const $name$* o = nullptr;\n"
    "  if (int r = ::ovrt::EqualStart(m, that, &o); r >= 0) return r;\n"
    "  return ::$pkg$::Equal(m, o);\n"
    "}\n\n"};
// Compact text, in field-number order.
constexpr RecordOp kCompactOp{
    "std::string String(const $name$* pm, std::string_view qual) {\n"
    "  if (pm == nullptr) return \"nil\";\n"
    "  [[maybe_unused]] const $name$& m = *pm;\n"
    "  std::string s = ::ovrt::print::RecordOpen(qual, \"$name$\");\n",
    &MessageInfo::by_number, &Templates::compact_field,
    "s.append(\"$o$:\").append(m.$o$ ? m.$o$->String() : \"<nil>\").append(\",\");\n", "  return s + \"}\";\n}\n\n"};
// Source-like text, in declaration order.
constexpr RecordOp kSourceOp{
    "std::string SourceString(const $name$* pm) {\n"
    "  if (pm == nullptr) return \"nil\";\n"
    "  [[maybe_unused]] const $name$& m = *pm;\n"
    "  std::string s = \"&$pkg$.$name${\";\n",
    &MessageInfo::declaration, &Templates::source,
    "if (m.$o$) {\n  s += \"$o$: \";\n  s += m.$o$->SourceString();\n  s += \",\\n\";\n}\n", "  return s + \"}\";\n}\n\n"};
// Dropping kept undeclared fields (records with nothing to drop keep Message's empty one).
constexpr RecordOp kDiscardOp{"void $name$::XXX_DiscardUnknown() {\n  [[maybe_unused]] auto& m = *this;\n",
                              &MessageInfo::declaration, &Templates::discard,
                              "if (m.$o$) m.$o$->XXX_DiscardUnknown();\n", "}\n\n"};
// The record's members.
constexpr RecordOp kDeclareOp{"", &MessageInfo::declaration, &Templates::declare, "std::shared_ptr<$iface$> $o$;\n", ""};

// Prints the operation's field and oneof templates for every item of `items`.
void PrintItems(Printer& p, const std::vector<MessageInfo::Item>& items, Operation op, const char* oneof) {
  for (const auto& item : items) {
    if (item.field) {
      item.field->Print(p, op);
    } else {
      p.Print({{"o", OneofName(item.oneof)}, {"iface", OneofInterface(item.oneof)}}, oneof);
    }
  }
}

// Prints `head`, then the operation's code of every item one level in, then `tail`.
void PrintOperation(Printer& p, const Vars& v, const char* head, const std::vector<MessageInfo::Item>& items,
                    Operation op, const char* oneof, const char* tail) {
  p.Print(v, head);
  p.Indent();
  PrintItems(p, items, op, oneof);
  p.Outdent();
  p.Print(v, tail);
}
void PrintOperation(Printer& p, const Vars& v, const MessageInfo& info, const RecordOp& op) {
  PrintOperation(p, v, op.head, info.*op.order, op.op, op.oneof, op.tail);
}

class FileGenerator {
 public:
  FileGenerator(const pb::FileDescriptor* file, const Options& opts) : file_(file), opts_(opts) {
    pkg_ = TypePackage(file);
    sfx_ = FileSuffix(file);
    for (int i = 0; i < file->message_type_count(); i++) CollectMessages(file->message_type(i), &messages_);
    for (int i = 0; i < file->enum_type_count(); i++) enums_.push_back(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); i++) CollectEnums(file->message_type(i), &enums_);
    for (const auto* d : messages_) infos_.push_back(MakeInfo(d));
  }

  void Header(Printer& p) {
    Vars v{{"file", file_->name()}, {"pkg", pkg_}, {"sfx", sfx_}};
    p.Print(v,
            "// Generated by protoc-gen-ov from $file$. Do not edit.\n"
            "#pragma once\n\n"
            "#include <cstdint>\n"
            "#include <map>\n"
            "#include <memory>\n"
            "#include <optional>\n"
            "#include <span>\n"
            "#include <string>\n"
            "#include <string_view>\n"
            "#include <typeinfo>\n"
            "#include <vector>\n\n"
            "#include \"runtime/equal.h\"\n"
            "#include \"runtime/message.h\"\n"
            "#include \"runtime/record.h\"\n"
            "#include \"runtime/registry.h\"\n"
            "#include \"runtime/wire.h\"\n");
    std::set<std::string> deps;
    for (int i = 0; i < file_->dependency_count(); i++) {
      const pb::FileDescriptor* dep = file_->dependency(i);
      if (dep->message_type_count() == 0 && dep->enum_type_count() == 0) continue;  // options schema
      deps.insert(HeaderPath(dep));
    }
    for (const auto& d : deps) p.Print({{"h", d}}, "#include \"$h$\"\n");
    if (HasServices()) ServiceHeaderIncludes(p);
    p.Print(v, "\nnamespace $pkg$ {\n\n");

    // Forward declarations.
    for (const auto& info : infos_) {
      p.Print({{"name", info.name}}, "class $name$;\n");
      for (const auto& [o, members] : info.members) {
        p.Print({{"name", OneofInterface(o)}}, "class $name$;\n");
        for (const auto& m : members) p.Print({{"name", WrapperName(m->field())}}, "class $name$;\n");
      }
    }
    p.Print("\n");

    for (const auto* e : enums_) EnumDecl(p, e);

    // Package values.
    p.Print(v,
            "// The package's decoder error values (besides the process-wide ::ovrt::ErrUnexpectedEnd).\n"
            "extern const ::ovrt::Error ErrNegativeLength;\n"
            "extern const ::ovrt::Error ErrIntegerOverflow;\n"
            "extern const ::ovrt::Error ErrUnexpectedEndOfGroup;\n"
            "// The gzip-compressed serialized file descriptor of the schema.\n"
            "extern const std::span<const uint8_t> compressedFileDescriptor;\n"
            "// Skips one undeclared field: the byte count of the field that `data` starts with.\n"
            "::ovrt::Result<int64_t> skip$sfx$(std::span<const uint8_t> data);\n"
            "// The package's varint writer (ends just before `offset`, gives the first byte's index) and length.\n"
            "inline int64_t encodeVarint$sfx$(uint8_t* b, int64_t offset, uint64_t v) {\n"
            "  return ::ovrt::wire::PutVarint(b, offset, v);\n"
            "}\n"
            "inline int sov$sfx$(uint64_t x) { return ::ovrt::wire::SizeVarint(x); }\n"
            "// Registers the package's enums, message types, map types and file descriptor.\n"
            "// Called once, in the package order, by ovproto::RegisterAll().\n"
            "void Register();\n\n");

    // Oneof interfaces and wrappers.
    for (const auto& info : infos_) {
      for (const auto& [o, members] : info.members) {
        OneofCaseDecl(p, o);
        OneofInterfaceDecl(p, o);
        for (const auto& m : members) WrapperDecl(p, *m);
      }
    }
    // Records.
    for (const auto& info : infos_) RecordDecl(p, info);
    // Free functions.
    for (const auto& info : infos_) FreeDecl(p, info);
    if (HasServices()) ServiceDecls(p);
    p.Print(v, "}  // namespace $pkg$\n");
  }

  // One enum: its values, its name tables, String and EnumDescriptor.
  void EnumDecl(Printer& p, const pb::EnumDescriptor* e) {
    Vars ev{{"name", RecordName(e)}, {"full", EnumRegisteredName(e)}};
    p.Print(ev, "// $full$\nenum class $name$ : int32_t {\n");
    p.Indent();
    for (int i = 0; i < e->value_count(); i++) {
      p.Print({{"v", e->value(i)->name()}, {"n", std::to_string(e->value(i)->number())}}, "$v$ = $n$,\n");
    }
    p.Outdent();
    p.Print(ev,
            "};\n"
            "// The value-to-name and name-to-value tables.\n"
            "extern const ::ovrt::EnumValueToName $name$_name;\n"
            "extern const ::ovrt::EnumNameToValue $name$_value;\n"
            "// The value's name, or its decimal number when the enum has no such value.\n"
            "std::string String($name$ v);\n"
            "::ovrt::DescriptorRef EnumDescriptor($name$ v);\n\n");
  }

  // The start of a generated source: where it comes from, `head` (what it holds, its includes),
  // and the package namespace opened. Gives the file's variables.
  Vars SourceStart(Printer& p, const char* head) {
    Vars v{{"file", file_->name()}, {"pkg", pkg_}, {"sfx", sfx_}, {"header", HeaderPath(file_)}};
    p.Print(v, "// Generated by protoc-gen-ov from $file$. Do not edit.\n");
    p.Print(v, head);
    p.Print(v, "namespace $pkg$ {\n\n");
    return v;
  }

  // Per record, in file order: a heading, `wrapper` for each oneof member, then `record`.
  void PerRecord(Printer& p, void (FileGenerator::*wrapper)(Printer&, const FieldGenerator&),
                 void (FileGenerator::*record)(Printer&, const MessageInfo&)) {
    for (const auto& info : infos_) {
      p.Print({{"name", info.name}}, "// ---- $name$ ----\n\n");
      for (const auto& [o, members] : info.members) {
        for (const auto& m : members) (this->*wrapper)(p, *m);
      }
      (this->*record)(p, info);
    }
  }

  // A record's size, writing and decoding.
  void RecordCodecDefs(Printer& p, const MessageInfo& info) {
    Vars v = RecordVars(info);
    PrintOperation(p, v, info, kSizeOp);
    PrintOperation(p, v, info, kWriteOp);
    ParseDef(p, info, v);
  }

  // The encoding and decoding of the records (built for speed): the decoder's package values, and
  // per record and oneof member its size, its writing and its decoding.
  void Source(Printer& p) {
    Vars v = SourceStart(p,
                         "// Encoding and decoding; the other operations are in the .ov.cold.cc file.\n"
                         "#include \"$header$\"\n\n"
                         "#include \"runtime/field.h\"\n\n");
    p.Print(v,
            "const ::ovrt::Error ErrNegativeLength = ::ovrt::New(\"proto: negative length found during unmarshaling\");\n"
            "const ::ovrt::Error ErrIntegerOverflow = ::ovrt::New(\"proto: integer overflow\");\n"
            "const ::ovrt::Error ErrUnexpectedEndOfGroup = ::ovrt::New(\"proto: unexpected end of group\");\n\n"
            "namespace {\n"
            "const ::ovrt::wire::Errors kErrors{&ErrNegativeLength, &ErrIntegerOverflow, &ErrUnexpectedEndOfGroup};\n"
            "}  // namespace\n\n"
            "::ovrt::Result<int64_t> skip$sfx$(std::span<const uint8_t> data) { return ::ovrt::wire::Skip(data, kErrors); }\n\n");
    PerRecord(p, &FileGenerator::WrapperCodecDefs, &FileGenerator::RecordCodecDefs);
    p.Print(v, "}  // namespace $pkg$\n");
  }

  // Everything else (built for size): enums, the file descriptor, equality, the text forms,
  // discarding, getters, field tags, registration and services.
  void ColdSource(Printer& p) {
    Vars v = SourceStart(p,
                         "// The operations off the encoding path; encoding and decoding are in the .ov.cc file.\n"
                         "#include \"$header$\"\n\n"
                         "#include \"runtime/field.h\"\n"
                         "#include \"runtime/print.h\"\n"
                         "#include \"runtime/text.h\"\n\n");
    for (const auto* e : enums_) EnumDefs(p, e);
    p.Print("namespace {\n");
    DescriptorBytes(p);
    p.Print(v,
            "}  // namespace\n\n"
            "const std::span<const uint8_t> compressedFileDescriptor(kFileDescriptor, sizeof kFileDescriptor);\n\n");
    PerRecord(p, &FileGenerator::WrapperDefs, &FileGenerator::RecordDefs);
    Registration(p);
    if (HasServices()) ServiceDefs(p);
    p.Print(v, "}  // namespace $pkg$\n");
  }

  // An enum's name tables, String and EnumDescriptor.
  void EnumDefs(Printer& p, const pb::EnumDescriptor* e) {
    Vars ev{{"name", RecordName(e)}, {"path", Join(IndexPath(e))}};
    p.Print(ev, "const ::ovrt::EnumValueToName $name$_name = {\n");
    for (int i = 0; i < e->value_count(); i++)
      p.Print({{"v", e->value(i)->name()}, {"n", std::to_string(e->value(i)->number())}}, "    {$n$, \"$v$\"},\n");
    p.Print(ev, "};\nconst ::ovrt::EnumNameToValue $name$_value = {\n");
    for (int i = 0; i < e->value_count(); i++)
      p.Print({{"v", e->value(i)->name()}, {"n", std::to_string(e->value(i)->number())}}, "    {\"$v$\", $n$},\n");
    p.Print(ev,
            "};\n"
            "std::string String($name$ v) {\n"
            "  auto it = $name$_name.find(static_cast<int32_t>(v));\n"
            "  return it != $name$_name.end() ? it->second : std::to_string(static_cast<int32_t>(v));\n"
            "}\n"
            "::ovrt::DescriptorRef EnumDescriptor($name$) { return {compressedFileDescriptor, {$path$}}; }\n\n");
  }

 private:
  bool HasServices() const {
    for (int i = 0; i < file_->service_count(); i++) {
      const std::string& n = file_->service(i)->name();
      if (opts_.client_services.count(n) || opts_.server_services.count(n)) return true;
    }
    return false;
  }
  void ServiceHeaderIncludes(Printer& p) { p.Print("#include \"runtime/grpc/grpc.h\"\n"); }
  void ServiceDecls(Printer& p) {
    for (int i = 0; i < file_->service_count(); i++) {
      const pb::ServiceDescriptor* s = file_->service(i);
      bool client = opts_.client_services.count(s->name()) != 0, server = opts_.server_services.count(s->name()) != 0;
      if (client || server) ServiceHeader(p, s, client, server);
    }
  }
  void ServiceDefs(Printer& p) {
    for (int i = 0; i < file_->service_count(); i++) {
      const pb::ServiceDescriptor* s = file_->service(i);
      bool client = opts_.client_services.count(s->name()) != 0, server = opts_.server_services.count(s->name()) != 0;
      if (client || server) ServiceSource(p, s, client, server);
    }
  }

  void DescriptorBytes(Printer& p) {
    std::string gz = Gzip(EmbeddedDescriptor(file_));
    p.Print("const uint8_t kFileDescriptor[] = {\n");
    std::string line = "   ";
    for (size_t i = 0; i < gz.size(); i++) {
      char buf[8];
      std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(gz[i]));
      line += buf;
      if (i % 16 == 15 || i + 1 == gz.size()) {
        p.Print({{"l", line}}, "$l$\n");
        line = "   ";
      }
    }
    p.Print("};\n\n");
  }

  // The enum that names which member of a oneof is set: each member's field number, or NotSet.
  void OneofCaseDecl(Printer& p, const pb::OneofDescriptor* o) {
    p.Print({{"enum", OneofCaseEnum(o)}, {"oneof", o->name()}, {"record", RecordName(o->containing_type())}},
            "// Which member of $record$'s oneof \"$oneof$\" is set.\n"
            "enum class $enum$ : int32_t {\n"
            "  NotSet = 0,\n");
    for (int i = 0; i < o->field_count(); i++) {
      p.Print({{"member", FieldName(o->field(i))}, {"num", std::to_string(o->field(i)->number())}},
              "  $member$ = $num$,\n");
    }
    p.Print("};\n\n");
  }

  void OneofInterfaceDecl(Printer& p, const pb::OneofDescriptor* o) {
    Vars v{{"name", OneofInterface(o)}, {"oneof", o->name()}};
    p.Print(v,
            "// The oneof \"$oneof$\": exactly its member wrappers implement it (Size, WriteBackward,\n"
            "// MarshalTo and MarshalToSizedBuffer come from ::ovrt::OneofValue).\n"
            "class $name$ : public ::ovrt::OneofValue {\n"
            " public:\n"
            "  virtual bool Equal(const ::ovrt::EqualArg& that) const = 0;\n"
            "  virtual void $name$_() const = 0;\n"
            "  virtual std::string String() const = 0;\n"
            "  virtual std::string SourceString() const = 0;\n"
            "  // The number of the member field that the wrapper holds.\n"
            "  virtual int32_t FieldNumber() const = 0;\n"
            "  virtual void XXX_DiscardUnknown() {}\n"
            "};\n\n");
  }

  void WrapperDecl(Printer& p, const FieldGenerator& g) {
    const FD* f = g.field();
    Vars v = g.vars();
    v["iface"] = OneofInterface(f->containing_oneof());
    v["type"] = g.Type();
    p.Print(v,
            "class $wrapper$ final : public ::ovrt::OneofMember<$wrapper$, $iface$, $num$> {\n"
            " public:\n"
            "  $wrapper$() = default;\n"
            "  explicit $wrapper$($type$ v) : $name$(std::move(v)) {}\n"
            "  $type$ $name${};\n\n"
            "  int64_t Size() const override;\n"
            "  void $iface$_() const override {}\n"
            "  std::string String() const override;\n"
            "  std::string SourceString() const override;\n"
            "  int64_t WriteBackward(uint8_t* b, int64_t p) const override;\n");
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) p.Print(v, "  void XXX_DiscardUnknown() override;\n");
    p.Print(v,
            "  static std::span<const ::ovrt::FieldTag> XXX_FieldTags();\n"
            "};\n\n");
  }

  // A oneof member wrapper's size and writing: each the loop over its one field.
  void WrapperCodecDefs(Printer& p, const FieldGenerator& g) {
    Vars v = g.vars();
    v["w"] = WrapperName(g.field());
    const std::vector<MessageInfo::Item> one{{&g, nullptr}};
    PrintOperation(p, v, "int64_t $w$::Size() const {\n  [[maybe_unused]] const $w$& m = *this;\n  int64_t n = 0;\n", one,
                   &Templates::size, "", "  return n;\n}\n");
    PrintOperation(p, v, "int64_t $w$::WriteBackward(uint8_t* b, int64_t p) const {\n  [[maybe_unused]] const $w$& m = *this;\n",
                   one, &Templates::write, "", "  return p;\n}\n\n");
  }

  // A oneof member wrapper's other definitions.
  void WrapperDefs(Printer& p, const FieldGenerator& g) {
    const FD* f = g.field();
    Vars v = g.vars();
    v["pkg"] = pkg_;
    v["w"] = WrapperName(f);
    v["tag"] = g.ProtobufTag();
    v["json"] = f->name() + ",omitempty";
    const std::vector<MessageInfo::Item> one{{&g, nullptr}};
    PrintOperation(p, v,
                   "bool Equal(const $w$* m, const ::ovrt::EqualArg& that) {\n"
                   "  const $w$* o = nullptr;\n"
                   "  if (int r = ::ovrt::EqualStart(m, that, &o); r >= 0) return r;\n"
                   "  const $w$& a = *m;\n"
                   "  const $w$& b = *o;\n",
                   one, &Templates::equal, "", "  return true;\n}\n");
    PrintOperation(p, v,
                   "std::string $w$::String() const {\n"
                   "  [[maybe_unused]] const $w$& m = *this;\n"
                   "  std::string s = \"&$w${$name$:\";\n",
                   one, &Templates::compact, "", "  return s + \",}\";\n}\n");
    bool msg = f->cpp_type() == FD::CPPTYPE_MESSAGE;
    if (msg) v["msgpkg"] = TypePackage(f->message_type()->file());
    p.Print(v, "std::string $w$::SourceString() const {\n  [[maybe_unused]] const $w$& m = *this;\n");
    p.Print(v, msg ? "  return \"&$pkg$.$w${$name$:\" + ::$msgpkg$::SourceString(m.$name$.get()) + \"}\";\n"
                   : "  return \"&$pkg$.$w${$name$:\" + ::ovrt::field::Source(m.$name$) + \"}\";\n");
    p.Print(v, "}\n");
    if (msg) p.Print(v, "void $w$::XXX_DiscardUnknown() {\n  if ($name$) $name$->XXX_DiscardUnknown();\n}\n");
    p.Print(v,
            "std::span<const ::ovrt::FieldTag> $w$::XXX_FieldTags() {\n"
            "  static const ::ovrt::FieldTag tags[] = {{\"$name$\", \"$tag$\", \"$json$\", \"\", \"\", \"\"}};\n"
            "  return tags;\n"
            "}\n"
            "int64_t Size(const $w$* m) { return m ? m->Size() : 0; }\n"
            "std::string String(const $w$* m) { return m ? m->String() : \"nil\"; }\n"
            "std::string SourceString(const $w$* m) { return m ? m->SourceString() : \"nil\"; }\n\n");
  }

  static bool HasDiscard(const MessageInfo& info) {
    Printer body;
    PrintItems(body, info.declaration, kDiscardOp.op, kDiscardOp.oneof);
    return !body.str().empty();
  }

  void RecordDecl(Printer& p, const MessageInfo& info) {
    Vars v{{"name", info.name}, {"full", info.full}};
    p.Print(v,
            "// $full$\n"
            "class $name$ final : public ::ovrt::Record<$name$> {\n"
            " public:\n");
    PrintOperation(p, v, info, kDeclareOp);
    p.Print(v,
            "\n"
            "  static constexpr std::string_view kProtoName = \"$full$\";\n"
            "  int64_t Size() const override;\n"
            "  ::ovrt::Error Unmarshal(std::span<const uint8_t> data) override;\n");
    if (HasDiscard(info)) p.Print("  void XXX_DiscardUnknown() override;\n");
    p.Print("  static ::ovrt::DescriptorRef Descriptor();\n"
            "  static std::span<const ::ovrt::FieldTag> XXX_FieldTags();\n");
    for (const auto& item : info.declaration) {
      if (!item.oneof) continue;
      p.Print({{"enum", OneofCaseEnum(item.oneof)}, {"case", OneofCaseAccessor(item.oneof)}, {"o", OneofName(item.oneof)}},
              "  // The member of $o$ that is set.\n"
              "  $enum$ $case$() const {\n"
              "    return $o$ ? static_cast<$enum$>($o$->FieldNumber()) : $enum$::NotSet;\n"
              "  }\n");
    }
    if (!info.members.empty()) {
      p.Print("  // The oneof's wrapper types, in member order.\n"
              "  static std::vector<const std::type_info*> XXX_OneofWrappers();\n");
    }
    p.Print(v,
            "  int64_t WriteBackward(uint8_t* b, int64_t p) const override;\n"
            "};\n\n");
  }

  void FreeDecl(Printer& p, const MessageInfo& info) {
    Vars v{{"name", info.name}};
    p.Print(v,
            "int64_t Size(const $name$* m);\n"
            "bool Equal(const $name$* m, const $name$* other);\n"
            "bool Equal(const $name$* m, const ::ovrt::EqualArg& that);\n"
            "// `qual` (\"uuidpb.\") qualifies the type name, as a holder of another package prints it.\n"
            "std::string String(const $name$* m, std::string_view qual = {});\n"
            "std::string SourceString(const $name$* m);\n");
    for (const auto& item : info.declaration) {
      if (item.field) {
        p.Print({{"t", item.field->GetterType()}, {"f", item.field->vars().at("name")}, {"name", info.name}},
                "$t$ Get$f$(const $name$* m);\n");
      } else {
        p.Print({{"iface", OneofInterface(item.oneof)}, {"f", OneofName(item.oneof)}, {"name", info.name},
                 {"enum", OneofCaseEnum(item.oneof)}, {"case", OneofCaseAccessor(item.oneof)}},
                "const std::shared_ptr<$iface$>& Get$f$(const $name$* m);\n"
                "inline $enum$ Get$case$(const $name$* m) { return m ? m->$case$() : $enum$::NotSet; }\n");
        for (const auto& g : info.members.at(item.oneof)) {
          p.Print({{"t", g->GetterType()}, {"f", g->vars().at("name")}, {"name", info.name}},
                  "$t$ Get$f$(const $name$* m);\n");
        }
      }
    }
    for (const auto& [o, members] : info.members) {
      for (const auto& g : members) {
        p.Print({{"w", WrapperName(g->field())}},
                "int64_t Size(const $w$* m);\n"
                "bool Equal(const $w$* m, const ::ovrt::EqualArg& that);\n"
                "std::string String(const $w$* m);\n"
                "std::string SourceString(const $w$* m);\n");
      }
    }
    p.Print("\n");
  }

  // The variables of a record's templates.
  Vars RecordVars(const MessageInfo& info) const {
    return {{"name", info.name}, {"full", info.full}, {"q", info.qualified}, {"pkg", pkg_},
            {"short", info.d->name()}, {"sfx", sfx_}, {"path", Join(IndexPath(info.d))}};
  }

  // A record's definitions other than encoding and decoding, each one loop over the fields.
  void RecordDefs(Printer& p, const MessageInfo& info) {
    Vars v = RecordVars(info);
    p.Print(v, "::ovrt::DescriptorRef $name$::Descriptor() { return {compressedFileDescriptor, {$path$}}; }\n\n");
    for (const RecordOp* op : {&kEqualOp, &kCompactOp, &kSourceOp}) PrintOperation(p, v, info, *op);
    if (HasDiscard(info)) PrintOperation(p, v, info, kDiscardOp);
    GetterDefs(p, info, v);
    FieldTagDefs(p, info, v);
  }

  // Decoding.
  void ParseDef(Printer& p, const MessageInfo& info, const Vars& v) {
    p.Print(v,
            "::ovrt::Error $name$::Unmarshal(std::span<const uint8_t> data) {\n"
            "  [[maybe_unused]] auto& m = *this;\n"
            "  ::ovrt::wire::Reader r(data, kErrors);\n"
            "  while (r.More()) {\n"
            "    int64_t start = r.Pos();\n"
            "    int32_t num = 0;\n"
            "    int wt = 0;\n"
            "    if (::ovrt::Error err = r.Tag(\"$short$\", &num, &wt)) return err;\n"
            "    switch (num) {\n");
    p.Indent();
    p.Indent();
    p.Indent();
    for (int i = 0; i < info.d->field_count(); i++) {
      const FD* f = info.d->field(i);
      const FieldGenerator* g = nullptr;
      if (f->real_containing_oneof()) {
        for (const auto& m : info.members.at(f->real_containing_oneof()))
          if (m->field() == f) g = m.get();
      } else {
        for (const auto& m : info.fields)
          if (m->field() == f) g = m.get();
      }
      p.Print({{"num", std::to_string(f->number())}}, "case $num$: {\n");
      p.Indent();
      g->Print(p, &Templates::parse);
      p.Print("break;\n");
      p.Outdent();
      p.Print("}\n");
    }
    p.Print(v,
            "default:\n"
            "  if (::ovrt::Error err = r.SkipField(start, skip$sfx$)) return err;\n");
    p.Outdent();
    p.Outdent();
    p.Outdent();
    p.Print("    }\n  }\n  return nullptr;\n}\n\n");
  }

  // Free functions and getters.
  void GetterDefs(Printer& p, const MessageInfo& info, const Vars& v) {
    p.Print(v, "int64_t Size(const $name$* m) { return m ? m->Size() : 0; }\n");
    for (const auto& item : info.declaration) {
      if (item.field) {
        const FieldGenerator& g = *item.field;
        p.Print({{"t", g.GetterType()}, {"f", g.vars().at("name")}, {"name", info.name}, {"zero", g.GetterZero()}},
                "$t$ Get$f$(const $name$* m) { return m ? m->$f$ : $zero$; }\n");
      } else {
        Vars ov{{"iface", OneofInterface(item.oneof)}, {"o", OneofName(item.oneof)}, {"name", info.name}};
        p.Print(ov,
                "const std::shared_ptr<$iface$>& Get$o$(const $name$* m) {\n"
                "  return m ? m->$o$ : ::ovrt::ZeroOf<std::shared_ptr<$iface$>>();\n"
                "}\n");
        for (const auto& g : info.members.at(item.oneof)) {
          Vars gv = g->vars();
          gv["t"] = g->GetterType();
          gv["zero"] = g->GetterZero();
          gv["rec"] = info.name;
          p.Print(gv,
                  "$t$ Get$name$(const $rec$* m) {\n"
                  "  if (m && m->$oneof$ && m->$oneof$->FieldNumber() == $num$) {\n"
                  "    return static_cast<const $wrapper$*>(m->$oneof$.get())->$name$;\n"
                  "  }\n"
                  "  return $zero$;\n"
                  "}\n");
        }
      }
    }
  }

  // Field tags.
  void FieldTagDefs(Printer& p, const MessageInfo& info, const Vars& v) {
    p.Print(v, "std::span<const ::ovrt::FieldTag> $name$::XXX_FieldTags() {\n");
    if (info.declaration.empty()) {
      p.Print("  return {};\n}\n");
    } else {
      p.Print("  static const ::ovrt::FieldTag tags[] = {\n");
      for (const auto& item : info.declaration) {
        if (item.field) {
          const FD* f = item.field->field();
          Vars tv{{"f", item.field->vars().at("name")},
                  {"tag", item.field->ProtobufTag()},
                  {"json", f->name() + ",omitempty"},
                  {"key", f->is_map() ? "bytes,1,opt,name=key,proto3" : ""},
                  {"val", f->is_map() ? "bytes,2,opt,name=value,proto3" : ""}};
          p.Print(tv, "      {\"$f$\", \"$tag$\", \"$json$\", \"\", \"$key$\", \"$val$\"},\n");
        } else {
          p.Print({{"o", OneofName(item.oneof)}, {"n", item.oneof->name()}}, "      {\"$o$\", \"\", \"\", \"$n$\", \"\", \"\"},\n");
        }
      }
      p.Print("  };\n  return tags;\n}\n");
    }
    if (!info.members.empty()) {
      p.Print(v, "std::vector<const std::type_info*> $name$::XXX_OneofWrappers() {\n  return {");
      bool first = true;
      for (const auto& item : info.declaration) {
        if (!item.oneof) continue;
        for (const auto& g : info.members.at(item.oneof)) {
          p.Print({{"w", WrapperName(g->field())}, {"sep", first ? "" : ", "}}, "$sep$&typeid($w$)");
          first = false;
        }
      }
      p.Print("};\n}\n");
    }
    p.Print("\n");
  }

  void Registration(Printer& p) {
    p.Print("void Register() {\n");
    p.Indent();
    for (const auto* e : enums_) {
      p.Print({{"full", EnumRegisteredName(e)}, {"name", RecordName(e)}},
              "::ovrt::RegisterEnum(\"$full$\", &$name$_name, &$name$_value);\n");
    }
    for (int i = 0; i < file_->message_type_count(); i++) RegisterMessage(p, file_->message_type(i));
    p.Print({{"file", file_->name()}}, "::ovrt::RegisterFile(\"$file$\", compressedFileDescriptor);\n");
    p.Outdent();
    p.Print("}\n\n");
  }

  // A message, then its map types in ascending entry-name order, then its nested messages.
  void RegisterMessage(Printer& p, const pb::Descriptor* d) {
    Vars v{{"full", d->full_name()}, {"q", QualifiedType(d)}};
    bool oneof = false;
    for (int i = 0; i < d->field_count(); i++) oneof |= d->field(i)->real_containing_oneof() != nullptr;
    v["wrappers"] = oneof ? "&" + QualifiedType(d) + "::XXX_OneofWrappers" : "nullptr";
    p.Print(v,
            "::ovrt::RegisterType({\"$full$\", &typeid($q$),\n"
            "                      []() -> std::unique_ptr<::ovrt::Message> { return std::make_unique<$q$>(); },\n"
            "                      &$q$::Descriptor, &$q$::XXX_FieldTags, $wrappers$});\n");
    std::vector<const pb::Descriptor*> entries;
    for (int i = 0; i < d->nested_type_count(); i++)
      if (d->nested_type(i)->options().map_entry()) entries.push_back(d->nested_type(i));
    std::sort(entries.begin(), entries.end(),
              [](const pb::Descriptor* a, const pb::Descriptor* b) { return a->full_name() < b->full_name(); });
    for (const auto* e : entries) {
      const FD* value = e->map_value();
      bool msg = value->cpp_type() == FD::CPPTYPE_MESSAGE;
      std::string vtype = msg ? "std::shared_ptr<" + QualifiedType(value->message_type()) + ">" : "std::string";
      p.Print({{"full", e->full_name()},
               {"kind", msg ? "::ovrt::MapValueKind::kMessage" : "::ovrt::MapValueKind::kString"},
               {"vt", msg ? "&typeid(" + QualifiedType(value->message_type()) + ")" : "nullptr"},
               {"mt", "&typeid(std::map<std::string, " + vtype + ">)"}},
              "::ovrt::RegisterMapType({\"$full$\", $kind$, $vt$, $mt$});\n");
    }
    for (int i = 0; i < d->nested_type_count(); i++)
      if (!d->nested_type(i)->options().map_entry()) RegisterMessage(p, d->nested_type(i));
  }

  const pb::FileDescriptor* file_;
  Options opts_;
  std::string pkg_, sfx_;
  std::vector<const pb::Descriptor*> messages_;
  std::vector<const pb::EnumDescriptor*> enums_;
  std::vector<MessageInfo> infos_;
};

}  // namespace

bool ParseOptions(const std::string& parameter, Options* out, std::string* error) {
  size_t i = 0;
  while (i < parameter.size()) {
    size_t comma = parameter.find(',', i);
    std::string item = parameter.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
    i = comma == std::string::npos ? parameter.size() : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      *error = "unknown parameter: " + item;
      return false;
    }
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    std::set<std::string>* target = key == "client" ? &out->client_services : key == "server" ? &out->server_services : nullptr;
    if (target == nullptr) {
      *error = "unknown parameter: " + key;
      return false;
    }
    size_t j = 0;
    while (j <= value.size()) {
      size_t plus = value.find('+', j);
      std::string name = value.substr(j, plus == std::string::npos ? std::string::npos : plus - j);
      if (!name.empty()) target->insert(name);
      if (plus == std::string::npos) break;
      j = plus + 1;
    }
  }
  return true;
}

void GenerateFile(const pb::FileDescriptor* file, const Options& opts, std::string* header, std::string* source,
                  std::string* cold) {
  FileGenerator g(file, opts);
  Printer h, s, c;
  g.Header(h);
  g.Source(s);
  g.ColdSource(c);
  *header = h.str();
  *source = s.str();
  *cold = c.str();
}

std::string EmbeddedDescriptor(const pb::FileDescriptor* file) {
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  proto.clear_source_code_info();
  pb::FileOptions* opts = proto.mutable_options();
  opts->Clear();
  opts->set_go_package(TypePackage(file));
  // The generator's switches, extensions 63002 ... 63035 of the file options.
  static const std::pair<int, bool> kSwitches[] = {{63002, false}, {63003, false}, {63006, true}, {63008, true},
                                                   {63013, true},  {63017, true},  {63018, true}, {63020, true},
                                                   {63021, false}, {63022, true},  {63026, false}, {63034, false},
                                                   {63035, false}};
  pb::UnknownFieldSet* unknown = opts->GetReflection()->MutableUnknownFields(opts);
  for (const auto& [number, value] : kSwitches) unknown->AddVarint(number, value ? 1 : 0);
  std::string out;
  proto.SerializeToString(&out);
  return out;
}

std::string Gzip(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string deflated(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(deflated.data());
  zs.avail_out = static_cast<uInt>(deflated.size());
  deflate(&zs, Z_FINISH);
  deflated.resize(zs.total_out);
  deflateEnd(&zs);
  out += deflated;
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  uint32_t len = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; i++) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; i++) out += static_cast<char>((len >> (8 * i)) & 0xff);
  return out;
}

}  // namespace ovgen
