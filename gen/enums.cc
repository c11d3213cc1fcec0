// Enums: the enum class with its values, the name tables, String and EnumDescriptor.
#include "gen/records.h"

namespace ovgen {

namespace {

// Prints `line` once per value of `e`, with the value's name $v$ and number $n$.
void PerValue(Printer& p, const pb::EnumDescriptor* e, const char* line) {
  for (int i = 0; i < e->value_count(); i++) {
    p.Print({{"v", e->value(i)->name()}, {"n", std::to_string(e->value(i)->number())}}, line);
  }
}

}  // namespace

void EnumDecl(Printer& p, const pb::EnumDescriptor* e) {
  Vars v{{"name", RecordName(e)}, {"full", EnumRegisteredName(e)}};
  p.Print(v, "// $full$\nenum class $name$ : int32_t {\n");
  PerValue(p, e, "  $v$ = $n$,\n");
  p.Emit(v, R"cc(
    };
    // The value-to-name and name-to-value tables.
    extern const ::ovrt::EnumValueToName $name$_name;
    extern const ::ovrt::EnumNameToValue $name$_value;
    // The value's name, or its decimal number when the enum has no such value.
    std::string String($name$ v);
    ::ovrt::DescriptorRef EnumDescriptor($name$ v);

  )cc");
}

void EnumDefs(Printer& p, const pb::EnumDescriptor* e) {
  Vars v{{"name", RecordName(e)}, {"path", Join(IndexPath(e))}};
  p.Print(v, "const ::ovrt::EnumValueToName $name$_name = {\n");
  PerValue(p, e, "    {$n$, \"$v$\"},\n");
  p.Print(v, "};\nconst ::ovrt::EnumNameToValue $name$_value = {\n");
  PerValue(p, e, "    {\"$v$\", $n$},\n");
  p.Emit(v, R"cc(
    };
    std::string String($name$ v) {
      auto it = $name$_name.find(static_cast<int32_t>(v));
      return it != $name$_name.end() ? it->second : std::to_string(static_cast<int32_t>(v));
    }
    ::ovrt::DescriptorRef EnumDescriptor($name$) { return {compressedFileDescriptor, {$path$}}; }

  )cc");
}

}  // namespace ovgen
