// The visualisation spec schema (vis.proto) and the deployment configuration schema
// (tamrik_types.proto), as stock protoc describes them, against the tables of what each must
// register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/tests/schema_check.h"

namespace {

using schema_check::Enum;
using schema_check::Field;
using schema_check::Message;

// These paths are passed to schema_check::LoadSchema and are also expected as the file name in
// each header check.
const char kVisFile[] = "src/api/proto/vispb/vis.proto";
const char kTamrikTypesFile[] = "src/api/proto/tamrikconfigpb/tamrik_types.proto";

// Builds a field in Field's member order: name, number, label, type, JSON name, oneof, record
// name. Singular proto3 fields use label "opt", and only custom_zad_flags, which is built
// directly, has a record name.
Field Opt(std::string name, int number, std::string type, std::string json,
          std::string record_name = "") {
  return {std::move(name), number, "opt", std::move(type), std::move(json), "", std::move(record_name)};
}
// Map fields use this too, with the nested entry message as their type, for example "patches" with
// TamrikSpec.PatchesEntry.
Field Rep(std::string name, int number, std::string type, std::string json) {
  return {std::move(name), number, "rep", std::move(type), std::move(json), "", ""};
}
// A oneof member keeps label "opt" and names its oneof, and the message's oneof list must name the
// same oneof, as Widget's {"func_or_ref"} does.
Field One(std::string oneof, std::string name, int number, std::string type, std::string json) {
  return {std::move(name), number, "opt", std::move(type), std::move(json), std::move(oneof), ""};
}
// Message types are written as "message " plus the full name with a leading dot, so
// VisMsg("Widget.Func") gives "message .ov.vispb.Widget.Func"; enum types are written inline with
// "enum .".
std::string VisMsg(const std::string& name) { return "message .ov.vispb." + name; }
std::string CfgMsg(const std::string& name) { return "message .ov.tamrikconfigpb." + name; }

// A map entry nested at `path` with a string key and the given value type.
Message Entry(std::string full_name, std::vector<int> path, std::string value_type) {
  // The Message members are full name, nesting path, fields, oneofs, reserved ranges and a final
  // flag, which is set only here for map entries. The key is field 1 and the value is field 2, and
  // their JSON names match their field names.
  return {std::move(full_name),
          std::move(path),
          {Opt("key", 1, "string", "key"), Opt("value", 2, std::move(value_type), "value")},
          {},
          {},
          true};
}

// Built once on first call. Each path lists declaration indices from the top level down, so {1, 1,
// 0} is FuncArg: nested message 0 of Func, which is nested message 1 of Widget, top-level message
// 1. Fields are listed in declaration order, not number order. Top-level indices run from 0 to 10,
// matching the 11 top-level messages expected below.
const std::vector<Message>& VisMessages() {
  static const std::vector<Message> messages = {
      {"ov.vispb.Vis",
       {0},
       {Rep("variables", 1, VisMsg("Vis.Variable"), "variables"),
        Rep("widgets", 2, VisMsg("Widget"), "widgets"),
        Rep("global_funcs", 3, VisMsg("Vis.GlobalFunc"), "globalFuncs")}},
      {"ov.vispb.Vis.Variable",
       {0, 0},
       {Opt("name", 1, "string", "name"), Opt("type", 2, "enum .ov.vispb.OVType", "type"),
        Opt("default_value", 3, "message .google.protobuf.StringValue", "defaultValue"),
        Opt("description", 4, "string", "description"),
        Rep("valid_values", 5, "string", "validValues")}},
      {"ov.vispb.Vis.GlobalFunc",
       {0, 1},
       {Opt("output_name", 1, "string", "outputName"), Opt("func", 2, VisMsg("Widget.Func"), "func")}},
      // global_func_output_name (5) is declared before display_spec (4).
      {"ov.vispb.Widget",
       {1},
       {Opt("name", 1, "string", "name"), Opt("position", 2, VisMsg("Widget.Position"), "position"),
        One("func_or_ref", "func", 3, VisMsg("Widget.Func"), "func"),
        One("func_or_ref", "global_func_output_name", 5, "string", "globalFuncOutputName"),
        Opt("display_spec", 4, "message .google.protobuf.Any", "displaySpec")},
       {"func_or_ref"}},
      {"ov.vispb.Widget.Position",
       {1, 0},
       {Opt("x", 1, "int32", "x"), Opt("y", 2, "int32", "y"), Opt("w", 3, "int32", "w"),
        Opt("h", 4, "int32", "h")}},
      {"ov.vispb.Widget.Func",
       {1, 1},
       {Opt("name", 1, "string", "name"), Rep("args", 2, VisMsg("Widget.Func.FuncArg"), "args")}},
      {"ov.vispb.Widget.Func.FuncArg",
       {1, 1, 0},
       {Opt("name", 1, "string", "name"), One("input", "value", 2, "string", "value"),
        One("input", "variable", 3, "string", "variable")},
       {"input"}},
      {"ov.vispb.Axis", {2}, {Opt("label", 1, "string", "label")}},
      {"ov.vispb.BarChart",
       {3},
       {Opt("bar", 1, VisMsg("BarChart.Bar"), "bar"), Opt("title", 2, "string", "title"),
        Opt("x_axis", 3, VisMsg("Axis"), "xAxis"), Opt("y_axis", 4, VisMsg("Axis"), "yAxis")}},
      {"ov.vispb.BarChart.Bar",
       {3, 0},
       {Opt("value", 1, "string", "value"), Opt("label", 2, "string", "label"),
        Opt("stack_by", 3, "string", "stackBy"), Opt("group_by", 4, "string", "groupBy"),
        Opt("horizontal", 5, "bool", "horizontal")}},
      {"ov.vispb.HistogramChart",
       {4},
       {Opt("histogram", 1, VisMsg("HistogramChart.Histogram"), "histogram"),
        Opt("title", 2, "string", "title"), Opt("x_axis", 3, VisMsg("Axis"), "xAxis"),
        Opt("y_axis", 4, VisMsg("Axis"), "yAxis")}},
      {"ov.vispb.HistogramChart.Histogram",
       {4, 0},
       {Opt("value", 1, "string", "value"), Opt("maxbins", 2, "int64", "maxbins"),
        Opt("minstep", 3, "double", "minstep"), Opt("horizontal", 4, "bool", "horizontal"),
        Opt("prebin_count", 5, "string", "prebinCount")}},
      {"ov.vispb.TimeseriesChart",
       {5},
       {Rep("timeseries", 1, VisMsg("TimeseriesChart.Timeseries"), "timeseries"),
        Opt("title", 2, "string", "title"), Opt("x_axis", 3, VisMsg("Axis"), "xAxis"),
        Opt("y_axis", 4, VisMsg("Axis"), "yAxis")}},
      {"ov.vispb.TimeseriesChart.Timeseries",
       {5, 0},
       {Opt("value", 1, "string", "value"), Opt("series", 2, "string", "series"),
        Opt("stack_by_series", 3, "bool", "stackBySeries"),
        Opt("mode", 4, "enum .ov.vispb.TimeseriesChart.Timeseries.Mode", "mode")}},
      {"ov.vispb.VegaChart", {6}, {Opt("spec", 1, "string", "spec")}},
      {"ov.vispb.Table", {7}, {Opt("gutter_column", 1, "string", "gutterColumn")}},
      {"ov.vispb.Graph",
       {8},
       {One("input", "dot_column", 1, "string", "dotColumn"),
        One("input", "adjacency_list", 2, VisMsg("Graph.AdjacencyList"), "adjacencyList"),
        Opt("edge_weight_column", 3, "string", "edgeWeightColumn"),
        Opt("node_weight_column", 4, "string", "nodeWeightColumn"),
        Opt("edge_color_column", 5, "string", "edgeColorColumn"),
        Opt("edge_thresholds", 6, VisMsg("Graph.EdgeThresholds"), "edgeThresholds"),
        Rep("edge_hover_info", 7, "string", "edgeHoverInfo"),
        Opt("edge_length", 8, "int64", "edgeLength"),
        Opt("enable_default_hierarchy", 9, "bool", "enableDefaultHierarchy")},
       {"input"}},
      {"ov.vispb.Graph.AdjacencyList",
       {8, 0},
       {Opt("from_column", 1, "string", "fromColumn"), Opt("to_column", 2, "string", "toColumn")}},
      {"ov.vispb.Graph.EdgeThresholds",
       {8, 1},
       {Opt("medium_threshold", 1, "int64", "mediumThreshold"),
        Opt("high_threshold", 2, "int64", "highThreshold")}},
      // The two address columns (13, 14) are declared fifth and sixth.
      {"ov.vispb.RequestGraph",
       {9},
       {Opt("requestor_pod_column", 1, "string", "requestorPodColumn"),
        Opt("responder_pod_column", 2, "string", "responderPodColumn"),
        Opt("requestor_service_column", 3, "string", "requestorServiceColumn"),
        Opt("responder_service_column", 4, "string", "responderServiceColumn"),
        Opt("requestor_i_p_column", 13, "string", "requestorIPColumn"),
        Opt("responder_i_p_column", 14, "string", "responderIPColumn"),
        Opt("p50_column", 5, "string", "p50Column"), Opt("p90_column", 6, "string", "p90Column"),
        Opt("p99_column", 7, "string", "p99Column"),
        Opt("error_rate_column", 8, "string", "errorRateColumn"),
        Opt("requests_per_second_column", 9, "string", "requestsPerSecondColumn"),
        Opt("inbound_bytes_per_second_column", 10, "string", "inboundBytesPerSecondColumn"),
        Opt("outbound_bytes_per_second_column", 11, "string", "outboundBytesPerSecondColumn"),
        Opt("total_request_count_column", 12, "string", "totalRequestCountColumn")}},
      {"ov.vispb.StackTraceFlameGraph",
       {10},
       {Opt("stacktrace_column", 1, "string", "stacktraceColumn"),
        Opt("count_column", 2, "string", "countColumn"),
        Opt("percentage_column", 3, "string", "percentageColumn"),
        Opt("namespace_column", 4, "string", "namespaceColumn"),
        Opt("pod_column", 5, "string", "podColumn"),
        Opt("container_column", 6, "string", "containerColumn"),
        Opt("pid_column", 7, "string", "pidColumn"), Opt("node_column", 8, "string", "nodeColumn"),
        Opt("percentage_label", 9, "string", "percentageLabel")}},
  };
  // Returns a reference to the static table, which lives until the program exits.
  return messages;
}

// The top-level indices run from 0 to 6, matching the count of 7 checked below. Each map entry
// sits under its parent in the order its map field is declared, so PodPolicyReq's labels,
// annotations and nodeSelector entries are {1, 0}, {1, 1} and {1, 2}. The JSON names follow
// protoc's rule of dropping underscores and capitalising the letter after them: "Pod_Policy" gives
// "PodPolicy", and "nodeSelector" stays as it is.
const std::vector<Message>& TamrikTypesMessages() {
  static const std::vector<Message> messages = {
      // zad_memory_request (17) is declared ninth; 11 is reserved.
      {"ov.tamrikconfigpb.TamrikSpec",
       {0},
       {Opt("version", 1, "string", "version"), Opt("deploy_key", 2, "string", "deployKey"),
        Opt("disable_auto_update", 3, "bool", "disableAutoUpdate"),
        Opt("use_etcd_operator", 4, "bool", "useEtcdOperator"),
        Opt("cluster_name", 5, "string", "clusterName"), Opt("cloud_addr", 6, "string", "cloudAddr"),
        Opt("dev_cloud_namespace", 7, "string", "devCloudNamespace"),
        Opt("zad_memory_limit", 8, "string", "zadMemoryLimit"),
        Opt("zad_memory_request", 17, "string", "zadMemoryRequest"),
        Opt("Pod_Policy", 9, CfgMsg("PodPolicyReq"), "PodPolicy"),
        Rep("patches", 10, CfgMsg("TamrikSpec.PatchesEntry"), "patches"),
        Opt("clock_converter", 12, "string", "clockConverter"),
        Opt("data_access", 13, "string", "dataAccess"),
        Opt("data_collector_params", 14, CfgMsg("DataCollectorParams"), "dataCollectorParams"),
        Opt("leadership_election_params", 15, CfgMsg("LeadershipElectionParams"),
            "leadershipElectionParams"),
        Opt("custom_deploy_key_secret", 16, "string", "customDeployKeySecret")},
       {},
       {{11, 12}}},
      Entry("ov.tamrikconfigpb.TamrikSpec.PatchesEntry", {0, 0}, "string"),
      {"ov.tamrikconfigpb.PodPolicyReq",
       {1},
       {Rep("labels", 1, CfgMsg("PodPolicyReq.LabelsEntry"), "labels"),
        Rep("annotations", 2, CfgMsg("PodPolicyReq.AnnotationsEntry"), "annotations"),
        Opt("resources", 3, CfgMsg("ResourceReqs"), "resources"),
        Rep("nodeSelector", 4, CfgMsg("PodPolicyReq.NodeSelectorEntry"), "nodeSelector")}},
      Entry("ov.tamrikconfigpb.PodPolicyReq.LabelsEntry", {1, 0}, "string"),
      Entry("ov.tamrikconfigpb.PodPolicyReq.AnnotationsEntry", {1, 1}, "string"),
      Entry("ov.tamrikconfigpb.PodPolicyReq.NodeSelectorEntry", {1, 2}, "string"),
      {"ov.tamrikconfigpb.ResourceReqs",
       {2},
       {Opt("limits", 1, CfgMsg("ResourceList"), "limits"),
        Opt("requests", 2, CfgMsg("ResourceList"), "requests")}},
      {"ov.tamrikconfigpb.ResourceList",
       {3},
       {Rep("resource_list", 1, CfgMsg("ResourceList.ResourceListEntry"), "resourceList")}},
      Entry("ov.tamrikconfigpb.ResourceList.ResourceListEntry", {3, 0}, CfgMsg("ResourceQuantity")),
      {"ov.tamrikconfigpb.ResourceQuantity", {4}, {Opt("value", 1, "string", "value")}},
      // 3 is reserved; the map keeps its schema-formed JSON and entry names under a custom
      // record name.
      {"ov.tamrikconfigpb.DataCollectorParams",
       {5},
       {Opt("datastream_buffer_size", 1, "uint32", "datastreamBufferSize"),
        Opt("datastream_buffer_spike_size", 2, "uint32", "datastreamBufferSpikeSize"),
        {"custom_zad_flags", 4, "rep", CfgMsg("DataCollectorParams.CustomZadFlagsEntry"),
         "customZadFlags", "", "CustomZADFlags"}},
       {},
       {{3, 4}}},
      Entry("ov.tamrikconfigpb.DataCollectorParams.CustomZadFlagsEntry", {5, 0}, "string"),
      {"ov.tamrikconfigpb.LeadershipElectionParams",
       {6},
       {Opt("election_period_ms", 1, "int64", "electionPeriodMs")}},
  };
  return messages;
}

// A failed load is recorded with its error text but does not stop the test, so the header and
// message checks still run on whatever descriptor comes back.
class SchemaFile : public ::testing::Test {
 protected:
  static google::protobuf::FileDescriptorProto Load(const char* name) {
    google::protobuf::FileDescriptorProto file;
    std::string error;
    EXPECT_TRUE(schema_check::LoadSchema(name, &file, &error)) << error;
    return file;
  }
};

// The expected header gives the file name, package, syntax, the imports in order, "vispb" and the
// standard generator options.
TEST_F(SchemaFile, VisHeaderImportsAndOptions) {
  const schema_check::FileHeader want = {
      kVisFile,
      "ov.vispb",
      "proto3",
      {"src/api/proto/ovgen/ovgen.proto", "google/protobuf/any.proto", "google/protobuf/wrappers.proto"},
      "vispb",
      schema_check::StandardGeneratorOptions()};
  const auto problems = schema_check::CheckHeader(Load(kVisFile), want);
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

// Besides the message table, this checks the enums: OVType at top-level index 0, and Mode nested
// at {5, 0, 0}, inside TimeseriesChart.Timeseries.
TEST_F(SchemaFile, VisMessagesEnumsAndNoServices) {
  const auto file = Load(kVisFile);
  // The eleven top-level messages are Vis, Widget, Axis, BarChart, HistogramChart,
  // TimeseriesChart, VegaChart, Table, Graph, RequestGraph and StackTraceFlameGraph.
  EXPECT_EQ(file.message_type_size(), 11);
  const std::vector<Enum> enums = {
      {"ov.vispb.OVType",
       {0},
       {{"OV_UNKNOWN", 0},
        {"OV_BOOLEAN", 1},
        {"OV_INT64", 2},
        {"OV_FLOAT64", 3},
        {"OV_STRING", 4},
        {"OV_SERVICE", 1000},
        {"OV_POD", 1001},
        {"OV_CONTAINER", 1002},
        {"OV_NAMESPACE", 1003},
        {"OV_NODE", 1004},
        {"OV_LIST", 2000},
        {"OV_STRING_LIST", 2001}}},
      // No value 1.
      {"ov.vispb.TimeseriesChart.Timeseries.Mode",
       {5, 0, 0},
       {{"MODE_UNKNOWN", 0}, {"MODE_LINE", 2}, {"MODE_POINT", 3}, {"MODE_AREA", 4}}},
  };
  // Problems from all three checks go into one list, so a single failure reports every mismatch at
  // once; an empty service list means the file must declare no services.
  schema_check::Problems problems = schema_check::CheckMessages(file, VisMessages());
  for (auto& p : schema_check::CheckEnums(file, enums)) problems.push_back(p);
  for (auto& p : schema_check::CheckServices(file, {})) problems.push_back(p);
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

// This file is expected to import only ovgen.proto, with the same generator options as vis.proto.
TEST_F(SchemaFile, TamrikTypesHeaderAndOptions) {
  const schema_check::FileHeader want = {kTamrikTypesFile,
                                         "ov.tamrikconfigpb",
                                         "proto3",
                                         {"src/api/proto/ovgen/ovgen.proto"},
                                         "tamrikconfigpb",
                                         schema_check::StandardGeneratorOptions()};
  const auto problems = schema_check::CheckHeader(Load(kTamrikTypesFile), want);
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

TEST_F(SchemaFile, TamrikTypesMessagesWithMapEntriesAndNoEnumsOrServices) {
  const auto file = Load(kTamrikTypesFile);
  // The seven top-level messages are TamrikSpec, PodPolicyReq, ResourceReqs, ResourceList,
  // ResourceQuantity, DataCollectorParams and LeadershipElectionParams; the map entries are nested
  // and are not counted here.
  EXPECT_EQ(file.message_type_size(), 7);
  schema_check::Problems problems = schema_check::CheckMessages(file, TamrikTypesMessages());
  // Empty enum and service lists mean this file must declare neither.
  for (auto& p : schema_check::CheckEnums(file, {})) problems.push_back(p);
  for (auto& p : schema_check::CheckServices(file, {})) problems.push_back(p);
  EXPECT_TRUE(problems.empty()) << schema_check::Report(problems);
}

}  // namespace
