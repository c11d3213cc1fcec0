// What start-up leaves in the registry, checked against the schemas as the stock protobuf code
// describes them: the order of enums, message types and map types inside each package and across
// the packages, and the field tag of every field of every registered type and oneof wrapper.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/tests/schema_cases.h"
#include "ovapi/proto/vispb/vis.ov.h"
#include "src/api/proto/ovgen/ovgen.pb.h"

namespace {

namespace pb = google::protobuf;

// Each test here reads the registry, so ovproto::RegisterAll must have run before any of them.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new schema_cases::RegisterAllEnv);

// The schema files in the order in which their packages register.
const char* const kFilesInOrder[] = {
    "src/api/proto/tamrikpb/tamrikapi.proto", "src/api/proto/uuidpb/uuid.proto", "src/api/proto/vispb/vis.proto",
    "src/api/proto/tamrikconfigpb/tamrik_types.proto", "src/api/proto/cloudpb/cloudapi.proto"};

// Each schema file is looked up in the stock generated pool in registration order; a file that is
// missing is reported as a failure and skipped, so the comparisons that follow see only the files
// found.
std::vector<const pb::FileDescriptor*> Files() {
  std::vector<const pb::FileDescriptor*> out;
  for (const char* f : kFilesInOrder) {
    const pb::FileDescriptor* fd = pb::DescriptorPool::generated_pool()->FindFileByName(f);
    EXPECT_NE(fd, nullptr) << f;
    if (fd != nullptr) out.push_back(fd);
  }
  return out;
}

// The name of a nested type in the record world: enclosing names joined with underscores.
std::string Joined(const pb::Descriptor* d) {
  // A message Timeseries nested in TimeseriesChart gives "TimeseriesChart_Timeseries"; the
  // recursion joins every level up to the top-level message.
  return d->containing_type() ? Joined(d->containing_type()) + "_" + d->name() : d->name();
}
std::string EnumName(const pb::EnumDescriptor* e) {
  // The package is put before the joined local name: Mode inside TimeseriesChart.Timeseries of
  // ov.vispb gives "ov.vispb.TimeseriesChart_Timeseries_Mode", the text the spot checks expect
  // after "enum=".
  std::string local = e->containing_type() ? Joined(e->containing_type()) + "_" + e->name() : e->name();
  return e->file()->package() + "." + local;
}

// Each message before its nested messages, these before the parent's next sibling.
void Walk(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  // Pre-order, depth first: the message is pushed before its nested types are walked, which is the
  // order expected of the registry.
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); i++) Walk(d->nested_type(i), out);
}
std::vector<const pb::Descriptor*> AllMessages(const pb::FileDescriptor* f) {
  std::vector<const pb::Descriptor*> out;
  // The top-level messages follow in declaration order, each with the whole tree of its nested
  // types.
  for (int i = 0; i < f->message_type_count(); i++) Walk(f->message_type(i), &out);
  return out;
}

// The path runs from the top-level message down: the second nested type of the first top-level
// message gives {0, 1}. DescriptorRef.path is compared with it.
std::vector<int> IndexPath(const pb::Descriptor* d) {
  std::vector<int> path = d->containing_type() ? IndexPath(d->containing_type()) : std::vector<int>{};
  path.push_back(d->index());
  return path;
}

// The registry also holds types outside these five packages; only names with one of these prefixes
// take part in the comparisons.
bool OwnPackage(std::string_view name) {
  for (const char* p : {"ov.api.tamrikpb.", "ov.uuidpb.", "ov.vispb.", "ov.tamrikconfigpb.", "ov.cloudapi."})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// Map entry types are left out of the expected list because the registry lists them as map types,
// which the next test checks.
TEST(RegistryContents, MessageTypesInOrderInsideAndAcrossPackages) {
  std::vector<std::string> want, got;
  for (const auto* f : Files())
    for (const auto* d : AllMessages(f))
      if (!d->options().map_entry()) want.push_back(d->full_name());
  for (const ovrt::MessageType* t : ovrt::AllMessageTypes())
    if (OwnPackage(t->name)) got.push_back(t->name);
  EXPECT_EQ(got, want);

  // Each entry makes a record of its own name, and its descriptor leads back to that message.
  for (const ovrt::MessageType* t : ovrt::AllMessageTypes()) {
    if (!OwnPackage(t->name)) continue;
    SCOPED_TRACE(t->name);
    // Each registered name must be known to the stock pool, or the checks below that need its
    // descriptor cannot run.
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(t->name);
    ASSERT_NE(d, nullptr);
    // make() must give a record that reports the registered name, whose dynamic type is the
    // registered type_info, and whose lookup by that type leads back to this very entry.
    EXPECT_EQ(t->make()->ProtoName(), t->name);
    EXPECT_EQ(std::type_index(typeid(*t->make())), std::type_index(*t->type));
    EXPECT_EQ(ovrt::FindMessageType(*t->type), t);
    // The descriptor's path must match the stock index path, and its file bytes must be the same
    // storage FindFile returns for the schema file: the data pointers are compared, not the
    // contents.
    ovrt::DescriptorRef ref = t->descriptor();
    EXPECT_EQ(ref.path, IndexPath(d));
    const std::span<const uint8_t>* file = ovrt::FindFile(d->file()->name());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ref.file.data(), file->data());
  }
}

TEST(RegistryContents, MapTypesInOrderWithTheirValueKinds) {
  struct Map {
    std::string name;
    ovrt::MapValueKind kind;
    std::string value;  // the value message's full name, or "" for text
    bool operator==(const Map&) const = default;
  };
  std::vector<Map> want, got;
  // Each message's map types in ascending order of their entry names, not in field order.
  std::vector<const pb::Descriptor*> entries;
  for (const auto* f : Files())
    for (const auto* m : AllMessages(f)) {
      std::vector<const pb::Descriptor*> own;
      for (int i = 0; i < m->nested_type_count(); i++)
        if (m->nested_type(i)->options().map_entry()) own.push_back(m->nested_type(i));
      std::sort(own.begin(), own.end(), [](auto* a, auto* b) { return a->full_name() < b->full_name(); });
      entries.insert(entries.end(), own.begin(), own.end());
    }
  // Every map key in these schemas must be a string. A value that is not a message is expected as
  // kString with an empty value name.
  for (const auto* d : entries) {
    const pb::FieldDescriptor* v = d->map_value();
    ASSERT_EQ(d->map_key()->type(), pb::FieldDescriptor::TYPE_STRING) << d->full_name();
    if (v->type() == pb::FieldDescriptor::TYPE_MESSAGE)
      want.push_back({d->full_name(), ovrt::MapValueKind::kMessage, v->message_type()->full_name()});
    else
      want.push_back({d->full_name(), ovrt::MapValueKind::kString, ""});
  }
  for (const ovrt::MapType* m : ovrt::AllMapTypes()) {
    if (!OwnPackage(m->name)) continue;
    std::string value;
    if (m->value_kind == ovrt::MapValueKind::kMessage) {
      // The value type is named through the registry, so a value type that is not registered shows
      // as a marker text instead of being dereferenced.
      const ovrt::MessageType* t = m->value_type ? ovrt::FindMessageType(*m->value_type) : nullptr;
      value = t ? t->name : "(unregistered value type)";
    }
    got.push_back({m->name, m->value_kind, value});
  }
  // The sizes are checked first so the index loop stays in range; each field is then compared
  // apart, with the index or name, so a failure shows which entry differs.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].kind, want[i].kind) << want[i].name;
    EXPECT_EQ(got[i].value, want[i].value) << want[i].name;
  }
}

TEST(RegistryContents, EnumsInOrderWithTheirTables) {
  std::vector<std::string> want, got;
  std::vector<const pb::EnumDescriptor*> enums;
  // Each file's top-level enums come first, then the enums nested in its messages in the order
  // Walk visits those messages.
  for (const auto* f : Files()) {
    for (int i = 0; i < f->enum_type_count(); i++) enums.push_back(f->enum_type(i));
    for (const auto* d : AllMessages(f))
      for (int i = 0; i < d->enum_type_count(); i++) enums.push_back(d->enum_type(i));
  }
  for (const auto* e : enums) want.push_back(EnumName(e));
  for (const std::string& n : ovrt::AllEnumNames())
    if (OwnPackage(n)) got.push_back(n);
  EXPECT_EQ(got, want);

  // Both directions of each enum are built from the stock descriptor and compared whole with the
  // registry's two tables.
  for (const auto* e : enums) {
    SCOPED_TRACE(EnumName(e));
    ovrt::EnumValueToName names;
    ovrt::EnumNameToValue values;
    for (int i = 0; i < e->value_count(); i++) {
      names[e->value(i)->number()] = e->value(i)->name();
      values[e->value(i)->name()] = e->value(i)->number();
    }
    const ovrt::EnumValueToName* n = ovrt::FindEnumNames(EnumName(e));
    const ovrt::EnumNameToValue* v = ovrt::FindEnumValues(EnumName(e));
    ASSERT_NE(n, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*n, names);
    EXPECT_EQ(*v, values);
  }
}

// ---- field tags -----------------------------------------------------------------------------------

// The record name of a schema name: each word starts upper case, where a word starts at the
// beginning, after an underscore (which is dropped) or after a digit.
std::string Camel(const std::string& s) {
  // "time64_ns_value" traces as "Time", then the digits 6 and 4, a skipped underscore, "Ns",
  // another skipped underscore and "Value". An underscore before a character that is not lower
  // case stays in the name.
  std::string t;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_' && i + 1 < s.size() && std::islower(static_cast<unsigned char>(s[i + 1]))) continue;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      t += c;
      continue;
    }
    t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (i + 1 < s.size() && std::islower(static_cast<unsigned char>(s[i + 1]))) t += s[++i];
  }
  return t;
}

std::string RecordName(const pb::FieldDescriptor* f) {
  // A non-empty record_name option wins over the camel-cased schema name.
  const std::string& custom = f->options().GetExtension(ovgen::record_name);
  return custom.empty() ? Camel(f->name()) : custom;
}

// Builds the stock form of a field's tag, for example
// "varint,4,rep,packed,name=available_artifacts,json=availableArtifacts,proto3,enum=ov.cloudapi.ArtifactType".
// A type the switch does not list gives a marker text, which then fails the comparison.
std::string ProtobufTag(const pb::FieldDescriptor* f) {
  using F = pb::FieldDescriptor;
  std::string kind;
  bool packable = true;
  switch (f->type()) {
    case F::TYPE_BOOL:
    case F::TYPE_INT32:
    case F::TYPE_UINT32:
    case F::TYPE_INT64:
    case F::TYPE_UINT64:
    case F::TYPE_ENUM: kind = "varint"; break;
    case F::TYPE_DOUBLE: kind = "fixed64"; break;
    case F::TYPE_STRING:
    case F::TYPE_BYTES:
    case F::TYPE_MESSAGE:
      kind = "bytes";
      // Strings, bytes and messages are never packed, even when repeated.
      packable = false;
      break;
    default: return "(kind not in the schemas)";
  }
  std::string tag = kind + "," + std::to_string(f->number()) + (f->is_repeated() ? ",rep" : ",opt");
  if (f->is_repeated() && packable) tag += ",packed";
  tag += ",name=" + f->name();
  // "json=" appears only when the JSON name differs: passthrough_enabled adds
  // json=passthroughEnabled, while data and lastHeartbeatNs add nothing.
  if (f->json_name() != f->name()) tag += ",json=" + f->json_name();
  tag += ",proto3";
  if (f->type() == F::TYPE_ENUM) tag += ",enum=" + EnumName(f->enum_type());
  // real_containing_oneof leaves out the synthetic oneof of a proto3 optional field, so only
  // members of a declared oneof get ",oneof".
  if (f->real_containing_oneof() != nullptr) tag += ",oneof";
  return tag;
}

// The six texts of one tag, compared as a whole; operator<< lets gtest print both sides when they
// differ.
struct Tag {
  std::string field, protobuf, json, oneof, key, val;
  bool operator==(const Tag&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Tag& t) {
  return o << "{" << t.field << " | " << t.protobuf << " | " << t.json << " | " << t.oneof << " | " << t.key << " | "
           << t.val << "}";
}

Tag FieldTagOf(const pb::FieldDescriptor* f) {
  // The JSON text is always the schema name with ",omitempty". Only map fields get key and value
  // texts, and these are fixed because keys are strings and values are strings or messages, both
  // of the bytes kind.
  Tag t{RecordName(f), ProtobufTag(f), f->name() + ",omitempty", "", "", ""};
  if (f->is_map()) {
    t.key = "bytes,1,opt,name=key,proto3";
    t.val = "bytes,2,opt,name=value,proto3";
  }
  return t;
}

// The tags a record type must carry: one per field in declaration order, a oneof once, at its
// first member's place, described by its name alone.
std::vector<Tag> WantTags(const pb::Descriptor* d) {
  std::vector<Tag> out;
  for (int i = 0; i < d->field_count(); i++) {
    const pb::FieldDescriptor* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // A oneof gives one tag, at its first member: the camel-cased oneof name and the oneof name,
      // with the other texts empty. Its other members are skipped; the members' own tags are
      // checked on the wrappers in the last test.
      if (o->field(0) == f) out.push_back({Camel(o->name()), "", "", o->name(), "", ""});
      continue;
    }
    out.push_back(FieldTagOf(f));
  }
  return out;
}

std::vector<Tag> GotTags(std::span<const ovrt::FieldTag> tags) {
  // A null pointer in a generated tag is compared as an empty string.
  auto s = [](const char* p) { return std::string(p ? p : ""); };
  std::vector<Tag> out;
  for (const auto& t : tags)
    out.push_back({s(t.field), s(t.protobuf), s(t.json), s(t.protobuf_oneof), s(t.protobuf_key), s(t.protobuf_val)});
  return out;
}

TEST(FieldTags, EveryFieldOfEveryRegisteredType) {
  int checked = 0;
  for (const ovrt::MessageType* t : ovrt::AllMessageTypes()) {
    if (!OwnPackage(t->name)) continue;
    SCOPED_TRACE(t->name);
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(t->name);
    ASSERT_NE(d, nullptr);
    // The whole list of tags is compared, so a field that is missing, added or out of order fails
    // as well as a wrong text.
    EXPECT_EQ(GotTags(t->field_tags()), WantTags(d));
    checked++;
  }
  // Guards against a filter that matches no type, which would let the loop pass without checking
  // anything.
  EXPECT_GT(checked, 0);
}

TEST(FieldTags, SpotChecksOfTheTextsAgainstTheNamingRules) {
  // Fixed texts, so that a fault shared by the rule above and the generator still shows.
  auto find = [](std::span<const ovrt::FieldTag> tags, std::string_view field) -> std::string {
    for (const auto& t : tags)
      if (field == t.field) return t.protobuf ? t.protobuf : "";
    return "(no field " + std::string(field) + ")";
  };
  EXPECT_EQ(find(cloudpb::GetClusterConnectionInfoResponse::XXX_FieldTags(), "IPAddress"),
            "bytes,1,opt,name=ipAddress,proto3");
  // The same schema field is a varint in TamrikConfig but of kind bytes in TamrikConfigUpdate,
  // where its type is a string, bytes or message.
  EXPECT_EQ(find(cloudpb::TamrikConfig::XXX_FieldTags(), "PassthroughEnabled"),
            "varint,1,opt,name=passthrough_enabled,json=passthroughEnabled,proto3");
  EXPECT_EQ(find(cloudpb::TamrikConfigUpdate::XXX_FieldTags(), "PassthroughEnabled"),
            "bytes,1,opt,name=passthrough_enabled,json=passthroughEnabled,proto3");
  EXPECT_EQ(find(cloudpb::Artifact::XXX_FieldTags(), "AvailableArtifacts"),
            "varint,4,rep,packed,name=available_artifacts,json=availableArtifacts,proto3,enum=ov.cloudapi.ArtifactType");
  EXPECT_EQ(find(cloudpb::ClusterInfo::XXX_FieldTags(), "PreviousStatusTime"),
            "bytes,16,opt,name=previous_status_time,json=previousStatusTime,proto3");
  // lastHeartbeatNs is already its own JSON name, so its tag has no "json=" part.
  EXPECT_EQ(find(cloudpb::ClusterInfo::XXX_FieldTags(), "LastHeartbeatNs"), "varint,3,opt,name=lastHeartbeatNs,proto3");
  EXPECT_EQ(find(tamrikpb::RowBatchData::XXX_FieldTags(), "TableID"),
            "bytes,5,opt,name=table_id,json=tableId,proto3");
  EXPECT_EQ(find(tamrikpb::Float64Column::XXX_FieldTags(), "Data"), "fixed64,1,rep,packed,name=data,proto3");
  // A wrapper's tag is its member's full tag, number 4 here, with ",oneof" at the end.
  EXPECT_EQ(find(tamrikpb::Column_Time64NsData::XXX_FieldTags(), "Time64NsData"),
            "bytes,4,opt,name=time64ns_data,json=time64nsData,proto3,oneof");
  EXPECT_EQ(find(vispb::TimeseriesChart_Timeseries::XXX_FieldTags(), "Mode"),
            "varint,4,opt,name=mode,proto3,enum=ov.vispb.TimeseriesChart_Timeseries_Mode");
  // Camel is also checked directly, on a name with digits and underscores and on one already in
  // camel case.
  EXPECT_EQ(Camel("time64_ns_value"), "Time64NsValue");
  EXPECT_EQ(Camel("lastHeartbeatNs"), "LastHeartbeatNs");
}

// Each oneof's wrappers, in member order: the registry's list of them, and each wrapper's one tag.
struct WrapperRow {
  const char* message;  // full name of the message with the oneof
  const char* member;   // schema name of the member
  // The wrapper's type, compared with the list of wrappers the registry gives for its message.
  const std::type_info* type;
  // The wrapper's static XXX_FieldTags, taken from the type W by Row.
  std::span<const ovrt::FieldTag> (*tags)();
};
template <class W>
WrapperRow Row(const char* message, const char* member) {
  return {message, member, &typeid(W), &W::XXX_FieldTags};
}

TEST(FieldTags, OneofWrappersInMemberOrderWithTheirTags) {
  using namespace tamrikpb;
  using namespace vispb;
  // The rows are grouped by message, with each message's members in declaration order.
  const WrapperRow rows[] = {
      Row<Column_BooleanData>("ov.api.tamrikpb.Column", "boolean_data"),
      Row<Column_Int64Data>("ov.api.tamrikpb.Column", "int64_data"),
      Row<Column_Uint128Data>("ov.api.tamrikpb.Column", "uint128_data"),
      Row<Column_Time64NsData>("ov.api.tamrikpb.Column", "time64ns_data"),
      Row<Column_Float64Data>("ov.api.tamrikpb.Column", "float64_data"),
      Row<Column_StringData>("ov.api.tamrikpb.Column", "string_data"),
      Row<ErrorDetails_CompilerError>("ov.api.tamrikpb.ErrorDetails", "compiler_error"),
      Row<ScalarValue_BoolValue>("ov.api.tamrikpb.ScalarValue", "bool_value"),
      Row<ScalarValue_Int64Value>("ov.api.tamrikpb.ScalarValue", "int64_value"),
      Row<ScalarValue_Float64Value>("ov.api.tamrikpb.ScalarValue", "float64_value"),
      Row<ScalarValue_StringValue>("ov.api.tamrikpb.ScalarValue", "string_value"),
      Row<ScalarValue_Time64NsValue>("ov.api.tamrikpb.ScalarValue", "time64_ns_value"),
      Row<ScalarValue_Uint128Value>("ov.api.tamrikpb.ScalarValue", "uint128_value"),
      Row<ExecuteScriptResponse_Data>("ov.api.tamrikpb.ExecuteScriptResponse", "data"),
      Row<ExecuteScriptResponse_MetaData>("ov.api.tamrikpb.ExecuteScriptResponse", "meta_data"),
      Row<Widget_Func_>("ov.vispb.Widget", "func"),
      Row<Widget_GlobalFuncOutputName>("ov.vispb.Widget", "global_func_output_name"),
      Row<Widget_Func_FuncArg_Value>("ov.vispb.Widget.Func.FuncArg", "value"),
      Row<Widget_Func_FuncArg_Variable>("ov.vispb.Widget.Func.FuncArg", "variable"),
      Row<Graph_DotColumn>("ov.vispb.Graph", "dot_column"),
      Row<Graph_AdjacencyList_>("ov.vispb.Graph", "adjacency_list"),
  };
  // Every message with a oneof lists exactly the rows' wrappers, in the rows' order.
  std::map<std::string, std::vector<std::type_index>> want;
  // Keyed by message name in a std::map, so the order of messages does not matter, but the order
  // of wrappers within a message does.
  for (const auto& r : rows) want[r.message].push_back(std::type_index(*r.type));
  std::map<std::string, std::vector<std::type_index>> got;
  for (const ovrt::MessageType* t : ovrt::AllMessageTypes()) {
    // Types without a oneof have a null oneof_wrappers and are skipped; any registered message
    // whose wrappers differ from its rows fails the comparison.
    if (!OwnPackage(t->name) || t->oneof_wrappers == nullptr) continue;
    for (const std::type_info* w : t->oneof_wrappers()) got[t->name].push_back(std::type_index(*w));
  }
  EXPECT_EQ(got, want);

  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.message) + "." + r.member);
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(r.message);
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor* f = d->FindFieldByName(r.member);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->real_containing_oneof(), nullptr);
    // Each wrapper carries exactly one tag, equal to the stock form of its member field.
    EXPECT_EQ(GotTags(r.tags()), std::vector<Tag>{FieldTagOf(f)});
  }
}

}  // namespace
