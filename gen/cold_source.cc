// The <base>.ov.cold.cc file: every operation off the encoding path (built for size): enums, the
// file descriptor, equality, the text forms, discarding, getters, field tags, registration and
// services.
#include "gen/records.h"
#include "gen/services.h"

namespace ovgen {

namespace {

constexpr RecordOp kEqualOp{
    R"cc(
      bool Equal(const $name$* pa, const $name$* pb) {
        if (pa == nullptr || pb == nullptr) return pa == pb;
        [[maybe_unused]] const $name$& a = *pa;
        [[maybe_unused]] const $name$& b = *pb;
    )cc",
    &MessageInfo::declaration, &Templates::equal,
    R"cc(
      if (!::ovrt::EqualOneof(a.$o$, b.$o$)) return false;
    )cc",
    R"cc(
        return true;
      }
      bool Equal(const $name$* m, const ::ovrt::EqualArg& that) {
        const $name$* o = nullptr;
        if (int r = ::ovrt::EqualStart(m, that, &o); r >= 0) return r;
        return ::$pkg$::Equal(m, o);
      }

    )cc"};
// Compact text, in field-number order.
constexpr RecordOp kCompactOp{
    R"cc(
      std::string String(const $name$* pm, std::string_view qual) {
        if (pm == nullptr) return "nil";
        [[maybe_unused]] const $name$& m = *pm;
        std::string s = ::ovrt::print::RecordOpen(qual, "$name$");
    )cc",
    &MessageInfo::by_number, &Templates::compact_field,
    R"cc(
      s.append("$o$:").append(m.$o$ ? m.$o$->String() : "<nil>").append(",");
    )cc",
    R"cc(
        return s + "}";
      }

    )cc"};
// Source-like text, in declaration order.
constexpr RecordOp kSourceOp{
    R"cc(
      std::string SourceString(const $name$* pm) {
        if (pm == nullptr) return "nil";
        [[maybe_unused]] const $name$& m = *pm;
        std::string s = "&$pkg$.$name${";
    )cc",
    &MessageInfo::declaration, &Templates::source,
    R"cc(
      if (m.$o$) {
        s += "$o$: ";
        s += m.$o$->SourceString();
        s += ",\n";
      }
    )cc",
    R"cc(
        return s + "}";
      }

    )cc"};
// Dropping kept undeclared fields (records with nothing to drop keep Message's empty one).
constexpr RecordOp kDiscardOp{
    R"cc(
      void $name$::XXX_DiscardUnknown() {
        [[maybe_unused]] auto& m = *this;
    )cc",
    &MessageInfo::declaration, &Templates::discard,
    R"cc(
      if (m.$o$) m.$o$->XXX_DiscardUnknown();
    )cc",
    R"cc(
      }

    )cc"};

// The getter of a oneof, and of each of its members: the member's value when the oneof holds it.
void OneofGetterDefs(Printer& p, const MessageInfo& info, const pb::OneofDescriptor* o) {
  p.Emit({{"iface", OneofInterface(o)}, {"o", OneofName(o)}, {"name", info.name}}, R"cc(
    const std::shared_ptr<$iface$>& Get$o$(const $name$* m) {
      return m ? m->$o$ : ::ovrt::ZeroOf<std::shared_ptr<$iface$>>();
    }
  )cc");
  for (const auto& g : info.members.at(o)) {
    Vars gv = g->vars();
    gv["t"] = g->GetterType();
    gv["zero"] = g->GetterZero();
    gv["rec"] = info.name;
    p.Emit(gv, R"cc(
      $t$ Get$name$(const $rec$* m) {
        if (m && m->$oneof$ && m->$oneof$->FieldNumber() == $num$) {
          return static_cast<const $wrapper$*>(m->$oneof$.get())->$name$;
        }
        return $zero$;
      }
    )cc");
  }
}

// The free Size and the getters.
void GetterDefs(Printer& p, const MessageInfo& info, const Vars& v) {
  p.Print(v, "int64_t Size(const $name$* m) { return m ? m->Size() : 0; }\n");
  for (const auto& item : info.declaration) {
    if (item.oneof) {
      OneofGetterDefs(p, info, item.oneof);
      continue;
    }
    const FieldGenerator& g = *item.field;
    p.Print({{"t", g.GetterType()}, {"f", g.vars().at("name")}, {"name", info.name}, {"zero", g.GetterZero()}},
            "$t$ Get$f$(const $name$* m) { return m ? m->$f$ : $zero$; }\n");
  }
}

// The field tags of a record: one entry per field and per oneof.
void FieldTagDefs(Printer& p, const MessageInfo& info, const Vars& v) {
  p.Print(v, "std::span<const ::ovrt::FieldTag> $name$::XXX_FieldTags() {\n");
  if (info.declaration.empty()) {
    p.Print("  return {};\n}\n");
    return;
  }
  p.Print("  static const ::ovrt::FieldTag tags[] = {\n");
  for (const auto& item : info.declaration) {
    if (item.oneof) {
      p.Print({{"o", OneofName(item.oneof)}, {"n", item.oneof->name()}}, "      {\"$o$\", \"\", \"\", \"$n$\", \"\", \"\"},\n");
      continue;
    }
    const pb::FieldDescriptor* f = item.field->field();
    Vars tv{{"f", item.field->vars().at("name")},
            {"tag", item.field->ProtobufTag()},
            {"json", f->name() + ",omitempty"},
            {"key", f->is_map() ? "bytes,1,opt,name=key,proto3" : ""},
            {"val", f->is_map() ? "bytes,2,opt,name=value,proto3" : ""}};
    p.Print(tv, "      {\"$f$\", \"$tag$\", \"$json$\", \"\", \"$key$\", \"$val$\"},\n");
  }
  p.Print("  };\n  return tags;\n}\n");
}

// The wrapper types of a record's oneofs, in member order.
void OneofWrapperDefs(Printer& p, const MessageInfo& info, const Vars& v) {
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

// A record's definitions other than encoding and decoding.
void RecordDefs(Printer& p, const FileInfo& fi, const MessageInfo& info) {
  Vars v = fi.RecordVars(info);
  p.Print(v, "::ovrt::DescriptorRef $name$::Descriptor() { return {compressedFileDescriptor, {$path$}}; }\n\n");
  for (const RecordOp* op : {&kEqualOp, &kCompactOp, &kSourceOp}) PrintOperation(p, v, info, *op);
  if (HasDiscard(info)) PrintOperation(p, v, info, kDiscardOp);
  GetterDefs(p, info, v);
  FieldTagDefs(p, info, v);
  if (!info.members.empty()) OneofWrapperDefs(p, info, v);
  p.Print("\n");
}

}  // namespace

void WriteColdSource(const FileInfo& fi, Printer& p) {
  Vars v{{"file", fi.file->name()}, {"pkg", fi.pkg}, {"header", HeaderPath(fi.file)}};
  p.Emit(v, R"cc(
    // Generated by protoc-gen-ov from $file$. Do not edit.
    // The operations off the encoding path; encoding and decoding are in the .ov.cc file.
    #include "$header$"

    #include "runtime/field.h"
    #include "runtime/print.h"
    #include "runtime/text.h"

    namespace $pkg$ {

  )cc");
  for (const auto* e : fi.enums) EnumDefs(p, e);
  p.Print("namespace {\n");
  DescriptorBytes(p, fi.compressed_descriptor);
  p.Emit(R"cc(
    }  // namespace

    const std::span<const uint8_t> compressedFileDescriptor(kFileDescriptor, sizeof kFileDescriptor);

  )cc");
  PerRecord(p, fi, [&](const FieldGenerator& g) { WrapperDefs(p, fi, g); },
            [&](const MessageInfo& info) { RecordDefs(p, fi, info); });
  Registration(p, fi);
  fi.ForEachService([&](const pb::ServiceDescriptor* s, bool client, bool server) {
    ServiceSource(p, s, client, server);
  });
  p.Print(v, "}  // namespace $pkg$\n");
}

}  // namespace ovgen
