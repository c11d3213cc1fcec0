/*
 * Finds every construct of a schema file that the generator cannot produce code for and reports
 * each as one "<full name>: <reason>" line, so all of them surface together before anything is
 * generated. Validate checks the file's syntax and its top-level extensions, gathers the record
 * names of every enum and message in the file, then walks each message with CheckMessage.
 * CheckMessage checks field numbers, field types through TypeProblem, and oneof case names against
 * the gathered names, and recurses into nested messages other than map entries. No check stops the
 * walk; problems only accumulate.
 */
#include "gen/validate.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <vector>

namespace ovgen {

namespace {

using FD = pb::FieldDescriptor;

// Field numbers whose key takes more than two bytes.
constexpr int kMaxFieldNumber = (1 << 11) - 1;

// Built once on first use and matched by full name; reached only for message types from a
// well-known file.
bool SupportedWellKnown(const pb::Descriptor* d) {
  static const std::set<std::string> kSupported = {"google.protobuf.Timestamp", "google.protobuf.BoolValue",
                                                   "google.protobuf.StringValue", "google.protobuf.Int64Value",
                                                   "google.protobuf.Any", "google.protobuf.Empty"};
  return kSupported.count(d->full_name()) != 0;
}

// The reason why a field's type cannot be generated, or "" when it can.
std::string TypeProblem(const FD* f) {
  // These encodings are rejected by their type name, for example "fields of type sint64 are not
  // supported"; all other types go on to the structural checks.
  switch (f->type()) {
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_SFIXED64:
    case FD::TYPE_SINT32:
    case FD::TYPE_SINT64:
      return std::string("fields of type ") + f->type_name() + " are not supported";
    case FD::TYPE_GROUP:
      return "groups are not supported";
    default:
      break;
  }
  // The key must be a string; the value is then checked with TypeProblem itself, so a map to an
  // unsupported well-known message reports the value's reason.
  if (f->is_map()) {
    const FD* key = f->message_type()->map_key();
    const FD* value = f->message_type()->map_value();
    if (key->type() != FD::TYPE_STRING || (value->type() != FD::TYPE_STRING && value->type() != FD::TYPE_MESSAGE)) {
      return "only maps from string to string or to a message are supported";
    }
    return TypeProblem(value);
  }
  // Singular bytes fields pass; only repeated ones are rejected.
  if (f->is_repeated() && f->type() == FD::TYPE_BYTES) return "repeated bytes fields are not supported";
  // Rejects the proto3 optional keyword, the explicit-presence form.
  if (f->has_optional_keyword()) return "optional fields are not supported";
  // A well-known message passes only when listed in SupportedWellKnown; google.protobuf.Duration,
  // for one, gives "the well-known type google.protobuf.Duration is not supported".
  if (f->type() == FD::TYPE_MESSAGE && IsWellKnown(f->message_type()->file()) &&
      !SupportedWellKnown(f->message_type())) {
    return "the well-known type " + f->message_type()->full_name() + " is not supported";
  }
  return "";
}

// Map entry types are nested types and get their record names collected too.
void CollectTypeNames(const pb::Descriptor* d, std::set<std::string>* out) {
  out->insert(RecordName(d));
  for (int i = 0; i < d->enum_type_count(); i++) out->insert(RecordName(d->enum_type(i)));
  for (int i = 0; i < d->nested_type_count(); i++) CollectTypeNames(d->nested_type(i), out);
}

// The names that tell which member of a oneof is set must not be taken: the accessor by a field
// of the record, NotSet by a member, the enum by a type of the file.
void CheckOneofCase(const pb::OneofDescriptor* o, const std::set<std::string>& types, std::vector<std::string>* out) {
  const pb::Descriptor* d = o->containing_type();
  for (int i = 0; i < d->field_count(); i++) {
    // In the tests, field o_case gives OCase, which is oneof o's case accessor, so it is reported.
    if (FieldName(d->field(i)) == OneofCaseAccessor(o)) {
      out->push_back(d->field(i)->full_name() + ": the name " + OneofCaseAccessor(o) + " is taken by oneof " + o->name());
    }
  }
  for (int i = 0; i < o->field_count(); i++) {
    if (FieldName(o->field(i)) == "NotSet") out->push_back(o->field(i)->full_name() + ": a oneof member cannot be named NotSet");
  }
  // Checked against every type name in the file, so the nested type M.OCase, whose record name is
  // M_OCase, clashes with oneof o of message M.
  if (types.count(OneofCaseEnum(o)) != 0) {
    out->push_back(d->full_name() + ": the type name " + OneofCaseEnum(o) + " is taken by oneof " + o->name());
  }
}

void CheckMessage(const pb::Descriptor* d, const std::set<std::string>& types, std::vector<std::string>* out) {
  // Reported once per message however many ranges it declares.
  if (d->extension_range_count() > 0) out->push_back(d->full_name() + ": extension ranges are not supported");
  for (int i = 0; i < d->extension_count(); i++) {
    out->push_back(d->extension(i)->full_name() + ": extensions are not supported");
  }
  for (int i = 0; i < d->field_count(); i++) {
    const FD* f = d->field(i);
    // For example field number 4096 is reported, 2047 passes.
    if (f->number() > kMaxFieldNumber) {
      out->push_back(f->full_name() + ": field numbers above " + std::to_string(kMaxFieldNumber) +
                     " are not supported");
    }
    if (std::string why = TypeProblem(f); !why.empty()) out->push_back(f->full_name() + ": " + why);
  }
  // Counts only real oneofs, which come before the synthetic ones of optional fields, so the first
  // indices of oneof_decl are exactly those.
  for (int i = 0; i < d->real_oneof_decl_count(); i++) CheckOneofCase(d->oneof_decl(i), types, out);
  for (int i = 0; i < d->nested_type_count(); i++) {
    // A map entry's key and value are already checked through the map field in TypeProblem.
    if (!d->nested_type(i)->options().map_entry()) CheckMessage(d->nested_type(i), types, out);
  }
}

}  // namespace

bool Validate(const pb::FileDescriptor* file, std::string* error) {
  std::vector<std::string> problems;
  // Non-proto3 files are reported but still checked, so all problems show at once.
  if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) {
    problems.push_back(file->name() + ": only proto3 schemas are supported");
  }
  for (int i = 0; i < file->extension_count(); i++) {
    problems.push_back(file->extension(i)->full_name() + ": extensions are not supported");
  }
  // All names are gathered before any message is checked, so a clash with a type declared later in
  // the file is found too.
  std::set<std::string> types;
  for (int i = 0; i < file->enum_type_count(); i++) types.insert(RecordName(file->enum_type(i)));
  for (int i = 0; i < file->message_type_count(); i++) CollectTypeNames(file->message_type(i), &types);
  for (int i = 0; i < file->message_type_count(); i++) CheckMessage(file->message_type(i), types, &problems);
  // Cleared so a false result carries only this call's lines, joined by newlines with none after
  // the last.
  error->clear();
  for (const auto& p : problems) *error += (error->empty() ? "" : "\n") + p;
  return problems.empty();
}

}  // namespace ovgen
