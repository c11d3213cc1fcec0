// Naming rules of the generated code.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

namespace ovgen {

namespace pb = google::protobuf;

// The upper-camel-case rule: the first letter, and every lower-case letter after an underscore or
// a digit, become capitals; an underscore before a lower-case letter is dropped; everything else
// stays ("time64ns_data" -> "Time64NsData", "Pod_Policy" -> "Pod_Policy", "K8sEvent" -> "K8SEvent").
std::string CamelCase(const std::string& s);

// The record type of a message or enum: its enclosing names and its own, each through CamelCase,
// joined by underscores ("Relation_ColumnInfo").
std::string RecordName(const pb::Descriptor* d);
std::string RecordName(const pb::EnumDescriptor* e);

// The record field name: the custom name of field option 65004, else CamelCase of the field name.
std::string FieldName(const pb::FieldDescriptor* f);
// Whether the field carries option 65004, and its value.
bool CustomName(const pb::FieldDescriptor* f, std::string* name);

// The oneof field's name (CamelCase of the oneof's name).
std::string OneofName(const pb::OneofDescriptor* o);
// The interface of a oneof: "is" + record + "_" + oneof field name.
std::string OneofInterface(const pb::OneofDescriptor* o);
// The member function and getter suffix that tell which member of a oneof is set ("ColDataCase":
// Column::ColDataCase(), GetColDataCase), and their enum ("Column_ColDataCase"): one enumerator per
// member, named by the member field name and valued by its number, plus NotSet (0).
std::string OneofCaseAccessor(const pb::OneofDescriptor* o);
std::string OneofCaseEnum(const pb::OneofDescriptor* o);
// The wrapper type of a oneof member: record + "_" + member field name, with an underscore
// appended when that is the name of another type of the file.
std::string WrapperName(const pb::FieldDescriptor* f);

// The type package of a file (its go_package option), e.g. "tamrikpb"; "types" for the
// well-known types of the protobuf standard.
std::string TypePackage(const pb::FileDescriptor* file);
bool IsWellKnown(const pb::FileDescriptor* file);

// The C++ type of a message or enum, fully qualified ("::tamrikpb::Relation_ColumnInfo").
std::string QualifiedType(const pb::Descriptor* d);
std::string QualifiedType(const pb::EnumDescriptor* e);

// Per-package routine suffix: CamelCase of the file's base name ("tamrik_types" -> "TamrikTypes").
std::string FileSuffix(const pb::FileDescriptor* file);
// The generated header, relative to the generated-code root ("ovapi/proto/tamrikpb/tamrikapi.ov.h").
std::string HeaderPath(const pb::FileDescriptor* file);

// The index path of a message (map entries count among nested types) and of an enum.
std::vector<int> IndexPath(const pb::Descriptor* d);
std::vector<int> IndexPath(const pb::EnumDescriptor* e);

// The registered name of an enum: package + "." + enclosing names and its own joined by "_".
std::string EnumRegisteredName(const pb::EnumDescriptor* e);

}  // namespace ovgen
