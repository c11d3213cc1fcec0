// Register(): the package's enums, message types, map types and compressed file descriptor. The
// calls of a large schema file past the first part are made by helpers, called in order.
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>

#include "gen/records.h"

namespace ovgen {

namespace {

using FD = pb::FieldDescriptor;

// The most lines of registration calls in one function.
constexpr size_t kMaxRegisterLines = 60;

// One registration call (a block of lines) appended to `calls`.
void Add(std::vector<std::string>& calls, const Vars& v, std::string_view block) {
  Printer p;
  p.Emit(v, block);
  calls.push_back(p.str());
}

// The map types of a message's map fields, in ascending entry-name order.
void RegisterMapTypes(std::vector<std::string>& calls, const pb::Descriptor* d) {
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
    Add(calls,
        {{"full", e->full_name()},
         {"kind", msg ? "::ovrt::MapValueKind::kMessage" : "::ovrt::MapValueKind::kString"},
         {"vt", msg ? "&typeid(" + QualifiedType(value->message_type()) + ")" : "nullptr"},
         {"mt", "&typeid(std::map<std::string, " + vtype + ">)"}},
        "::ovrt::RegisterMapType({\"$full$\", $kind$, $vt$, $mt$});\n");
  }
}

// A message, then its map types, then its nested messages.
void RegisterMessage(std::vector<std::string>& calls, const pb::Descriptor* d) {
  bool oneof = false;
  for (int i = 0; i < d->field_count(); i++) oneof |= d->field(i)->real_containing_oneof() != nullptr;
  Vars v{{"full", d->full_name()}, {"q", QualifiedType(d)}};
  v["wrappers"] = "nullptr";
  if (oneof) v["wrappers"] = "&" + v["q"] + "::XXX_OneofWrappers";
  Add(calls, v, R"cc(
    ::ovrt::RegisterType({"$full$", &typeid($q$),
                          []() -> std::unique_ptr<::ovrt::Message> { return std::make_unique<$q$>(); },
                          &$q$::Descriptor, &$q$::XXX_FieldTags, $wrappers$});
  )cc");
  RegisterMapTypes(calls, d);
  for (int i = 0; i < d->nested_type_count(); i++) {
    if (!d->nested_type(i)->options().map_entry()) RegisterMessage(calls, d->nested_type(i));
  }
}

}  // namespace

void Registration(Printer& p, const FileInfo& fi) {
  std::vector<std::string> calls;
  for (const auto* e : fi.enums) {
    Add(calls, {{"full", EnumRegisteredName(e)}, {"name", RecordName(e)}},
        "::ovrt::RegisterEnum(\"$full$\", &$name$_name, &$name$_value);\n");
  }
  for (int i = 0; i < fi.file->message_type_count(); i++) RegisterMessage(calls, fi.file->message_type(i));
  Add(calls, {{"file", fi.file->name()}}, "::ovrt::RegisterFile(\"$file$\", compressedFileDescriptor);\n");

  const Parts parts = SplitParts(calls, kMaxRegisterLines, kMaxRegisterLines);
  PrintPartHelpers(p, {}, "Register", calls, parts, R"cc(
    // More of Register's calls, in the package's order.
    void $part$() {
  )cc", R"cc(
    }

  )cc", 1);
  p.Print("void Register() {\n");
  p.Indent();
  if (!parts.empty()) p.Raw(JoinPart(calls, parts[0]));
  for (size_t i = 1; i < parts.size(); i++) p.Print({{"part", PartName("Register", i)}}, "$part$();\n");
  p.Outdent();
  p.Print("}\n\n");
}

}  // namespace ovgen
