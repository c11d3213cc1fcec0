/*
 * Derives every name the generated code uses from schema descriptors: record, field, oneof and
 * wrapper names through CamelCase, and the type package, header path, index paths and registered
 * enum names. Names of nested types are built by recursing through their enclosing messages.
 */
#include "gen/names.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <set>

namespace ovgen {

namespace {
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string BaseName(const std::string& path) {
  // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is kept.
  std::string base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind(".proto");
  return dot == std::string::npos ? base : base.substr(0, dot);
}
}  // namespace

// Trace of "time64ns_data": 'T'+"ime", then the digits 6 and 4, 'N'+"s", the '_' before 'd' is
// dropped, 'D'+"ata", giving "Time64NsData". A leading underscore becomes 'X', so "_foo" gives
// "XFoo".
std::string CamelCase(const std::string& s) {
  std::string t;
  size_t i = 0;
  if (!s.empty() && s[0] == '_') {
    t += 'X';
    i++;
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) continue;
    if (IsDigit(c)) {
      t += c;
      continue;
    }
    if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    t += c;
    while (i + 1 < s.size() && IsLower(s[i + 1])) t += s[++i];
  }
  return t;
}

std::string RecordName(const pb::Descriptor* d) {
  std::string own = CamelCase(d->name());
  return d->containing_type() ? RecordName(d->containing_type()) + "_" + own : own;
}

std::string RecordName(const pb::EnumDescriptor* e) {
  std::string own = CamelCase(e->name());
  return e->containing_type() ? RecordName(e->containing_type()) + "_" + own : own;
}

bool CustomName(const pb::FieldDescriptor* f, std::string* name) {
  const pb::FieldOptions& opts = f->options();
  // Option 65004 has no known extension, so it is looked up among the options' unknown fields; the
  // first length-delimited entry wins, and its bytes are used as they are, without CamelCase.
  const pb::UnknownFieldSet& unknown = opts.GetReflection()->GetUnknownFields(opts);
  for (int i = 0; i < unknown.field_count(); i++) {
    const pb::UnknownField& u = unknown.field(i);
    if (u.number() == 65004 && u.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED) {
      *name = u.length_delimited();
      return true;
    }
  }
  return false;
}

std::string FieldName(const pb::FieldDescriptor* f) {
  std::string custom;
  if (CustomName(f, &custom)) return custom;
  return CamelCase(f->name());
}

std::string OneofName(const pb::OneofDescriptor* o) { return CamelCase(o->name()); }

std::string OneofInterface(const pb::OneofDescriptor* o) {
  return "is" + RecordName(o->containing_type()) + "_" + OneofName(o);
}

std::string OneofCaseAccessor(const pb::OneofDescriptor* o) { return OneofName(o) + "Case"; }

std::string OneofCaseEnum(const pb::OneofDescriptor* o) {
  return RecordName(o->containing_type()) + "_" + OneofCaseAccessor(o);
}

namespace {
void CollectNames(const pb::Descriptor* d, std::set<std::string>* out) {
  out->insert(RecordName(d));
  for (int i = 0; i < d->nested_type_count(); i++) CollectNames(d->nested_type(i), out);
  for (int i = 0; i < d->enum_type_count(); i++) out->insert(RecordName(d->enum_type(i)));
}
}  // namespace

std::string WrapperName(const pb::FieldDescriptor* f) {
  std::string name = RecordName(f->containing_type()) + "_" + FieldName(f);
  std::set<std::string> taken;
  const pb::FileDescriptor* file = f->file();
  for (int i = 0; i < file->message_type_count(); i++) CollectNames(file->message_type(i), &taken);
  for (int i = 0; i < file->enum_type_count(); i++) taken.insert(RecordName(file->enum_type(i)));
  while (taken.count(name) != 0) name += "_";
  return name;
}

bool IsWellKnown(const pb::FileDescriptor* file) { return file->package() == "google.protobuf"; }

std::string TypePackage(const pb::FileDescriptor* file) {
  if (IsWellKnown(file)) return "types";
  // With a ';' the part after it is used ("a/b;cpb" gives "cpb"), else the last path segment.
  // Without go_package, "tamrik.proto" gives "tamrikpb".
  if (!file->options().go_package().empty()) {
    std::string g = file->options().go_package();
    size_t semi = g.find(';');
    if (semi != std::string::npos) return g.substr(semi + 1);
    return g.substr(g.rfind('/') + 1);
  }
  return BaseName(file->name()) + "pb";
}

std::string QualifiedType(const pb::Descriptor* d) { return "::" + TypePackage(d->file()) + "::" + RecordName(d); }
std::string QualifiedType(const pb::EnumDescriptor* e) { return "::" + TypePackage(e->file()) + "::" + RecordName(e); }

std::string FileSuffix(const pb::FileDescriptor* file) { return CamelCase(BaseName(file->name())); }

std::string HeaderPath(const pb::FileDescriptor* file) {
  if (IsWellKnown(file)) return "runtime/wkt.h";
  return "ovapi/proto/" + TypePackage(file) + "/" + BaseName(file->name()) + ".ov.h";
}

std::vector<int> IndexPath(const pb::Descriptor* d) {
  std::vector<int> path;
  // Walks outward and inserts each index at the front, so the path starts at the top-level index:
  // the second nested type of the first message gives {0,1}.
  for (const pb::Descriptor* x = d; x != nullptr; x = x->containing_type()) path.insert(path.begin(), x->index());
  return path;
}

std::vector<int> IndexPath(const pb::EnumDescriptor* e) {
  std::vector<int> path;
  if (e->containing_type()) path = IndexPath(e->containing_type());
  path.push_back(e->index());
  return path;
}

std::string EnumRegisteredName(const pb::EnumDescriptor* e) {
  std::string name = e->name();
  for (const pb::Descriptor* d = e->containing_type(); d != nullptr; d = d->containing_type()) {
    // Uses the raw schema names, not CamelCase: enum E in message M of package a.b gives
    // "a.b.M_E", and "M_E" when there is no package.
    name = d->name() + "_" + name;
  }
  return e->file()->package().empty() ? name : e->file()->package() + "." + name;
}

}  // namespace ovgen
