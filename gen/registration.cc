// Register(): the package's enums, message types, map types and compressed file descriptor.
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>

#include "gen/records.h"

namespace ovgen {

namespace {

using FD = pb::FieldDescriptor;

// The map types of a message's map fields, in ascending entry-name order.
void RegisterMapTypes(Printer& p, const pb::Descriptor* d) {
  std::vector<const pb::Descriptor*> entries;
  for (int i = 0; i < d->nested_type_count(); i++) {
    if (d->nested_type(i)->options().map_entry()) entries.push_back(d->nested_type(i));
  }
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
}

// A message, then its map types, then its nested messages.
void RegisterMessage(Printer& p, const pb::Descriptor* d) {
  bool oneof = false;
  for (int i = 0; i < d->field_count(); i++) oneof |= d->field(i)->real_containing_oneof() != nullptr;
  Vars v{{"full", d->full_name()}, {"q", QualifiedType(d)}};
  v["wrappers"] = oneof ? "&" + QualifiedType(d) + "::XXX_OneofWrappers" : "nullptr";
  p.Emit(v, R"cc(
    ::ovrt::RegisterType({"$full$", &typeid($q$),
                          []() -> std::unique_ptr<::ovrt::Message> { return std::make_unique<$q$>(); },
                          &$q$::Descriptor, &$q$::XXX_FieldTags, $wrappers$});
  )cc");
  RegisterMapTypes(p, d);
  for (int i = 0; i < d->nested_type_count(); i++) {
    if (!d->nested_type(i)->options().map_entry()) RegisterMessage(p, d->nested_type(i));
  }
}

}  // namespace

void Registration(Printer& p, const FileInfo& fi) {
  p.Print("void Register() {\n");
  p.Indent();
  for (const auto* e : fi.enums) {
    p.Print({{"full", EnumRegisteredName(e)}, {"name", RecordName(e)}},
            "::ovrt::RegisterEnum(\"$full$\", &$name$_name, &$name$_value);\n");
  }
  for (int i = 0; i < fi.file->message_type_count(); i++) RegisterMessage(p, fi.file->message_type(i));
  p.Print({{"file", fi.file->name()}}, "::ovrt::RegisterFile(\"$file$\", compressedFileDescriptor);\n");
  p.Outdent();
  p.Print("}\n\n");
}

}  // namespace ovgen
