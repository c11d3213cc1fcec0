// The script-execution schema (tamrikapi.proto) and the identifier schema (uuid.proto), as stock
// protoc describes them, against the tables of what each must register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/tests/schema_check.h"

namespace {

using schema_check::Enum;
using schema_check::Field;
using schema_check::Message;
using schema_check::Service;

// LoadSchema opens OV_SCHEMA_DESCRIPTOR_DIR + "/" + this + ".pb" and then looks for an entry whose
// name equals this text exactly, so it must be the path under which the schema was compiled.
const char kTamrikFile[] = "src/api/proto/tamrikpb/tamrikapi.proto";
const char kUuidFile[] = "src/api/proto/uuidpb/uuid.proto";

// Row helpers: singular, repeated and oneof-member fields; message and enum types of tamrikpb.
Field Opt(std::string name, int number, std::string type, std::string json,
          std::string record_name = "") {
  // An empty record_name makes CheckField demand that the field carry no options at all. A
  // non-empty one demands that the only option be 65004, set once, holding exactly that text.
  return {std::move(name), number, "opt", std::move(type), std::move(json), "", std::move(record_name)};
}
// Repeated rows never carry a record name, so any option on such a field, packing included, is
// reported as "has field options".
Field Rep(std::string name, int number, std::string type, std::string json) {
  return {std::move(name), number, "rep", std::move(type), std::move(json), "", ""};
}
// Oneof members get label "opt". CheckField resolves the field's oneof_index to the declared
// oneof's name and compares it with this row's name. The message row must also list that oneof in
// its oneofs vector, because CheckMessage compares the declared oneofs separately.
Field One(std::string oneof, std::string name, int number, std::string type, std::string json) {
  return {std::move(name), number, "opt", std::move(type), std::move(json), std::move(oneof), ""};
}
// TypeText gives "message " plus the descriptor's type_name, which carries a leading dot and the
// full package. For example, Msg("UInt128") yields "message .ov.api.tamrikpb.UInt128", and nested
// types pass their dotted names, as in "Relation.ColumnInfo".
std::string Msg(const std::string& name) { return "message .ov.api.tamrikpb." + name; }
std::string En(const std::string& name) { return "enum .ov.api.tamrikpb." + name; }

// CheckMessages looks each row up by its index path, so the row order here does not matter. Field
// order within a row does matter, because CheckField pairs the descriptor's i-th declared field
// with the row's i-th field. Positional members after fields are the oneofs, the reserved ranges
// with an exclusive end and the map-entry mark. Status's {{3, 4}}, for instance, reserves field 3
// alone. Every message the file holds, synthesized map entries included, needs a row here, or it
// shows up as unlisted.
const std::vector<Message>& TamrikMessages() {
  static const std::vector<Message> messages = {
      {"ov.api.tamrikpb.UInt128", {0}, {Opt("low", 1, "uint64", "low"), Opt("high", 2, "uint64", "high")}},
      {"ov.api.tamrikpb.BooleanColumn", {1}, {Rep("data", 1, "bool", "data")}},
      {"ov.api.tamrikpb.Int64Column", {2}, {Rep("data", 1, "int64", "data")}},
      {"ov.api.tamrikpb.UInt128Column", {3}, {Rep("data", 1, Msg("UInt128"), "data")}},
      {"ov.api.tamrikpb.Float64Column", {4}, {Rep("data", 1, "double", "data")}},
      {"ov.api.tamrikpb.Time64NSColumn", {5}, {Rep("data", 1, "int64", "data")}},
      {"ov.api.tamrikpb.StringColumn", {6}, {Rep("data", 1, "string", "data")}},
      {"ov.api.tamrikpb.Column",
       {7},
       {One("col_data", "boolean_data", 1, Msg("BooleanColumn"), "booleanData"),
        One("col_data", "int64_data", 2, Msg("Int64Column"), "int64Data"),
        One("col_data", "uint128_data", 3, Msg("UInt128Column"), "uint128Data"),
        One("col_data", "time64ns_data", 4, Msg("Time64NSColumn"), "time64nsData"),
        One("col_data", "float64_data", 5, Msg("Float64Column"), "float64Data"),
        One("col_data", "string_data", 6, Msg("StringColumn"), "stringData")},
       {"col_data"}},
      // table_id (5) is declared first.
      {"ov.api.tamrikpb.RowBatchData",
       {8},
       {Opt("table_id", 5, "string", "tableId", "TableID"), Rep("cols", 1, Msg("Column"), "cols"),
        Opt("num_rows", 2, "int64", "numRows"), Opt("eow", 3, "bool", "eow"),
        Opt("eos", 4, "bool", "eos")}},
      {"ov.api.tamrikpb.Relation", {9}, {Rep("columns", 1, Msg("Relation.ColumnInfo"), "columns")}},
      {"ov.api.tamrikpb.Relation.ColumnInfo",
       {9, 0},
       {Opt("column_name", 1, "string", "columnName"),
        Opt("column_type", 2, En("DataType"), "columnType"),
        Opt("column_desc", 3, "string", "columnDesc"),
        Opt("column_semantic_type", 4, En("SemanticType"), "columnSemanticType")}},
      {"ov.api.tamrikpb.CompilerError",
       {10},
       {Opt("line", 1, "uint64", "line"), Opt("column", 2, "uint64", "column"),
        Opt("message", 3, "string", "message")}},
      {"ov.api.tamrikpb.ErrorDetails",
       {11},
       {One("error", "compiler_error", 1, Msg("CompilerError"), "compilerError")},
       {"error"}},
      {"ov.api.tamrikpb.Status",
       {12},
       {Opt("code", 1, "int32", "code"), Opt("message", 2, "string", "message"),
        Rep("error_details", 4, Msg("ErrorDetails"), "errorDetails")},
       {},
       {{3, 4}}},
      {"ov.api.tamrikpb.ScalarValue",
       {13},
       {Opt("data_type", 1, En("DataType"), "dataType"),
        One("value", "bool_value", 2, "bool", "boolValue"),
        One("value", "int64_value", 3, "int64", "int64Value"),
        One("value", "float64_value", 4, "double", "float64Value"),
        One("value", "string_value", 5, "string", "stringValue"),
        One("value", "time64_ns_value", 6, "int64", "time64NsValue"),
        One("value", "uint128_value", 7, Msg("UInt128"), "uint128Value")},
       {"value"}},
      // 2 is reserved, 8 is a plain gap.
      {"ov.api.tamrikpb.ExecuteScriptRequest",
       {14},
       {Opt("query_str", 1, "string", "queryStr"),
        Opt("cluster_id", 3, "string", "clusterId", "ClusterID"),
        Rep("exec_funcs", 4, Msg("ExecuteScriptRequest.FuncToExecute"), "execFuncs"),
        Opt("mutation", 5, "bool", "mutation"),
        Opt("encryption_options", 6, Msg("ExecuteScriptRequest.EncryptionOptions"), "encryptionOptions"),
        Opt("query_id", 7, "string", "queryId", "QueryID"), Opt("configs", 9, Msg("Configs"), "configs"),
        Opt("query_name", 10, "string", "queryName")},
       {},
       {{2, 3}}},
      {"ov.api.tamrikpb.ExecuteScriptRequest.FuncToExecute",
       {14, 0},
       {Opt("func_name", 1, "string", "funcName"),
        Rep("arg_values", 2, Msg("ExecuteScriptRequest.FuncToExecute.ArgValue"), "argValues"),
        Opt("output_table_prefix", 3, "string", "outputTablePrefix")}},
      {"ov.api.tamrikpb.ExecuteScriptRequest.FuncToExecute.ArgValue",
       {14, 0, 0},
       {Opt("name", 1, "string", "name"), Opt("value", 2, "string", "value")}},
      {"ov.api.tamrikpb.ExecuteScriptRequest.EncryptionOptions",
       {14, 1},
       {Opt("jwk_key", 1, "string", "jwkKey"), Opt("key_alg", 2, "string", "keyAlg"),
        Opt("content_alg", 3, "string", "contentAlg"),
        Opt("compression_alg", 4, "string", "compressionAlg")}},
      {"ov.api.tamrikpb.Configs",
       {15},
       {Opt("otel_endpoint_config", 1, Msg("Configs.OTelEndpointConfig"), "otelEndpointConfig",
            "OTelEndpointConfig"),
        Opt("plugin_config", 2, Msg("Configs.PluginConfig"), "pluginConfig")}},
      {"ov.api.tamrikpb.Configs.OTelEndpointConfig",
       {15, 0},
       {Opt("url", 1, "string", "url", "URL"),
        Rep("headers", 2, Msg("Configs.OTelEndpointConfig.HeadersEntry"), "headers"),
        Opt("insecure", 3, "bool", "insecure")}},
      {"ov.api.tamrikpb.Configs.OTelEndpointConfig.HeadersEntry",
       {15, 0, 0},
       {Opt("key", 1, "string", "key"), Opt("value", 2, "string", "value")},
       {},
       {},
       true},
      {"ov.api.tamrikpb.Configs.PluginConfig", {15, 1}, {Opt("start_time_ns", 1, "int64", "startTimeNs")}},
      {"ov.api.tamrikpb.QueryTimingInfo",
       {16},
       {Opt("execution_time_ns", 1, "int64", "executionTimeNs"),
        Opt("compilation_time_ns", 2, "int64", "compilationTimeNs")}},
      {"ov.api.tamrikpb.QueryExecutionStats",
       {17},
       {Opt("timing", 1, Msg("QueryTimingInfo"), "timing"),
        Opt("bytes_processed", 2, "int64", "bytesProcessed"),
        Opt("records_processed", 3, "int64", "recordsProcessed")}},
      {"ov.api.tamrikpb.QueryMetadata",
       {18},
       {Opt("relation", 1, Msg("Relation"), "relation"), Opt("name", 2, "string", "name"),
        Opt("id", 3, "string", "id", "ID")}},
      // encrypted_batch (3) is declared before execution_stats (2).
      {"ov.api.tamrikpb.QueryData",
       {19},
       {Opt("batch", 1, Msg("RowBatchData"), "batch"),
        Opt("encrypted_batch", 3, "bytes", "encryptedBatch"),
        Opt("execution_stats", 2, Msg("QueryExecutionStats"), "executionStats")}},
      {"ov.api.tamrikpb.ExecuteScriptResponse",
       {20},
       {Opt("status", 1, Msg("Status"), "status"), Opt("query_id", 2, "string", "queryId", "QueryID"),
        One("result", "data", 3, Msg("QueryData"), "data"),
        One("result", "meta_data", 4, Msg("QueryMetadata"), "metaData"),
        Opt("mutation_info", 5, Msg("MutationInfo"), "mutationInfo")},
       {"result"}},
      {"ov.api.tamrikpb.MutationInfo",
       {21},
       {Opt("status", 1, Msg("Status"), "status"),
        Rep("states", 2, Msg("MutationInfo.MutationState"), "states")}},
      {"ov.api.tamrikpb.MutationInfo.MutationState",
       {21, 0},
       {Opt("id", 1, "string", "id", "ID"), Opt("state", 2, En("LifeCycleState"), "state"),
        Opt("name", 3, "string", "name")}},
      {"ov.api.tamrikpb.HealthCheckRequest", {22}, {Opt("cluster_id", 1, "string", "clusterId", "ClusterID")}},
      {"ov.api.tamrikpb.HealthCheckResponse", {23}, {Opt("status", 1, Msg("Status"), "status")}},
      {"ov.api.tamrikpb.DebugLogRequest",
       {24},
       {Opt("cluster_id", 1, "string", "clusterId", "ClusterID"), Opt("pod_name", 2, "string", "podName"),
        Opt("previous", 3, "bool", "previous"), Opt("container", 4, "string", "container")}},
      // 1 is a plain gap, not reserved.
      {"ov.api.tamrikpb.DebugLogResponse", {25}, {Opt("data", 2, "string", "data")}},
      {"ov.api.tamrikpb.ContainerStatus",
       {26},
       {Opt("name", 1, "string", "name"), Opt("container_state", 2, En("ContainerState"), "containerState"),
        Opt("message", 3, "string", "message"), Opt("reason", 4, "string", "reason"),
        Opt("start_timestamp_ns", 5, "int64", "startTimestampNs", "StartTimestampNS"),
        Opt("restart_count", 6, "int64", "restartCount")}},
      {"ov.api.tamrikpb.TamrikPodStatus",
       {27},
       {Opt("name", 1, "string", "name"), Opt("phase", 2, En("PodPhase"), "phase"),
        Opt("message", 3, "string", "message"), Opt("reason", 4, "string", "reason"),
        Opt("created_at", 5, "int64", "createdAt"),
        Rep("container_statuses", 6, Msg("ContainerStatus"), "containerStatuses"),
        Opt("restart_count", 7, "int64", "restartCount")}},
      {"ov.api.tamrikpb.DebugPodsRequest", {28}, {Opt("cluster_id", 1, "string", "clusterId", "ClusterID")}},
      {"ov.api.tamrikpb.DebugPodsResponse",
       {29},
       {Rep("data_plane_pods", 1, Msg("TamrikPodStatus"), "dataPlanePods"),
        Rep("control_plane_pods", 2, Msg("TamrikPodStatus"), "controlPlanePods")}},
  };
  // The vector is a function-local static built on first use. The damage test reuses the same
  // table against each damaged copy.
  return messages;
}

// Each path has a single index here, so any enum nested inside a message would be reported as
// unlisted. Values are compared as an ordered list of name and number pairs, so adding, dropping
// or reordering a value all count as differences.
const std::vector<Enum>& TamrikEnums() {
  static const std::vector<Enum> enums = {
      {"ov.api.tamrikpb.DataType",
       {0},
       {{"DATA_TYPE_UNKNOWN", 0}, {"BOOLEAN", 1}, {"INT64", 2}, {"UINT128", 3}, {"FLOAT64", 4},
        {"STRING", 5}, {"TIME64NS", 6}}},
      {"ov.api.tamrikpb.SemanticType",
       {1},
       {{"ST_UNSPECIFIED", 0},
        {"ST_NONE", 1},
        {"ST_TIME_NS", 2},
        {"ST_AGENT_UID", 100},
        {"ST_ASID", 101},
        {"ST_UPID", 200},
        {"ST_SERVICE_NAME", 300},
        {"ST_POD_NAME", 400},
        {"ST_POD_PHASE", 401},
        {"ST_POD_STATUS", 402},
        {"ST_NODE_NAME", 500},
        {"ST_CONTAINER_NAME", 600},
        {"ST_CONTAINER_STATE", 601},
        {"ST_CONTAINER_STATUS", 602},
        {"ST_NAMESPACE_NAME", 700},
        {"ST_BYTES", 800},
        {"ST_PERCENT", 900},
        {"ST_DURATION_NS", 901},
        {"ST_THROUGHPUT_PER_NS", 902},
        {"ST_THROUGHPUT_BYTES_PER_NS", 903},
        {"ST_QUANTILES", 1000},
        {"ST_DURATION_NS_QUANTILES", 1001},
        {"ST_IP_ADDRESS", 1100},
        {"ST_PORT", 1200},
        {"ST_HTTP_REQ_METHOD", 1300},
        {"ST_HTTP_RESP_STATUS", 1400},
        {"ST_HTTP_RESP_MESSAGE", 1500},
        {"ST_SCRIPT_REFERENCE", 3000}}},
      {"ov.api.tamrikpb.LifeCycleState",
       {2},
       {{"UNKNOWN_STATE", 0}, {"PENDING_STATE", 1}, {"RUNNING_STATE", 2}, {"FAILED_STATE", 3},
        {"TERMINATED_STATE", 4}}},
      {"ov.api.tamrikpb.ContainerState",
       {3},
       {{"CONTAINER_STATE_UNKNOWN", 0}, {"CONTAINER_STATE_RUNNING", 1},
        {"CONTAINER_STATE_TERMINATED", 2}, {"CONTAINER_STATE_WAITING", 3}}},
      // No TERMINATED here: that value belongs to the cloud's enum of the same name.
      {"ov.api.tamrikpb.PodPhase",
       {4},
       {{"PHASE_UNKNOWN", 0}, {"PENDING", 1}, {"RUNNING", 2}, {"SUCCEEDED", 3}, {"FAILED", 4}}},
  };
  return enums;
}

// CheckServices pairs services and methods by position. A false client flag means the descriptor
// must leave client_streaming unset. A true server flag means server_streaming must be present and
// set.
const std::vector<Service>& TamrikServices() {
  static const std::vector<Service> services = {
      {"TamrikService",
       {{"ExecuteScript", ".ov.api.tamrikpb.ExecuteScriptRequest",
         ".ov.api.tamrikpb.ExecuteScriptResponse", false, true},
        {"HealthCheck", ".ov.api.tamrikpb.HealthCheckRequest", ".ov.api.tamrikpb.HealthCheckResponse",
         false, true}}},
      {"TamrikDebugService",
       {{"DebugLog", ".ov.api.tamrikpb.DebugLogRequest", ".ov.api.tamrikpb.DebugLogResponse", false, true},
        {"DebugPods", ".ov.api.tamrikpb.DebugPodsRequest", ".ov.api.tamrikpb.DebugPodsResponse", false,
         true}}},
  };
  return services;
}

// Each test gets a freshly loaded descriptor. Because ASSERT_TRUE sits in SetUp, a missing or
// unparsable descriptor set fails the test before its body runs.
class TamrikSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(schema_check::LoadSchema(kTamrikFile, &file_, &error)) << error;
  }
  // This is the parsed entry for tamrikapi.proto. ChecksNoticeDamage only alters copies of it.
  google::protobuf::FileDescriptorProto file_;
};

// CheckHeader collects varint options numbered 63000 to 63999 in the order they appear on the
// wire. It then compares that list with the number-ordered standard list, so both orders must
// agree.
TEST_F(TamrikSchema, FileHeaderAndOptions) {
  const schema_check::FileHeader want = {
      kTamrikFile, "ov.api.tamrikpb", "proto3", {"src/api/proto/ovgen/ovgen.proto"},
      "tamrikpb", schema_check::StandardGeneratorOptions()};
  const auto problems = schema_check::CheckHeader(file_, want);
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

TEST_F(TamrikSchema, MessagesInOrderWithTheirFields) {
  // The table's top-level paths run from {0} to {29}, which is 30 messages. This count repeats as
  // a single number what CheckMessages would otherwise report as missing or unlisted paths.
  EXPECT_EQ(file_.message_type_size(), 30);
  const auto problems = schema_check::CheckMessages(file_, TamrikMessages());
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

// Enums are matched by path. Any enum in the file without a row here is reported as unlisted.
TEST_F(TamrikSchema, EnumsWithValuesInOrder) {
  const auto problems = schema_check::CheckEnums(file_, TamrikEnums());
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

// Both services are checked: all four methods must leave the client flag absent and set the server
// flag.
TEST_F(TamrikSchema, ServicesStreamOnlyFromTheServer) {
  const auto problems = schema_check::CheckServices(file_, TamrikServices());
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

// The checks must notice the kinds of slip a schema edit makes; each case damages one thing in a
// copy of the real descriptor and names a text that the report must contain.
TEST_F(TamrikSchema, ChecksNoticeDamage) {
  // Because damage is a plain function pointer, each case's lambda must capture nothing.
  struct Case {
    const char* what;
    void (*damage)(google::protobuf::FileDescriptorProto*);
    const char* expected;
  };
  // Each expected text is a substring of the joined report. Where a case names a message, the text
  // reuses the "full name [path]: " prefix that CheckMessages puts in front of every problem it
  // finds.
  const Case cases[] = {
      {"declaration order put back into number order",
       [](google::protobuf::FileDescriptorProto* f) {
         // Message 8 is RowBatchData, whose table row lists table_id (5) before cols (1). The swap
         // brings cols to index 0, so CheckField reports "field 0 (cols): name is not ...".
         auto* fields = f->mutable_message_type(8)->mutable_field();
         fields->SwapElements(0, 1);
       },
       "RowBatchData [8]: field 0 (cols)"},
      {"custom record name dropped",
       [](google::protobuf::FileDescriptorProto* f) {
         // Message 18 field 2 is QueryMetadata.id, whose row expects record name "ID". Once its
         // options are cleared, WireFields finds no option 65004, so "no record name" is reported.
         f->mutable_message_type(18)->mutable_field(2)->clear_options();
       },
       "no record name"},
      {"packing option added",
       [](google::protobuf::FileDescriptorProto* f) {
         // Message 2 field 0 is Int64Column.data, a Rep row with no record name. Any options
         // message on it fails the has_options check.
         f->mutable_message_type(2)->mutable_field(0)->mutable_options()->set_packed(true);
       },
       "has field options"},
      {"JSON name set by hand",
       [](google::protobuf::FileDescriptorProto* f) {
         // Message 13 field 5 is ScalarValue.time64_ns_value, whose row expects "time64NsValue".
         // The lower-case "ns" makes the comparison fail, and the report quotes the value found.
         f->mutable_message_type(13)->mutable_field(5)->set_json_name("time64nsValue");
       },
       "JSON name is \"time64nsValue\""},
      {"gap reserved",
       [](google::protobuf::FileDescriptorProto* f) {
         // DebugLogResponse declares only field 2 and its row lists no reserved ranges. The range
         // [1, 2) therefore makes the reserved list differ from the expected empty one.
         auto* r = f->mutable_message_type(25)->add_reserved_range();
         r->set_start(1);
         r->set_end(2);
       },
       "DebugLogResponse [25]: reserved ranges differ"},
      {"map entry moved",
       [](google::protobuf::FileDescriptorProto* f) {
         // Clearing OTelEndpointConfig's nested types removes HeadersEntry from path [15, 0, 0].
         // The headers field still names that type, so its TypeText is unchanged and the path
         // lookup is what notices the change.
         f->mutable_message_type(15)->mutable_nested_type(0)->mutable_nested_type()->Clear();
       },
       "HeadersEntry [15, 0, 0]: no message at this path"},
      {"enum value added",
       [](google::protobuf::FileDescriptorProto* f) {
         // Enum 4 is PodPhase. A sixth value makes the value list longer than the five pairs the
         // table expects.
         auto* v = f->mutable_enum_type(4)->add_value();
         v->set_name("TERMINATED");
         v->set_number(5);
       },
       "PodPhase [4]: values differ"},
      {"client streaming flag written as false",
       [](google::protobuf::FileDescriptorProto* f) {
         // Service 1 method 0 is DebugLog. Setting false explicitly makes has_client_streaming()
         // true, and only the presence test catches this, since the value still equals false.
         f->mutable_service(1)->mutable_method(0)->set_client_streaming(false);
       },
       "client-streaming flag differs"},
  };
  // SCOPED_TRACE tags any failure with the case name. Copying file_ gives every case an undamaged
  // start. The header check is left out because no case touches file options.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto damaged = file_;
    c.damage(&damaged);
    schema_check::Problems problems = schema_check::CheckMessages(damaged, TamrikMessages());
    for (auto& p : schema_check::CheckEnums(damaged, TamrikEnums())) problems.push_back(p);
    for (auto& p : schema_check::CheckServices(damaged, TamrikServices())) problems.push_back(p);
    // Report joins problems with "\n  ", so find succeeds when the expected text appears anywhere
    // inside one problem line.
    EXPECT_NE(schema_check::Report(problems).find(c.expected), std::string::npos)
        << "report:" << schema_check::Report(problems);
  }
}

// No fixture is used here because this check loads a different schema file, uuid.proto.
TEST(UuidSchema, OneMessageWithReservedFieldOneAndNoImports) {
  google::protobuf::FileDescriptorProto file;
  std::string error;
  ASSERT_TRUE(schema_check::LoadSchema(kUuidFile, &file, &error)) << error;

  // The generator adds its options to this package's embedded descriptor itself; the file
  // carries only the type-package option.
  const schema_check::FileHeader header = {kUuidFile, "ov.uuidpb", "proto3", {}, "uuidpb", {}};
  // With an empty generator list, any varint option numbered 63000 to 63999 on this file is
  // reported. So is any other option besides the type-package option.
  schema_check::Problems problems = schema_check::CheckHeader(file, header);

  // Field numbers start at 2, and the range {1, 2} reserves field 1 alone.
  const std::vector<Message> messages = {
      {"ov.uuidpb.UUID",
       {0},
       {Opt("high_bits", 2, "uint64", "highBits"), Opt("low_bits", 3, "uint64", "lowBits")},
       {},
       {{1, 2}}},
  };
  for (auto& p : schema_check::CheckMessages(file, messages)) problems.push_back(p);
  // Passing empty tables demands that the file declare no enums and no services. Any enum shows as
  // unlisted, and any service yields "N services, expected 0".
  for (auto& p : schema_check::CheckEnums(file, {})) problems.push_back(p);
  for (auto& p : schema_check::CheckServices(file, {})) problems.push_back(p);
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

}  // namespace
