// The visualisation spec package: worked byte examples, decoder errors, equality, both text forms,
// the well-known fields, oneof wrappers, the orders that differ from the field numbers, enums,
// registration and the descriptor.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/register.h"
#include "ovapi/proto/tamrikconfigpb/tamrik_types.ov.h"
#include "ovapi/proto/tests/schema_cases.h"
#include "ovapi/proto/tests/test_util.h"
#include "ovapi/proto/vispb/vis.ov.h"
#include "src/api/proto/vispb/vis.pb.h"

namespace {

using ovtest::Bytes;
using ovtest::Encode;
using ovtest::Hex;
using namespace schema_cases;  // Hex here is ovtest::Hex (bytes -> text), which hides schema_cases::Hex
using namespace vispb;

// Registers RegisterAllEnv with gtest during static initialisation, so its setup runs before the
// first test; the pointer is kept only so the call happens.
[[maybe_unused]] const auto* const kRegister =
    ::testing::AddGlobalTestEnvironment(new RegisterAllEnv);

// The first occurrence of `name` in `text` qualified by "types.".
std::string Qualify(std::string text, const std::string& name) {
  // Only the first match gets "types." in front of it, and text without the name comes back
  // unchanged. This turns the compact text of a well-known message, such as "&StringValue{", into
  // the "&types.StringValue{" form it takes when nested inside a vispb message.
  auto at = text.find(name);
  if (at != std::string::npos) text.insert(at, "types.");
  return text;
}

// ---- skipVis, enums, error values -----------------------------------------------------------------

TEST(VispbSkip, CountsAndErrors) {
  // Each row gives the input, the byte count skipVis must report, and either the expected error
  // value or its text. "08 96 01" is a tag plus a two-byte varint, so 3. "0b 14" closes a field-1
  // group with a field-2 end marker and still counts 2. "0a 05 61" reports 7 (2 header bytes plus
  // the 5 claimed) with no error, because the count is not checked against the input length. Nine
  // ff bytes then 01 encode 2^64-1, which reads as a negative length.
  const SkipCase cases[] = {
      {"varint field", "08 96 01", 3},
      {"group with a varint", "0b 10 01 0c", 4},
      {"groups matched by depth alone", "0b 14", 2},
      {"nested groups", "0b 0b 0c 0c", 4},
      {"end of group", "0c", 0, ErrUnexpectedEndOfGroup},
      {"wire type 6", "0e", 0, nullptr, "proto: illegal wireType 6"},
      {"wire type 7", "0f", 0, nullptr, "proto: illegal wireType 7"},
      {"ten continuation bytes", "08 " + Rep("80", 10), 0, ErrIntegerOverflow},
      {"length past the input", "0a 05 61", 7},
      {"fixed32 past the input", "0d", 5},
      {"negative length", "0a " + Rep("ff", 9) + " 01", 0, ErrNegativeLength},
      {"group left open", "0b 08 01", 0, ovrt::ErrUnexpectedEnd},
      {"varint cut short", "08 80", 0, ovrt::ErrUnexpectedEnd},
  };
  ExpectSkips(skipVis, cases);
  EXPECT_EQ(ovrt::Text(ErrNegativeLength), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ovrt::Text(ErrIntegerOverflow), "proto: integer overflow");
  EXPECT_EQ(ovrt::Text(ErrUnexpectedEndOfGroup), "proto: unexpected end of group");
  // Each package holds its own error values. They have the same text, but Is tells them apart, so
  // tests must compare against this package's values.
  EXPECT_FALSE(ovrt::Is(ErrIntegerOverflow, tamrikconfigpb::ErrIntegerOverflow));
  EXPECT_FALSE(ovrt::Is(ErrNegativeLength, cloudpb::ErrNegativeLength));
  EXPECT_FALSE(ovrt::Is(ErrUnexpectedEndOfGroup, tamrikconfigpb::ErrUnexpectedEndOfGroup));
  // The decoders hand the package's own values out.
  Vis v;
  // "0a" opens Variables, followed by an 11-byte length varint (ten ff and 01), which overflows.
  // In the Graph case, "1a" is field 3 with a length of 2^64-1, which is negative.
  EXPECT_TRUE(ovrt::Is(v.Unmarshal(Bytes("0a " + Rep("ff", 10) + " 01")), ErrIntegerOverflow));
  EXPECT_TRUE(ovrt::Is(Graph().Unmarshal(Bytes("1a " + Rep("ff", 9) + " 01")), ErrNegativeLength));
  // Group markers are matched by depth alone, not by their field numbers.
  EXPECT_EQ(Table().Unmarshal(Bytes("13 1c")), nullptr);
}

TEST(VispbEnums, NamesTablesAndDescriptors) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {String(OVType::OV_POD), "OV_POD"},
      {String(static_cast<OVType>(2001)), "OV_STRING_LIST"},
      {String(OVType::OV_UNKNOWN), "OV_UNKNOWN"},
      {String(static_cast<OVType>(5)), "5"},
      {String(static_cast<OVType>(1500)), "1500"},
      {String(static_cast<OVType>(-3)), "-3"},
      {String(TimeseriesChart_Timeseries_Mode::MODE_LINE), "MODE_LINE"},
      {String(TimeseriesChart_Timeseries_Mode::MODE_AREA), "MODE_AREA"},
      {String(static_cast<TimeseriesChart_Timeseries_Mode>(1)), "1"},
      {String(static_cast<TimeseriesChart_Timeseries_Mode>(-1)), "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The name and value maps both have 12 entries, so no two OVType names share a number. Mode has
  // four names (UNKNOWN, LINE, POINT, AREA), and number 1 is not among them.
  EXPECT_EQ(OVType_name.size(), 12u);
  EXPECT_EQ(OVType_value.size(), 12u);
  EXPECT_EQ(OVType_value.at("OV_NAMESPACE"), 1003);
  EXPECT_EQ(TimeseriesChart_Timeseries_Mode_name.size(), 4u);
  EXPECT_EQ(TimeseriesChart_Timeseries_Mode_value.at("MODE_POINT"), 3);
  EXPECT_EQ(TimeseriesChart_Timeseries_Mode_name.count(1), 0u);

  // The path is the index chain into the file descriptor. OVType is top-level enum 0. Mode is enum
  // 0 of nested message 0 (Timeseries) of top-level message 5 (TimeseriesChart).
  EXPECT_EQ(EnumDescriptor(OVType::OV_POD).path, std::vector<int>{0});
  EXPECT_EQ(EnumDescriptor(TimeseriesChart_Timeseries_Mode::MODE_LINE).path, (std::vector<int>{5, 0, 0}));
  // Comparing data pointers shows the descriptor refers to this package's compressedFileDescriptor
  // buffer itself.
  EXPECT_EQ(EnumDescriptor(OVType::OV_POD).file.data(), compressedFileDescriptor.data());

  std::vector<std::string> enums;
  // rfind(prefix, 0) == 0 is a prefix test; it keeps only this package's enums from the registry.
  for (const auto& n : ovrt::AllEnumNames())
    if (n.rfind("ov.vispb.", 0) == 0) enums.push_back(n);
  // The nested enum is registered under its underscore-joined name, so the dotted lookup below
  // finds nothing.
  EXPECT_EQ(enums, (std::vector<std::string>{"ov.vispb.OVType", "ov.vispb.TimeseriesChart_Timeseries_Mode"}));
  ASSERT_NE(ovrt::FindEnumNames("ov.vispb.OVType"), nullptr);
  EXPECT_EQ(ovrt::FindEnumNames("ov.vispb.OVType")->at(1001), "OV_POD");
  ASSERT_NE(ovrt::FindEnumValues("ov.vispb.TimeseriesChart_Timeseries_Mode"), nullptr);
  EXPECT_EQ(ovrt::FindEnumValues("ov.vispb.TimeseriesChart_Timeseries_Mode")->at("MODE_AREA"), 4);
  EXPECT_EQ(ovrt::FindEnumNames("ov.vispb.TimeseriesChart.Timeseries.Mode"), nullptr);
}

TEST(VispbEnumsDeathTest, DuplicateEnumStopsTheProgram) {
  // The child runs the test binary afresh to this case (a fork of a process that may run threads
  // would call no more than what is safe after one), and stops at the registration.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Register runs again after the environment has already registered the package, so the first
  // clashing name, OVType, stops the process with exit code 2.
  EXPECT_EXIT(Register(), ::testing::ExitedWithCode(2), "proto: duplicate enum registered: ov.vispb.OVType");
}

// ---- registration and the descriptor --------------------------------------------------------------

TEST(VispbRegistration, TypesPathsAndDescriptor) {
  // Each row holds the full registered name, the type's descriptor reference, its index path in
  // the file, and the short name the schema gives it.
  struct Case {
    const char* type;
    ovrt::DescriptorRef ref;
    std::vector<int> path;
    const char* schema_name;
  } cases[] = {
      {"ov.vispb.Vis", Vis::Descriptor(), {0}, "Vis"},
      {"ov.vispb.Vis.Variable", Vis_Variable::Descriptor(), {0, 0}, "Variable"},
      {"ov.vispb.Vis.GlobalFunc", Vis_GlobalFunc::Descriptor(), {0, 1}, "GlobalFunc"},
      {"ov.vispb.Widget", Widget::Descriptor(), {1}, "Widget"},
      {"ov.vispb.Widget.Position", Widget_Position::Descriptor(), {1, 0}, "Position"},
      {"ov.vispb.Widget.Func", Widget_Func::Descriptor(), {1, 1}, "Func"},
      {"ov.vispb.Widget.Func.FuncArg", Widget_Func_FuncArg::Descriptor(), {1, 1, 0}, "FuncArg"},
      {"ov.vispb.Axis", Axis::Descriptor(), {2}, "Axis"},
      {"ov.vispb.BarChart", BarChart::Descriptor(), {3}, "BarChart"},
      {"ov.vispb.BarChart.Bar", BarChart_Bar::Descriptor(), {3, 0}, "Bar"},
      {"ov.vispb.HistogramChart", HistogramChart::Descriptor(), {4}, "HistogramChart"},
      {"ov.vispb.HistogramChart.Histogram", HistogramChart_Histogram::Descriptor(), {4, 0}, "Histogram"},
      {"ov.vispb.TimeseriesChart", TimeseriesChart::Descriptor(), {5}, "TimeseriesChart"},
      {"ov.vispb.TimeseriesChart.Timeseries", TimeseriesChart_Timeseries::Descriptor(), {5, 0}, "Timeseries"},
      {"ov.vispb.VegaChart", VegaChart::Descriptor(), {6}, "VegaChart"},
      {"ov.vispb.Table", Table::Descriptor(), {7}, "Table"},
      {"ov.vispb.Graph", Graph::Descriptor(), {8}, "Graph"},
      {"ov.vispb.Graph.AdjacencyList", Graph_AdjacencyList::Descriptor(), {8, 0}, "AdjacencyList"},
      {"ov.vispb.Graph.EdgeThresholds", Graph_EdgeThresholds::Descriptor(), {8, 1}, "EdgeThresholds"},
      {"ov.vispb.RequestGraph", RequestGraph::Descriptor(), {9}, "RequestGraph"},
      {"ov.vispb.StackTraceFlameGraph", StackTraceFlameGraph::Descriptor(), {10}, "StackTraceFlameGraph"},
  };
  std::vector<std::string> registered, want;
  // Collects this package's message names in registry order, which the table must match exactly at
  // the end.
  for (const auto* t : ovrt::AllMessageTypes())
    if (t->name.rfind("ov.vispb.", 0) == 0) registered.push_back(t->name);
  for (const auto& c : cases) {
    want.push_back(c.type);
    EXPECT_EQ(c.ref.path, c.path) << c.type;
    EXPECT_EQ(c.ref.file.data(), compressedFileDescriptor.data()) << c.type;
    const ovrt::MessageType* t = ovrt::FindMessageType(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    EXPECT_EQ(t->descriptor().path, c.path) << c.type;
    // The registry's factory must build an instance of the right type, checked by its ProtoName.
    EXPECT_EQ(t->make()->ProtoName(), c.type);
    // Pulls the serialized DescriptorProto for the path out of the compressed file. Parsing it
    // with stock protobuf checks those bytes independently of the runtime.
    auto [dp, err] = ovrt::MessageDescriptorProto(c.ref);
    ASSERT_EQ(err, nullptr) << c.type;
    google::protobuf::DescriptorProto d;
    ASSERT_TRUE(d.ParseFromArray(dp.data(), static_cast<int>(dp.size())));
    EXPECT_EQ(d.name(), c.schema_name);
  }
  // The registry lists vispb messages in the table's order: each top-level message followed by its
  // nested ones, depth first.
  EXPECT_EQ(registered, want);
  // Neither the underscore form of a nested message nor the name of the Widget_Func_ oneof wrapper
  // is registered; only the dotted names are.
  EXPECT_EQ(ovrt::FindMessageType("ov.vispb.Widget_Func"), nullptr);
  EXPECT_EQ(ovrt::FindMessageType("ov.vispb.Widget_Func_"), nullptr);
  // vispb declares no map fields, so no registered map type carries its prefix.
  for (const auto* m : ovrt::AllMapTypes()) EXPECT_NE(m->name.rfind("ov.vispb.", 0), 0u) << m->name;
  const auto* file = ovrt::FindFile("src/api/proto/vispb/vis.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->data(), compressedFileDescriptor.data());
  // The package order: vispb, then the deployment configuration package, then the cloud.
  auto all = ovrt::AllMessageTypes();
  // Returns the registry index of a name, or -1 if it is not registered.
  auto pos = [&](const std::string& n) {
    for (size_t i = 0; i < all.size(); i++)
      if (all[i]->name == n) return static_cast<int>(i);
    return -1;
  };
  EXPECT_LT(pos("ov.vispb.StackTraceFlameGraph"), pos("ov.tamrikconfigpb.TamrikSpec"));
  EXPECT_LT(pos("ov.tamrikconfigpb.TamrikSpec"), pos("ov.cloudapi.GetLiveViewContentsResp"));

  google::protobuf::FileDescriptorProto fd;
  // ExpectFileDescriptor fills fd for the checks below; ASSERT_NO_FATAL_FAILURE ends the test if
  // that helper hit a fatal assertion.
  ASSERT_NO_FATAL_FAILURE(
      ExpectFileDescriptor(compressedFileDescriptor, "src/api/proto/vispb/vis.proto", "ov.vispb", &fd));
  ASSERT_EQ(fd.dependency_size(), 3);
  EXPECT_EQ(fd.dependency(1), "google/protobuf/any.proto");
  EXPECT_EQ(fd.dependency(2), "google/protobuf/wrappers.proto");
  // Eleven top-level messages, matching the paths 0 to 10 in the table above.
  ASSERT_EQ(fd.message_type_size(), 11);
  ASSERT_EQ(fd.enum_type_size(), 1);
  EXPECT_EQ(fd.enum_type(0).name(), "OVType");
  EXPECT_EQ(fd.enum_type(0).value_size(), 12);
  EXPECT_EQ(fd.options().go_package(), "vispb");
  // Widget declares its fields in the order name (1), position (2), func (3),
  // global_func_output_name (5), display_spec (4). The two oneof members are next to each other in
  // that order.
  const auto& widget = fd.message_type(1);
  ASSERT_EQ(widget.field_size(), 5);
  EXPECT_EQ(widget.field(3).number(), 5);  // declared before number 4
  EXPECT_EQ(widget.field(3).oneof_index(), 0);
  EXPECT_EQ(widget.field(4).type_name(), ".google.protobuf.Any");
  EXPECT_EQ(widget.oneof_decl(0).name(), "func_or_ref");
  // The third field of Vis.Variable, the default value, is the StringValue wrapper type, not a
  // plain string.
  EXPECT_EQ(fd.message_type(0).nested_type(0).field(2).type_name(), ".google.protobuf.StringValue");
  const auto& mode = fd.message_type(5).nested_type(0).enum_type(0);
  EXPECT_EQ(mode.name(), "Mode");
  EXPECT_EQ(mode.value_size(), 4);
  // request_graph declares its two IP columns (numbers 13 and 14) right after the four pod and
  // service columns. The JSON name joins the split "i_p" into "IP".
  const auto& rg = fd.message_type(9);
  ASSERT_EQ(rg.field_size(), 14);
  EXPECT_EQ(rg.field(4).name(), "requestor_i_p_column");
  EXPECT_EQ(rg.field(4).number(), 13);
  EXPECT_EQ(rg.field(4).json_name(), "requestorIPColumn");
  // No message in the file reserves any numbers or ranges.
  for (const auto& m : fd.message_type()) EXPECT_EQ(m.reserved_range_size(), 0) << m.name();
}

TEST(VispbRegistration, FieldTagsAndOneofWrappers) {
  // Returns the protobuf tag text recorded for the named field, or "<missing>" when no entry has
  // that name.
  auto tag = [](std::span<const ovrt::FieldTag> tags, const std::string& field) -> std::string {
    for (const auto& t : tags)
      if (field == t.field) return t.protobuf;
    return "<missing>";
  };
  // A tag gives the wire type, number, label, proto name, JSON name when it differs, "proto3", and
  // an enum or oneof marker where one applies.
  EXPECT_EQ(tag(Vis::XXX_FieldTags(), "GlobalFuncs"), "bytes,3,rep,name=global_funcs,json=globalFuncs,proto3");
  EXPECT_EQ(tag(Vis_Variable::XXX_FieldTags(), "Type"), "varint,2,opt,name=type,proto3,enum=ov.vispb.OVType");
  // Oneof wrapper types carry their own tag list, with the member's number and a trailing oneof
  // marker.
  EXPECT_EQ(tag(Widget_GlobalFuncOutputName::XXX_FieldTags(), "GlobalFuncOutputName"),
            "bytes,5,opt,name=global_func_output_name,json=globalFuncOutputName,proto3,oneof");
  EXPECT_EQ(tag(Graph_DotColumn::XXX_FieldTags(), "DotColumn"), "bytes,1,opt,name=dot_column,json=dotColumn,proto3,oneof");
  EXPECT_EQ(tag(Graph::XXX_FieldTags(), "EdgeHoverInfo"), "bytes,7,rep,name=edge_hover_info,json=edgeHoverInfo,proto3");
  EXPECT_EQ(tag(Graph::XXX_FieldTags(), "EdgeLength"), "varint,8,opt,name=edge_length,json=edgeLength,proto3");
  // Minstep is a double, so its wire type is fixed64.
  EXPECT_EQ(tag(HistogramChart_Histogram::XXX_FieldTags(), "Minstep"), "fixed64,3,opt,name=minstep,proto3");
  EXPECT_EQ(tag(TimeseriesChart_Timeseries::XXX_FieldTags(), "Mode"),
            "varint,4,opt,name=mode,proto3,enum=ov.vispb.TimeseriesChart_Timeseries_Mode");
  EXPECT_EQ(tag(RequestGraph::XXX_FieldTags(), "RequestorIPColumn"),
            "bytes,13,opt,name=requestor_i_p_column,json=requestorIPColumn,proto3");
  // The Widget list has four entries because both oneof members share one FuncOrRef entry, which
  // protobuf_oneof names. DisplaySpec follows it at index 3, even though its number, 4, is lower
  // than the output name's 5.
  auto wt = Widget::XXX_FieldTags();
  ASSERT_EQ(wt.size(), 4u);
  EXPECT_STREQ(wt[2].field, "FuncOrRef");
  EXPECT_STREQ(wt[2].protobuf_oneof, "func_or_ref");
  EXPECT_STREQ(wt[3].field, "DisplaySpec");
  // RequestGraph entries follow declaration order, so RequestorIPColumn (number 13) sits at index
  // 4 and P50Column only at index 6. The json tag keeps the underscored name with ",omitempty".
  auto rt = RequestGraph::XXX_FieldTags();
  ASSERT_EQ(rt.size(), 14u);
  EXPECT_STREQ(rt[4].field, "RequestorIPColumn");
  EXPECT_STREQ(rt[4].json, "requestor_i_p_column,omitempty");
  EXPECT_STREQ(rt[6].field, "P50Column");

  // Wrapper types are listed in the order their oneof members are declared and are compared by
  // type_info address.
  EXPECT_EQ(Widget::XXX_OneofWrappers(),
            (std::vector<const std::type_info*>{&typeid(Widget_Func_), &typeid(Widget_GlobalFuncOutputName)}));
  EXPECT_EQ(Widget_Func_FuncArg::XXX_OneofWrappers(),
            (std::vector<const std::type_info*>{&typeid(Widget_Func_FuncArg_Value), &typeid(Widget_Func_FuncArg_Variable)}));
  EXPECT_EQ(Graph::XXX_OneofWrappers(),
            (std::vector<const std::type_info*>{&typeid(Graph_DotColumn), &typeid(Graph_AdjacencyList_)}));
  // Each wrapper reports its member's field number whatever it holds; a null or empty payload does
  // not change it.
  EXPECT_EQ(Widget_Func_(nullptr).FieldNumber(), 3);
  EXPECT_EQ(Widget_GlobalFuncOutputName("").FieldNumber(), 5);
  EXPECT_EQ(Graph_AdjacencyList_(nullptr).FieldNumber(), 2);
}

// ---- Vis, its variables and global functions ------------------------------------------------------

std::shared_ptr<Vis_Variable> Var(const std::string& name, OVType type) {
  // Builds a shared variable with only the name and type set; every other field keeps its default.
  auto v = std::make_shared<Vis_Variable>();
  v->Name = name;
  v->Type = type;
  return v;
}

std::shared_ptr<types::StringValue> Sv(const std::string& s) {
  // Wraps a string in the well-known StringValue message, as the default-value field expects.
  auto v = std::make_shared<types::StringValue>();
  v->Value = s;
  return v;
}

TEST(VispbVis, WorkedExamples) {
  Vis vis;
  auto ns = Var("ns", OVType::OV_NAMESPACE);
  ns->DefaultValue = Sv("default");
  vis.Variables = std::vector{ns};
  // Trace: "0a 12" is one 18-byte Variables element. Inside it, "0a 02 6e 73" is the name "ns" and
  // "10 eb 07" is type 1003 (0x6b + 7·128). "1a 09" holds a StringValue whose "0a 07" is the 7
  // bytes of "default". That gives 4 + 3 + 11 = 18.
  ExpectRoundTrip(vis, "0a 12 0a 02 6e 73 10 eb 07 1a 09 0a 07 64 65 66 61 75 6c 74", "variable with a default");

  ExpectRoundTrip(Vis(), "", "empty vis");
  Vis unchanged = vis;
  // Decoding empty input succeeds and leaves every field as it was, since Unmarshal merges into
  // the message rather than clearing it first.
  ASSERT_EQ(unchanged.Unmarshal({}), nullptr);
  EXPECT_TRUE(unchanged.Equal(&vis));

  auto neg = Var("", static_cast<OVType>(-1));
  // Enum -1 is written sign-extended to 64 bits: nine ff bytes and a final 01, ten bytes in all.
  ExpectRoundTrip(*neg, "10 " + Rep("ff", 9) + " 01", "negative type");
  Vis_Variable back;
  ASSERT_EQ(back.Unmarshal(Bytes("10 " + Rep("ff", 9) + " 01")), nullptr);
  // Decoding takes the low 32 bits of that value, which gives -1 again.
  EXPECT_EQ(static_cast<int32_t>(back.Type), -1);

  Vis_Variable allowed;
  allowed.ValidValues = std::vector<std::string>{"", "a"};
  // Each repeated string is written as its own entry, even an empty one ("2a 00"), and decoding
  // keeps the empty element.
  ExpectRoundTrip(allowed, "2a 00 2a 01 61", "allowed values");
  Vis_Variable allowed_back;
  ASSERT_EQ(allowed_back.Unmarshal(Bytes("2a 00 2a 01 61")), nullptr);
  EXPECT_EQ(allowed_back.ValidValues, (std::vector<std::string>{"", "a"}));

  Vis_GlobalFunc gf;
  gf.OutputName = "o";
  gf.Func = std::make_shared<Widget_Func>();
  // A present function with no fields is still written, as an empty length-delimited field ("12
  // 00").
  ExpectRoundTrip(gf, "0a 01 6f 12 00", "global function with an empty function");

  Vis_Variable empty_default;
  empty_default.DefaultValue = Sv("");
  // A present but empty default wrapper is written as "1a 00" and decodes to a non-null wrapper
  // with an empty Value; an input without field 3 leaves the pointer null.
  ExpectRoundTrip(empty_default, "1a 00", "present empty default");
  Vis_Variable dv;
  ASSERT_EQ(dv.Unmarshal(Bytes("1a 00")), nullptr);
  ASSERT_NE(dv.DefaultValue, nullptr);
  EXPECT_EQ(dv.DefaultValue->Value, "");
  Vis_Variable no_default;
  ASSERT_EQ(no_default.Unmarshal(Bytes("0a 01 61")), nullptr);
  EXPECT_EQ(no_default.DefaultValue, nullptr);

  Vis each;
  each.Variables = std::vector{std::make_shared<Vis_Variable>()};
  each.Widgets = std::vector{std::make_shared<Widget>()};
  each.GlobalFuncs = std::vector{std::make_shared<Vis_GlobalFunc>()};
  // A default element in each of the three lists is written as a zero-length entry for fields 1, 2
  // and 3.
  ExpectRoundTrip(each, "0a 00 12 00 1a 00", "one empty element of each list");
  // A null element is written as an element without fields.
  Vis holes;
  holes.Variables = std::vector<std::shared_ptr<Vis_Variable>>{nullptr};
  EXPECT_EQ(Encode(holes), "0a 00");

  // The independent reader agrees on the first example.
  ov::vispb::Vis stock;
  auto b = Bytes("0a 12 0a 02 6e 73 10 eb 07 1a 09 0a 07 64 65 66 61 75 6c 74");
  // ov::vispb::Vis is the stock generated class, so it parses the same bytes as an independent
  // check.
  ASSERT_TRUE(stock.ParseFromArray(b.data(), static_cast<int>(b.size())));
  EXPECT_EQ(stock.variables(0).default_value().value(), "default");
  EXPECT_EQ(stock.variables(0).type(), ov::vispb::OV_NAMESPACE);
}

TEST(VispbVis, StringValueKeepsUndeclaredBytes) {
  Vis_Variable v;
  // The 5-byte default holds "0a 01 61" (Value "a") and "18 01", a field-3 varint that StringValue
  // does not declare. That field is kept in the wrapper's XXX_unrecognized.
  ASSERT_EQ(v.Unmarshal(Bytes("1a 05 0a 01 61 18 01")), nullptr);
  ASSERT_NE(v.DefaultValue, nullptr);
  EXPECT_EQ(v.DefaultValue->Value, "a");
  // The kept bytes count in Size (2 header + 5 = 7), and encoding writes them back after the known
  // field.
  EXPECT_EQ(v.Size(), 7);
  EXPECT_EQ(Encode(v), "1a 05 0a 01 61 18 01");
  Vis_Variable plain;
  plain.DefaultValue = Sv("a");
  // Equal compares kept bytes too, so the messages match only after the same two bytes are set on
  // the plain wrapper.
  EXPECT_FALSE(v.Equal(&plain));
  plain.DefaultValue->XXX_unrecognized = ovrt::Bytes{0x18, 0x01};
  EXPECT_TRUE(v.Equal(&plain));
  // No kept bytes and an empty sequence count as equal.
  Vis_Variable a, c;
  a.DefaultValue = Sv("x");
  c.DefaultValue = Sv("x");
  // A null XXX_unrecognized and an empty one are treated alike.
  c.DefaultValue->XXX_unrecognized = ovrt::Bytes{};
  EXPECT_TRUE(a.Equal(&c));
  // A second occurrence merges into the held wrapper.
  Vis_Variable merged;
  // The second occurrence, "1a 02 20 01", carries only an undeclared field 4. It merges into the
  // same wrapper, so Value stays "a" and its kept bytes are appended, giving the 5-byte encoding
  // below.
  ASSERT_EQ(merged.Unmarshal(Bytes("1a 03 0a 01 61 1a 02 20 01")), nullptr);
  EXPECT_EQ(merged.DefaultValue->Value, "a");
  EXPECT_EQ(Encode(merged), "1a 05 0a 01 61 20 01");
}

TEST(VispbVis, DecodingRules) {
  auto one = Bytes("0a 04 0a 02 6e 73");
  Vis fresh;
  ASSERT_EQ(fresh.Unmarshal(one), nullptr);
  EXPECT_EQ(fresh.Variables->size(), 1u);
  // Decoding the same bytes again appends a second element, since repeated fields build up across
  // Unmarshal calls.
  ASSERT_EQ(fresh.Unmarshal(one), nullptr);
  EXPECT_EQ(fresh.Variables->size(), 2u);

  Vis past;
  // The length of 5 claims more than the two bytes that follow, so decoding fails before anything
  // is appended.
  EXPECT_TRUE(ovrt::Is(past.Unmarshal(Bytes("0a 05 0a 01")), ovrt::ErrUnexpectedEnd));
  EXPECT_TRUE(!past.Variables || past.Variables->empty());
  Vis wrong;
  // The element decodes an empty Name ("0a 00"), then finds Type (field 2) sent length-delimited.
  // The error names the inner field, and the half-decoded element stays on the list.
  EXPECT_EQ(ovrt::Text(wrong.Unmarshal(Bytes("0a 04 0a 00 12 00"))), "proto: wrong wireType = 2 for field Type");
  ASSERT_TRUE(wrong.Variables);
  EXPECT_EQ(wrong.Variables->size(), 1u);

  // The function of a global function merges: arguments add up, the name stays.
  Vis_GlobalFunc gf;
  // The first "12 05" sets Func with name "f" and one empty argument. The second "12 02 12 00"
  // merges into the same function and adds another argument, leaving the name alone.
  ASSERT_EQ(gf.Unmarshal(Bytes("12 05 0a 01 66 12 00 12 02 12 00")), nullptr);
  EXPECT_EQ(gf.Func->Name, "f");
  EXPECT_EQ(gf.Func->Args->size(), 2u);
  // The type keeps the low 32 bits.
  Vis_Variable t;
  // "85 80 80 80 10" is 5 + 2^32 (0x10 shifted by 28). Only the low 32 bits remain, which gives 5.
  ASSERT_EQ(t.Unmarshal(Bytes("10 85 80 80 80 10")), nullptr);
  EXPECT_EQ(static_cast<int32_t>(t.Type), 5);

  // Each row gives a decoder for one type, the input and the expected text. Errors about the
  // message as a whole lead with its short type name, while wire-type errors name only the field.
  // Tag byte 00 is field 0, which is illegal; "0c" and "14" are end-group markers for fields 1 and
  // 2.
  const DecodeErrorCase cases[] = {
      {"Vis end group", Into<Vis>(), "0c", "proto: Vis: wiretype end group for non-group"},
      {"Variable illegal tag", Into<Vis_Variable>(), "00", "proto: Variable: illegal tag 0 (wire type 0)"},
      {"GlobalFunc end group", Into<Vis_GlobalFunc>(), "14", "proto: GlobalFunc: wiretype end group for non-group"},
      {"Variables", Into<Vis>(), "08 00", "proto: wrong wireType = 0 for field Variables"},
      {"Widgets", Into<Vis>(), "10 00", "proto: wrong wireType = 0 for field Widgets"},
      {"GlobalFuncs", Into<Vis>(), "18 00", "proto: wrong wireType = 0 for field GlobalFuncs"},
      {"Name", Into<Vis_Variable>(), "08 00", "proto: wrong wireType = 0 for field Name"},
      {"DefaultValue", Into<Vis_Variable>(), "18 00", "proto: wrong wireType = 0 for field DefaultValue"},
      {"Description", Into<Vis_Variable>(), "20 00", "proto: wrong wireType = 0 for field Description"},
      {"ValidValues", Into<Vis_Variable>(), "28 00", "proto: wrong wireType = 0 for field ValidValues"},
      {"OutputName", Into<Vis_GlobalFunc>(), "08 00", "proto: wrong wireType = 0 for field OutputName"},
      {"Func", Into<Vis_GlobalFunc>(), "10 00", "proto: wrong wireType = 0 for field Func"},
  };
  ExpectDecodeErrors(cases);
}

TEST(VispbVis, EqualityAndTexts) {
  Vis a, b;
  // A null list and an empty list count as equal.
  b.Widgets = std::vector<std::shared_ptr<Widget>>{};
  EXPECT_TRUE(a.Equal(&b));
  // Equal also accepts other message types, and those never compare equal.
  EXPECT_FALSE(a.Equal(Vis_Variable()));
  // A null Vis does not equal a real one but does equal an empty EqualArg.
  EXPECT_FALSE(Equal(static_cast<const Vis*>(nullptr), &a));
  EXPECT_TRUE(Equal(static_cast<const Vis*>(nullptr), ovrt::EqualArg()));
  b.Widgets->push_back(std::make_shared<Widget>());
  EXPECT_FALSE(a.Equal(&b));
  Vis_Variable v1, v2;
  // An empty ValidValues equals a null one, but a present empty DefaultValue differs from an
  // absent one, whichever side calls Equal.
  v1.ValidValues = std::vector<std::string>{};
  EXPECT_TRUE(v1.Equal(&v2));
  v2.DefaultValue = Sv("");
  EXPECT_FALSE(v1.Equal(&v2));
  EXPECT_FALSE(v2.Equal(&v1));
  Vis_GlobalFunc g1, g2;
  g2.Func = std::make_shared<Widget_Func>();
  // A null Func differs from a present Func that has no fields.
  EXPECT_FALSE(g1.Equal(&g2));

  auto pod = Var("p", OVType::OV_POD);
  auto odd = Var("", static_cast<OVType>(1500));
  auto dflt = Var("ns", OVType::OV_NAMESPACE);
  dflt->DefaultValue = Sv("default");
  dflt->ValidValues = std::vector<std::string>{"", "a"};
  Vis_GlobalFunc gf;
  gf.OutputName = "o";
  gf.Func = std::make_shared<Widget_Func>();
  Vis full;
  full.Variables = std::vector{pod};
  full.GlobalFuncs = std::vector<std::shared_ptr<Vis_GlobalFunc>>{};

  // String lists every field. Null lists appear as typed empty braces or "[]", null messages as
  // nil, enums by name, and strings unquoted, with list items joined by spaces ("[ a]").
  // SourceString quotes and escapes strings, shows enums as numbers, and leaves out null message
  // fields and null message lists. It still prints empty message lists, scalars and string lists,
  // the last as []string(nil) when null.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"empty vis", Vis().String(), "&Vis{Variables:[]*Vis_Variable{},Widgets:[]*Widget{},GlobalFuncs:[]*Vis_GlobalFunc{},}"},
      {"empty vis, source-like", Vis().SourceString(), "&vispb.Vis{}"},
      {"pod variable", pod->String(), "&Vis_Variable{Name:p,Type:OV_POD,DefaultValue:nil,Description:,ValidValues:[],}"},
      {"pod variable, source-like", pod->SourceString(),
       "&vispb.Vis_Variable{Name: \"p\",\nType: 1001,\nDescription: \"\",\nValidValues: []string(nil),\n}"},
      {"undeclared type", odd->String(), "&Vis_Variable{Name:,Type:1500,DefaultValue:nil,Description:,ValidValues:[],}"},
      {"variable with default and values", dflt->String(),
       "&Vis_Variable{Name:ns,Type:OV_NAMESPACE,DefaultValue:" + Qualify(types::String(dflt->DefaultValue.get()), "StringValue") +
           ",Description:,ValidValues:[ a],}"},
      {"variable with default and values, source-like", dflt->SourceString(),
       "&vispb.Vis_Variable{Name: \"ns\",\nType: 1003,\nDefaultValue: " + types::SourceString(dflt->DefaultValue.get()) +
           ",\nDescription: \"\",\nValidValues: []string{\"\", \"a\"},\n}"},
      {"global function", gf.String(), "&Vis_GlobalFunc{OutputName:o,Func:&Widget_Func{Name:,Args:[]*Widget_Func_FuncArg{},},}"},
      {"global function, source-like", gf.SourceString(),
       "&vispb.Vis_GlobalFunc{OutputName: \"o\",\nFunc: &vispb.Widget_Func{Name: \"\",\n},\n}"},
      {"vis with lists", full.String(),
       "&Vis{Variables:[]*Vis_Variable{" + pod->String() + ",},Widgets:[]*Widget{},GlobalFuncs:[]*Vis_GlobalFunc{},}"},
      {"vis with lists, source-like", full.SourceString(),
       "&vispb.Vis{Variables: []*vispb.Vis_Variable{" + pod->SourceString() +
           "},\nGlobalFuncs: []*vispb.Vis_GlobalFunc{},\n}"},
      {"null vis", String(static_cast<const Vis*>(nullptr)), "nil"},
      {"null variable, source-like", SourceString(static_cast<const Vis_Variable*>(nullptr)), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The well-known types print with "&types." only in the source-like form, which is why the
  // compact expectations above pass through Qualify.
  EXPECT_EQ(types::SourceString(dflt->DefaultValue.get()).rfind("&types.StringValue{", 0), 0u);
  EXPECT_EQ(types::String(dflt->DefaultValue.get()).rfind("&StringValue{", 0), 0u);

  // Getters accept null and return the field's default: no list, OV_UNKNOWN, a null pointer or an
  // empty string.
  EXPECT_FALSE(GetVariables(nullptr).has_value());
  EXPECT_EQ(GetType(nullptr), OVType::OV_UNKNOWN);
  EXPECT_EQ(GetDefaultValue(nullptr), nullptr);
  EXPECT_EQ(GetFunc(static_cast<const Vis_GlobalFunc*>(nullptr)), nullptr);
  EXPECT_EQ(GetOutputName(nullptr), "");
}

// ---- widgets ----------------------------------------------------------------------------------------

std::shared_ptr<Widget_Func_FuncArg> Arg(const std::string& name, std::shared_ptr<isWidget_Func_FuncArg_Input> in) {
  // Builds an argument with a name and a oneof input, which may be null to leave the input unset.
  auto a = std::make_shared<Widget_Func_FuncArg>();
  a->Name = name;
  a->Input = std::move(in);
  return a;
}

TEST(VispbWidget, WorkedExamples) {
  Widget w;
  w.Name = "w";
  w.Position = std::make_shared<Widget_Position>();
  w.Position->X = 1;
  w.DisplaySpec = std::make_shared<types::Any>();
  w.FuncOrRef = std::make_shared<Widget_GlobalFuncOutputName>("");
  // Trace: "0a 01 77" is the name, "12 02 08 01" is Position with X = 1, and "22 00" is the empty
  // Any. "2a 00" is the output name, which is written although it is empty because it is the set
  // oneof member. The oneof comes after the display spec.
  ExpectRoundTrip(w, "0a 01 77 12 02 08 01 22 00 2a 00", "output name written even when empty");

  Widget f;
  f.Name = "w";
  f.DisplaySpec = std::make_shared<types::Any>();
  f.DisplaySpec->TypeUrl = "t";
  auto fn = std::make_shared<Widget_Func>();
  fn->Name = "f";
  fn->Args = std::vector{Arg("a", std::make_shared<Widget_Func_FuncArg_Variable>("v"))};
  f.FuncOrRef = std::make_shared<Widget_Func_>(fn);
  // "22 03 0a 01 74" is the display spec with TypeUrl "t". "1a 0b" is the function: name "0a 01
  // 66" and one 6-byte argument holding name "a" and Variable (field 3) "v". The oneof is again
  // written after field 4.
  ExpectRoundTrip(f, "0a 01 77 22 03 0a 01 74 1a 0b 0a 01 66 12 06 0a 01 61 1a 01 76", "field 3 after field 4");

  // The independent reader sees the same widget.
  ov::vispb::Widget stock;
  auto b = Bytes("0a 01 77 22 03 0a 01 74 1a 0b 0a 01 66 12 06 0a 01 61 1a 01 76");
  ASSERT_TRUE(stock.ParseFromArray(b.data(), static_cast<int>(b.size())));
  EXPECT_EQ(stock.func().args(0).variable(), "v");
  EXPECT_EQ(stock.display_spec().type_url(), "t");

  Widget null_func;
  null_func.Name = "n";
  null_func.FuncOrRef = std::make_shared<Widget_Func_>(nullptr);
  // A Func_ wrapper that holds null writes nothing, so only the 3-byte name remains. Decoding then
  // leaves the oneof unset, which does not equal a set wrapper holding null.
  EXPECT_EQ(Encode(null_func), "0a 01 6e");
  EXPECT_EQ(null_func.Size(), 3);
  EXPECT_EQ(null_func.FuncOrRef->Size(), 0);
  Widget null_back;
  ASSERT_EQ(null_back.Unmarshal(Bytes("0a 01 6e")), nullptr);
  EXPECT_EQ(null_back.FuncOrRef, nullptr);
  EXPECT_FALSE(null_back.Equal(&null_func));

  Widget_Position p;
  p.X = -1;
  // Negative X is sign-extended to a ten-byte varint, and decoding returns -1.
  ExpectRoundTrip(p, "08 " + Rep("ff", 9) + " 01", "negative x");
  Widget_Position pb;
  ASSERT_EQ(pb.Unmarshal(Bytes("08 " + Rep("ff", 9) + " 01")), nullptr);
  EXPECT_EQ(pb.X, -1);
  Widget_Position all;
  all.X = 1;
  all.Y = 2;
  all.W = 3;
  all.H = 4;
  ExpectRoundTrip(all, "08 01 10 02 18 03 20 04", "all four");

  Widget_Func_FuncArg val;
  val.Name = "a";
  val.Input = std::make_shared<Widget_Func_FuncArg_Value>("");
  // An empty Value is written ("12 00") because it is the set oneof member.
  ExpectRoundTrip(val, "0a 01 61 12 00", "empty value written");
  Widget_Func holes;
  holes.Args = std::vector<std::shared_ptr<Widget_Func_FuncArg>>{nullptr};
  // A null argument is written as an empty entry for field 2.
  EXPECT_EQ(Encode(holes), "12 00");

  // The wrappers on their own.
  Widget_GlobalFuncOutputName g("g");
  EXPECT_EQ(g.Size(), 3);
  std::vector<uint8_t> buf(5, 0xee);
  // MarshalTo writes from the start of the buffer and returns the count, leaving the bytes past it
  // untouched.
  auto [n, err] = g.MarshalTo(buf);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Hex(buf), "2a 01 67 ee ee");
  // MarshalToSizedBuffer fills the end of the buffer, so the three bytes land at offsets 2 to 4
  // and overwrite the earlier "67" at offset 2.
  auto [n2, err2] = g.MarshalToSizedBuffer(buf);
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(Hex(buf), "2a 01 2a 01 67");
  std::vector<uint8_t> tiny(2, 0xee);
  // A 2-byte buffer is too small for 3 bytes; the call reports ErrShortBuffer and writes none of
  // them.
  EXPECT_TRUE(ovrt::Is(g.MarshalTo(tiny).second, ovrt::ErrShortBuffer));
  EXPECT_EQ(Hex(tiny), "ee ee");
}

TEST(VispbWidget, DecodingRules) {
  Widget twice;
  // A second Func occurrence replaces the first, so name "a" is lost and only the second
  // function's one argument remains. This is unlike Vis_GlobalFunc, whose Func merges.
  ASSERT_EQ(twice.Unmarshal(Bytes("1a 03 0a 01 61 1a 02 12 00")), nullptr);
  ASSERT_NE(GetFunc(&twice), nullptr);
  EXPECT_EQ(GetFunc(&twice)->Name, "");  // not merged with the first
  EXPECT_EQ(GetFunc(&twice)->Args->size(), 1u);
  Widget then_text;
  // The oneof holds whichever member was decoded last: an output name after a function replaces
  // it, and the reverse holds too.
  ASSERT_EQ(then_text.Unmarshal(Bytes("1a 00 2a 01 67")), nullptr);
  EXPECT_EQ(GetGlobalFuncOutputName(&then_text), "g");
  EXPECT_EQ(GetFunc(&then_text), nullptr);
  Widget then_func;
  ASSERT_EQ(then_func.Unmarshal(Bytes("2a 01 67 1a 00")), nullptr);
  EXPECT_EQ(GetGlobalFuncOutputName(&then_func), "");
  EXPECT_NE(GetFunc(&then_func), nullptr);
  Widget pos;
  // Two Position occurrences merge, so X comes from the first and Y from the second.
  ASSERT_EQ(pos.Unmarshal(Bytes("12 02 08 05 12 02 10 06")), nullptr);
  EXPECT_EQ(pos.Position->X, 5);
  EXPECT_EQ(pos.Position->Y, 6);
  // A function that fails to decode leaves the oneof as it was.
  Widget kept;
  kept.FuncOrRef = std::make_shared<Widget_GlobalFuncOutputName>("g");
  // The function's bytes carry Args as a varint, so decoding fails before the oneof is replaced
  // and the output name "g" stays.
  EXPECT_EQ(ovrt::Text(kept.Unmarshal(Bytes("1a 02 10 00"))), "proto: wrong wireType = 0 for field Args");
  EXPECT_EQ(GetGlobalFuncOutputName(&kept), "g");
  // An argument that fails stays on the list.
  Widget_Func partial;
  // The first argument decodes; the second is appended before its Value field fails, so the list
  // ends with two entries.
  EXPECT_EQ(ovrt::Text(partial.Unmarshal(Bytes("12 03 0a 01 61 12 02 10 00"))), "proto: wrong wireType = 0 for field Value");
  ASSERT_EQ(partial.Args->size(), 2u);
  EXPECT_EQ((*partial.Args)[0]->Name, "a");
  // The display spec keeps undeclared bytes and merges.
  Widget any;
  // The first Any (5 bytes) holds TypeUrl "t" and the undeclared "18 01"; the second merges Value
  // "x" into it. Re-encoding writes the known fields first and the kept bytes last, which is 8
  // bytes in all.
  ASSERT_EQ(any.Unmarshal(Bytes("22 05 0a 01 74 18 01 22 03 12 01 78")), nullptr);
  ASSERT_NE(any.DisplaySpec, nullptr);
  EXPECT_EQ(any.DisplaySpec->TypeUrl, "t");
  EXPECT_EQ(Hex(*any.DisplaySpec->Value), "78");
  EXPECT_EQ(Encode(any), "22 08 0a 01 74 12 01 78 18 01");
  Widget any2 = any;
  // The Any is copied so that resetting the copy's kept bytes does not touch the original. After
  // the reset the widgets differ, so Equal looks at the Any's kept bytes.
  any2.DisplaySpec = std::make_shared<types::Any>(*any.DisplaySpec);
  EXPECT_TRUE(any.Equal(&any2));
  any2.DisplaySpec->XXX_unrecognized.reset();
  EXPECT_FALSE(any.Equal(&any2));
  // The position keeps the low 32 bits.
  Widget_Position low;
  // "20" is field 4 (H). The five-byte value 5 + 2^32 keeps only its low 32 bits.
  ASSERT_EQ(low.Unmarshal(Bytes("20 85 80 80 80 10")), nullptr);
  EXPECT_EQ(low.H, 5);

  // The expected wire type comes from the tag byte: "0a" sends X length-delimited (2), "1d" sends
  // W as fixed32 (5) and "21" sends H as fixed64 (1). In the last row, the undeclared field 6
  // varint is skipped, and "3e" (field 7, wire type 6) then fails.
  const DecodeErrorCase cases[] = {
      {"Widget end group", Into<Widget>(), "0c", "proto: Widget: wiretype end group for non-group"},
      {"Widget illegal tag", Into<Widget>(), "02", "proto: Widget: illegal tag 0 (wire type 2)"},
      {"Position end group", Into<Widget_Position>(), "0c", "proto: Position: wiretype end group for non-group"},
      {"Func illegal tag", Into<Widget_Func>(), "00", "proto: Func: illegal tag 0 (wire type 0)"},
      {"FuncArg end group", Into<Widget_Func_FuncArg>(), "1c", "proto: FuncArg: wiretype end group for non-group"},
      {"Widget Name", Into<Widget>(), "08 00", "proto: wrong wireType = 0 for field Name"},
      {"Position", Into<Widget>(), "10 00", "proto: wrong wireType = 0 for field Position"},
      {"Func", Into<Widget>(), "18 00", "proto: wrong wireType = 0 for field Func"},
      {"DisplaySpec", Into<Widget>(), "20 00", "proto: wrong wireType = 0 for field DisplaySpec"},
      {"GlobalFuncOutputName", Into<Widget>(), "28 00", "proto: wrong wireType = 0 for field GlobalFuncOutputName"},
      {"X", Into<Widget_Position>(), "0a 00", "proto: wrong wireType = 2 for field X"},
      {"Y", Into<Widget_Position>(), "12 00", "proto: wrong wireType = 2 for field Y"},
      {"W", Into<Widget_Position>(), "1d 00 00 00 00", "proto: wrong wireType = 5 for field W"},
      {"H", Into<Widget_Position>(), "21 " + Rep("00", 8), "proto: wrong wireType = 1 for field H"},
      {"Func Name", Into<Widget_Func>(), "08 00", "proto: wrong wireType = 0 for field Name"},
      {"Args", Into<Widget_Func>(), "10 00", "proto: wrong wireType = 0 for field Args"},
      {"FuncArg Name", Into<Widget_Func_FuncArg>(), "08 00", "proto: wrong wireType = 0 for field Name"},
      {"Value", Into<Widget_Func_FuncArg>(), "10 00", "proto: wrong wireType = 0 for field Value"},
      {"Variable", Into<Widget_Func_FuncArg>(), "18 00", "proto: wrong wireType = 0 for field Variable"},
      {"undeclared field 6", Into<Widget>(), "30 01 3e", "proto: illegal wireType 6"},
  };
  ExpectDecodeErrors(cases);
  // Undeclared field 6 as a varint, as fixed32 ("35") and as a group ("33 … 34") is skipped
  // without error.
  EXPECT_EQ(Into<Widget>()(Bytes("30 01 35 00 00 00 00 33 08 01 34")), nullptr);
}

TEST(VispbWidget, EqualityGettersAndTexts) {
  auto value_a = Arg("", std::make_shared<Widget_Func_FuncArg_Value>("a"));
  auto variable_a = Arg("", std::make_shared<Widget_Func_FuncArg_Variable>("a"));
  // Value and Variable wrappers with the same text differ, and an unset input differs from a set
  // one whichever side calls Equal.
  EXPECT_FALSE(value_a->Equal(variable_a));
  EXPECT_TRUE(value_a->Equal(Arg("", std::make_shared<Widget_Func_FuncArg_Value>("a"))));
  EXPECT_FALSE(value_a->Equal(Arg("", nullptr)));
  EXPECT_FALSE(Arg("", nullptr)->Equal(value_a));
  Widget f1, f2, g;
  // Two Func_ wrappers that both hold null are equal. A Func_ and an output-name wrapper differ
  // both ways, and a null inner function differs from an empty one.
  f1.FuncOrRef = std::make_shared<Widget_Func_>(nullptr);
  f2.FuncOrRef = std::make_shared<Widget_Func_>(nullptr);
  g.FuncOrRef = std::make_shared<Widget_GlobalFuncOutputName>("");
  EXPECT_TRUE(f1.Equal(&f2));
  EXPECT_FALSE(f1.Equal(&g));
  EXPECT_FALSE(g.Equal(&f1));
  f2.FuncOrRef = std::make_shared<Widget_Func_>(std::make_shared<Widget_Func>());
  EXPECT_FALSE(f1.Equal(&f2));
  EXPECT_FALSE(Widget().Equal(&g));
  EXPECT_FALSE(Widget().Equal(Widget_Func()));
  Widget_Func fa, fb;
  fa.Args = std::vector{value_a};
  fb.Args = std::vector{value_a, value_a};
  // Lists of different lengths differ even when their common elements match.
  EXPECT_FALSE(fa.Equal(&fb));

  // A getter for one oneof member returns the default when the other member is set: a null
  // function, or an empty output name, value or variable.
  EXPECT_EQ(GetFunc(&g), nullptr);
  EXPECT_EQ(GetGlobalFuncOutputName(&f2), "");
  EXPECT_NE(GetFunc(&f2), nullptr);
  EXPECT_EQ(GetFuncOrRef(nullptr), nullptr);
  EXPECT_EQ(GetDisplaySpec(nullptr), nullptr);
  EXPECT_EQ(GetX(nullptr), 0);
  EXPECT_EQ(GetValue(value_a.get()), "a");
  EXPECT_EQ(GetVariable(value_a.get()), "");
  EXPECT_EQ(GetVariable(variable_a.get()), "a");
  EXPECT_EQ(GetInput(static_cast<const Widget_Func_FuncArg*>(nullptr)), nullptr);
  EXPECT_FALSE(GetArgs(nullptr).has_value());

  Widget spec;
  spec.DisplaySpec = std::make_shared<types::Any>();
  spec.DisplaySpec->TypeUrl = "t";
  Widget named;
  named.Name = "w";
  named.FuncOrRef = std::make_shared<Widget_GlobalFuncOutputName>("g");
  Widget_Position pos;
  pos.X = 1;
  pos.Y = 2;
  pos.W = 3;
  pos.H = 4;
  Widget_Func fn;
  fn.Name = "f";
  fn.Args = std::vector{Arg("a", std::make_shared<Widget_Func_FuncArg_Variable>("v"))};
  Widget_Func_FuncArg unset;
  unset.Name = "a";

  // String prints an unset oneof as "<nil>" and a null message as "nil". SourceString leaves both
  // out. Oneof wrappers print their one field as Field:"value", without the space and newline used
  // between message fields, and the source-like form escapes control characters such as a tab.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"empty widget", Widget().String(), "&Widget{Name:,Position:nil,FuncOrRef:<nil>,DisplaySpec:nil,}"},
      {"empty widget, source-like", Widget().SourceString(), "&vispb.Widget{Name: \"\",\n}"},
      {"display spec", spec.String(),
       "&Widget{Name:,Position:nil,FuncOrRef:<nil>,DisplaySpec:" + Qualify(types::String(spec.DisplaySpec.get()), "Any") +
           ",}"},
      {"display spec, source-like", spec.SourceString(),
       "&vispb.Widget{Name: \"\",\nDisplaySpec: " + types::SourceString(spec.DisplaySpec.get()) + ",\n}"},
      {"output name", named.String(),
       "&Widget{Name:w,Position:nil,FuncOrRef:&Widget_GlobalFuncOutputName{GlobalFuncOutputName:g,},DisplaySpec:nil,}"},
      {"output name, source-like", named.SourceString(),
       "&vispb.Widget{Name: \"w\",\nFuncOrRef: &vispb.Widget_GlobalFuncOutputName{GlobalFuncOutputName:\"g\"},\n}"},
      {"position", pos.String(), "&Widget_Position{X:1,Y:2,W:3,H:4,}"},
      {"position, source-like", pos.SourceString(), "&vispb.Widget_Position{X: 1,\nY: 2,\nW: 3,\nH: 4,\n}"},
      {"function", fn.String(),
       "&Widget_Func{Name:f,Args:[]*Widget_Func_FuncArg{&Widget_Func_FuncArg{Name:a,"
       "Input:&Widget_Func_FuncArg_Variable{Variable:v,},},},}"},
      {"function, source-like", fn.SourceString(),
       "&vispb.Widget_Func{Name: \"f\",\nArgs: []*vispb.Widget_Func_FuncArg{&vispb.Widget_Func_FuncArg{Name: \"a\",\n"
       "Input: &vispb.Widget_Func_FuncArg_Variable{Variable:\"v\"},\n}},\n}"},
      {"unset argument", unset.String(), "&Widget_Func_FuncArg{Name:a,Input:<nil>,}"},
      {"unset argument, source-like", unset.SourceString(), "&vispb.Widget_Func_FuncArg{Name: \"a\",\n}"},
      {"func wrapper, null", Widget_Func_(nullptr).String(), "&Widget_Func_{Func:nil,}"},
      {"func wrapper, null, source-like", Widget_Func_(nullptr).SourceString(), "&vispb.Widget_Func_{Func:nil}"},
      {"func wrapper", Widget_Func_(std::make_shared<Widget_Func>()).String(),
       "&Widget_Func_{Func:&Widget_Func{Name:,Args:[]*Widget_Func_FuncArg{},},}"},
      {"func wrapper, source-like", Widget_Func_(std::make_shared<Widget_Func>()).SourceString(),
       "&vispb.Widget_Func_{Func:&vispb.Widget_Func{Name: \"\",\n}}"},
      {"value wrapper", Widget_Func_FuncArg_Value("x").String(), "&Widget_Func_FuncArg_Value{Value:x,}"},
      {"value wrapper, source-like", Widget_Func_FuncArg_Value("x").SourceString(),
       "&vispb.Widget_Func_FuncArg_Value{Value:\"x\"}"},
      {"variable wrapper", Widget_Func_FuncArg_Variable("x").String(), "&Widget_Func_FuncArg_Variable{Variable:x,}"},
      {"variable wrapper, source-like", Widget_Func_FuncArg_Variable("x\t").SourceString(),
       "&vispb.Widget_Func_FuncArg_Variable{Variable:\"x\\t\"}"},
      {"null widget", String(static_cast<const Widget*>(nullptr)), "nil"},
      {"null position, source-like", SourceString(static_cast<const Widget_Position*>(nullptr)), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The Any nested in the widget's compact text carries the "types." qualifier.
  EXPECT_EQ(spec.String().find("DisplaySpec:&types.Any{") != std::string::npos, true);

  // Reset clears the oneof; dropping undeclared fields reaches the display spec's kept bytes.
  Widget kept;
  // The display spec ("22 02") holds only the undeclared "18 01", and it round-trips unchanged.
  ASSERT_EQ(kept.Unmarshal(Bytes("0a 01 77 22 02 18 01 2a 01 67")), nullptr);
  EXPECT_EQ(Encode(kept), "0a 01 77 22 02 18 01 2a 01 67");
  Vis holder;
  holder.Widgets = std::vector{std::make_shared<Widget>(kept)};
  // DiscardUnknown on the holding Vis reaches the Any inside the widget and drops its kept bytes.
  // The display spec becomes "22 00" and the widget shrinks from 10 to 8 bytes.
  ovrt::DiscardUnknown(&holder);
  EXPECT_EQ(Encode(holder), "12 08 0a 01 77 22 00 2a 01 67");
  // Reset returns every field to its default, including the oneof and the display spec, so nothing
  // is encoded.
  kept.Reset();
  EXPECT_EQ(kept.FuncOrRef, nullptr);
  EXPECT_EQ(kept.DisplaySpec, nullptr);
  EXPECT_EQ(Encode(kept), "");
  EXPECT_NE(Widget().String().find("DisplaySpec:nil,"), std::string::npos);
  EXPECT_EQ(types::SourceString(spec.DisplaySpec.get()).rfind("&types.Any{", 0), 0u);
}

// ---- axis, bar and histogram charts ---------------------------------------------------------------

std::shared_ptr<Axis> Ax(const std::string& label) {
  // Builds a shared axis with only its label set.
  auto a = std::make_shared<Axis>();
  a->Label = label;
  return a;
}

std::string Hist(double minstep) {
  // Compact text of a histogram with only Minstep set, used below to check how doubles are
  // printed.
  HistogramChart_Histogram h;
  h.Minstep = minstep;
  return h.String();
}

TEST(VispbCharts, AxisBarAndHistogram) {
  BarChart bc;
  bc.Title = "t";
  bc.XAxis = Ax("x");
  // Title is field 2 ("12 01 74") and XAxis is field 3, holding label "x". The null Bar (field 1)
  // is not written.
  ExpectRoundTrip(bc, "12 01 74 1a 03 0a 01 78", "bar chart with title and x axis");
  HistogramChart_Histogram h;
  h.Maxbins = 10;
  h.Minstep = 0.5;
  // Maxbins is field 2 with value 10. Minstep is field 3, written as 8 little-endian bytes, the
  // IEEE-754 form of 0.5.
  ExpectRoundTrip(h, "10 0a 19 00 00 00 00 00 00 e0 3f", "histogram");
  BarChart_Bar bar;
  bar.Horizontal = true;
  // Horizontal is field 5 of Bar; true is written as "28 01".
  ExpectRoundTrip(bar, "28 01", "horizontal bar");
  ExpectRoundTrip(BarChart(), "", "empty bar chart");
  HistogramChart_Histogram neg;
  neg.Maxbins = -1;
  ExpectRoundTrip(neg, "10 " + Rep("ff", 9) + " 01", "negative maxbins");
  HistogramChart hc;
  hc.Histogram = std::make_shared<HistogramChart_Histogram>();
  hc.Title = "h";
  hc.YAxis = Ax("");
  // The present empty histogram ("0a 00"), title "h" and present empty YAxis (field 4, "22 00")
  // are written in number order.
  ExpectRoundTrip(hc, "0a 00 12 01 68 22 00", "histogram chart");

  // -0.0 is not written and decodes as +0.0; NaN is written with its bits and equals nothing.
  HistogramChart_Histogram negzero;
  // -0.0 compares equal to zero, so it is treated as unset and not written. Equal compares values
  // numerically and holds against +0.0.
  negzero.Minstep = -0.0;
  EXPECT_EQ(Encode(negzero), "");
  HistogramChart_Histogram zero;
  EXPECT_TRUE(negzero.Equal(&zero));
  // A NaN with payload bits is written as its exact 8 bytes after tag 0x19, and decoding restores
  // the same bits. Numeric comparison makes it unequal to itself, and the chart holding it is
  // unequal to itself as well.
  const uint64_t nan_bits = 0x7ff8000000000123ull;
  HistogramChart_Histogram nan;
  nan.Minstep = std::bit_cast<double>(nan_bits);
  EXPECT_EQ(Encode(nan), "19 23 01 00 00 00 00 f8 7f");
  HistogramChart_Histogram nan_back;
  ASSERT_EQ(nan_back.Unmarshal(Bytes("19 23 01 00 00 00 00 f8 7f")), nullptr);
  EXPECT_EQ(std::bit_cast<uint64_t>(nan_back.Minstep), nan_bits);
  EXPECT_FALSE(nan.Equal(&nan));
  HistogramChart nan_chart;
  nan_chart.Histogram = std::make_shared<HistogramChart_Histogram>(nan);
  EXPECT_FALSE(nan_chart.Equal(&nan_chart));

  // An empty x axis is present.
  BarChart empty_axis;
  empty_axis.XAxis = Ax("");
  EXPECT_EQ(Encode(empty_axis), "1a 00");
  BarChart axis_back;
  ASSERT_EQ(axis_back.Unmarshal(Bytes("1a 00")), nullptr);
  ASSERT_NE(axis_back.XAxis, nullptr);
  // A present empty axis differs from an absent one, and the source-like form prints it.
  EXPECT_FALSE(axis_back.Equal(BarChart()));
  EXPECT_EQ(axis_back.SourceString(), "&vispb.BarChart{Title: \"\",\nXAxis: &vispb.Axis{Label: \"\",\n},\n}");
  // Two x axes merge: a later label replaces, a later empty field leaves it.
  BarChart merged;
  // The second axis merges into the first, and its label "b" replaces "a". A later empty axis
  // writes no label, so "b" stays.
  ASSERT_EQ(merged.Unmarshal(Bytes("1a 03 0a 01 61 1a 03 0a 01 62")), nullptr);
  EXPECT_EQ(merged.XAxis->Label, "b");
  ASSERT_EQ(merged.Unmarshal(Bytes("1a 00")), nullptr);
  EXPECT_EQ(merged.XAxis->Label, "b");
  // Field 5 of a bar chart is skipped in every form.
  for (const char* hex : {"28 01", "29 00 00 00 00 00 00 00 00", "2a 01 61", "2d 00 00 00 00", "2b 08 01 2c"}) {
    BarChart s;
    ASSERT_EQ(s.Unmarshal(Bytes(hex)), nullptr) << hex;
    EXPECT_EQ(Encode(s), "") << hex;
  }

  // Wire types 6 and 7 fail even on the undeclared field. In the last row, an error inside the
  // axis reports the axis's own field name, Label.
  const DecodeErrorCase cases[] = {
      {"title as varint", Into<BarChart>(), "10 00", "proto: wrong wireType = 0 for field Title"},
      {"minstep as varint", Into<HistogramChart_Histogram>(), "18 00", "proto: wrong wireType = 0 for field Minstep"},
      {"minstep as bytes", Into<HistogramChart_Histogram>(), "1a 00", "proto: wrong wireType = 2 for field Minstep"},
      {"wire type 6 in field 5", Into<BarChart>(), "2e", "proto: illegal wireType 6"},
      {"wire type 7 in field 5", Into<BarChart>(), "2f", "proto: illegal wireType 7"},
      {"Bar illegal tag", Into<BarChart_Bar>(), "00", "proto: Bar: illegal tag 0 (wire type 0)"},
      {"Histogram end group", Into<HistogramChart_Histogram>(), "0c", "proto: Histogram: wiretype end group for non-group"},
      {"Axis end group", Into<Axis>(), "0c", "proto: Axis: wiretype end group for non-group"},
      {"HistogramChart illegal tag", Into<HistogramChart>(), "02", "proto: HistogramChart: illegal tag 0 (wire type 2)"},
      {"Axis Label", Into<Axis>(), "08 00", "proto: wrong wireType = 0 for field Label"},
      {"Bar", Into<BarChart>(), "08 00", "proto: wrong wireType = 0 for field Bar"},
      {"XAxis", Into<BarChart>(), "18 00", "proto: wrong wireType = 0 for field XAxis"},
      {"YAxis", Into<HistogramChart>(), "20 00", "proto: wrong wireType = 0 for field YAxis"},
      {"Histogram", Into<HistogramChart>(), "08 00", "proto: wrong wireType = 0 for field Histogram"},
      {"StackBy", Into<BarChart_Bar>(), "18 00", "proto: wrong wireType = 0 for field StackBy"},
      {"GroupBy", Into<BarChart_Bar>(), "20 00", "proto: wrong wireType = 0 for field GroupBy"},
      {"Horizontal", Into<BarChart_Bar>(), "2a 00", "proto: wrong wireType = 2 for field Horizontal"},
      {"Maxbins", Into<HistogramChart_Histogram>(), "12 00", "proto: wrong wireType = 2 for field Maxbins"},
      {"PrebinCount", Into<HistogramChart_Histogram>(), "28 00", "proto: wrong wireType = 0 for field PrebinCount"},
      {"error inside the axis", Into<BarChart>(), "1a 02 08 00", "proto: wrong wireType = 0 for field Label"},
  };
  ExpectDecodeErrors(cases);
  // A fixed64 with only three bytes left fails as an unexpected end.
  EXPECT_TRUE(ovrt::Is(Into<HistogramChart_Histogram>()(Bytes("19 00 00 00")), ovrt::ErrUnexpectedEnd));
  BarChart partial;
  // The title and the axis are set before the error inside the axis, so that partial state stays.
  EXPECT_NE(partial.Unmarshal(Bytes("12 01 74 1a 02 08 00")), nullptr);
  EXPECT_EQ(partial.Title, "t");
  EXPECT_NE(partial.XAxis, nullptr);

  BarChart only_title;
  only_title.Title = "t";
  HistogramChart_Histogram full;
  full.Value = "v";
  full.Maxbins = -3;
  full.Minstep = 1e-05;
  full.Horizontal = true;
  full.PrebinCount = "p";
  BarChart_Bar fb;
  fb.Value = "v";
  fb.GroupBy = "g";
  // Compact text prints strings raw. The source-like form quotes them and escapes control bytes,
  // invalid bytes, quotes, backslashes and newlines, but keeps valid UTF-8 such as é as it is. It
  // also leaves out null message fields such as Bar and the axes.
  struct Text {
    const char* name;
    std::string got, want;
  } texts[] = {
      {"axis", Ax("x")->String(), "&Axis{Label:x,}"},
      {"axis, source-like", Ax("x")->SourceString(), "&vispb.Axis{Label: \"x\",\n}"},
      {"title only", only_title.String(), "&BarChart{Bar:nil,Title:t,XAxis:nil,YAxis:nil,}"},
      {"title only, source-like", only_title.SourceString(), "&vispb.BarChart{Title: \"t\",\n}"},
      {"bar chart with axis", bc.String(), "&BarChart{Bar:nil,Title:t,XAxis:&Axis{Label:x,},YAxis:nil,}"},
      {"bar", fb.String(), "&BarChart_Bar{Value:v,Label:,StackBy:,GroupBy:g,Horizontal:false,}"},
      {"bar, source-like", fb.SourceString(),
       "&vispb.BarChart_Bar{Value: \"v\",\nLabel: \"\",\nStackBy: \"\",\nGroupBy: \"g\",\nHorizontal: false,\n}"},
      {"histogram chart", hc.String(),
       "&HistogramChart{Histogram:&HistogramChart_Histogram{Value:,Maxbins:0,Minstep:0,Horizontal:false,PrebinCount:,},"
       "Title:h,XAxis:nil,YAxis:&Axis{Label:,},}"},
      {"histogram chart, source-like", hc.SourceString(),
       "&vispb.HistogramChart{Histogram: &vispb.HistogramChart_Histogram{Value: \"\",\nMaxbins: 0,\nMinstep: 0,\n"
       "Horizontal: false,\nPrebinCount: \"\",\n},\nTitle: \"h\",\nYAxis: &vispb.Axis{Label: \"\",\n},\n}"},
      {"histogram", full.String(), "&HistogramChart_Histogram{Value:v,Maxbins:-3,Minstep:1e-05,Horizontal:true,PrebinCount:p,}"},
      {"histogram, source-like", full.SourceString(),
       "&vispb.HistogramChart_Histogram{Value: \"v\",\nMaxbins: -3,\nMinstep: 1e-05,\nHorizontal: true,\n"
       "PrebinCount: \"p\",\n}"},
      {"null axis", String(static_cast<const Axis*>(nullptr)), "nil"},
      {"escapes, source-like", Ax("\x01\xff\"\\\u00e9\n")->SourceString(),
       "&vispb.Axis{Label: \"\\x01\\xff\\\"\\\\\u00e9\\n\",\n}"},
      {"no escapes in the compact form", Ax("\x01\"")->String(), "&Axis{Label:\x01\",}"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.got, t.want) << t.name;

  // Doubles print in their shortest form. The exponent form is used below 1e-4 and from 1e6 up,
  // with at least two exponent digits (123456 prints plain, 1234567 as 1.234567e+06). Signed zero
  // prints as -0, and NaN and the infinities have their own words.
  struct Double {
    double v;
    const char* text;
  } doubles[] = {{0.5, "0.5"},       {0.0001, "0.0001"},     {123456, "123456"},
                 {1e-05, "1e-05"},   {1e+06, "1e+06"},       {1234567, "1.234567e+06"},
                 {-0.0, "-0"},       {0.1, "0.1"},           {1e21, "1e+21"},
                 {1.5e-300, "1.5e-300"},
                 {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                 {std::numeric_limits<double>::infinity(), "+Inf"},
                 {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const auto& d : doubles)
    EXPECT_EQ(Hist(d.v), std::string("&HistogramChart_Histogram{Value:,Maxbins:0,Minstep:") + d.text +
                             ",Horizontal:false,PrebinCount:,}")
        << d.text;
}

// ---- time-series charts, Vega charts and tables ---------------------------------------------------

std::shared_ptr<TimeseriesChart_Timeseries> Series(const std::string& value, int32_t mode) {
  // Builds a series from a value and a raw mode number, which may be undeclared.
  auto s = std::make_shared<TimeseriesChart_Timeseries>();
  s->Value = value;
  s->Mode = static_cast<TimeseriesChart_Timeseries_Mode>(mode);
  return s;
}

TEST(VispbCharts, TimeseriesVegaAndTable) {
  // "0a 01 76" is the value and "20 02" is Mode, field 4, with value 2 (MODE_LINE).
  ExpectRoundTrip(*Series("v", 2), "0a 01 76 20 02", "series with a mode");
  TimeseriesChart chart;
  chart.Timeseries = std::vector{Series("a", 0), Series("", 0)};
  chart.Title = "t";
  // The first series is 3 bytes holding "a", the second is an empty entry, and the title "12 01
  // 74" comes after both.
  ExpectRoundTrip(chart, "0a 03 0a 01 61 0a 00 12 01 74", "chart with two series");
  ExpectRoundTrip(*Series("", 1), "20 01", "undeclared mode 1");
  ExpectRoundTrip(*Series("", -1), "20 " + Rep("ff", 9) + " 01", "mode -1");
  TimeseriesChart_Timeseries m1;
  ASSERT_EQ(m1.Unmarshal(Bytes("20 01")), nullptr);
  EXPECT_EQ(static_cast<int32_t>(m1.Mode), 1);
  // Equal compares raw mode numbers, so the undeclared 1 matches only 1.
  EXPECT_FALSE(m1.Equal(Series("", 0)));
  EXPECT_FALSE(m1.Equal(Series("", 2)));
  EXPECT_TRUE(m1.Equal(Series("", 1)));
  // Mode 0 is the default and is not written.
  ExpectRoundTrip(*Series("", 0), "", "unknown mode not written");
  TimeseriesChart one_empty;
  one_empty.Timeseries = std::vector{Series("", 0)};
  ExpectRoundTrip(one_empty, "0a 00", "empty series inside a chart");
  TimeseriesChart two_empty;
  two_empty.Timeseries = std::vector{Series("", 0), Series("", 0)};
  ExpectRoundTrip(two_empty, "0a 00 0a 00", "two empty series");
  TimeseriesChart axes;
  axes.XAxis = Ax("");
  axes.YAxis = Ax("y");
  ExpectRoundTrip(axes, "1a 00 22 03 0a 01 79", "axes");
  TimeseriesChart_Timeseries stack;
  stack.StackBySeries = true;
  stack.Series = "s";
  // Series is field 2 and StackBySeries is field 3.
  ExpectRoundTrip(stack, "12 01 73 18 01", "stacked series");
  VegaChart vega;
  vega.Spec = "{}";
  ExpectRoundTrip(vega, "0a 02 7b 7d", "vega");
  ExpectRoundTrip(VegaChart(), "", "empty vega");
  ExpectRoundTrip(Table(), "", "empty table");

  TimeseriesChart ab, ba, none;
  ab.Timeseries = std::vector{Series("a", 0), Series("b", 0)};
  ba.Timeseries = std::vector{Series("b", 0), Series("a", 0)};
  // List order matters to Equal.
  EXPECT_FALSE(ab.Equal(&ba));
  // One element differs from a null list, while a null list and an empty list are equal.
  EXPECT_FALSE(one_empty.Equal(&none));
  none.Timeseries = std::vector<std::shared_ptr<TimeseriesChart_Timeseries>>{};
  EXPECT_TRUE(TimeseriesChart().Equal(&none));

  TimeseriesChart failed;
  // The second series "0a 01 00" holds tag 0. It is appended before the error, so the list has two
  // entries and the second has an empty Value.
  EXPECT_EQ(ovrt::Text(failed.Unmarshal(Bytes("0a 03 0a 01 61 0a 01 00"))),
            "proto: Timeseries: illegal tag 0 (wire type 0)");
  ASSERT_EQ(failed.Timeseries->size(), 2u);
  EXPECT_EQ((*failed.Timeseries)[1]->Value, "");
  // Field 2 is not declared in Table or VegaChart. Every wire form of it is skipped and dropped.
  for (const char* hex : {"10 01", "11 00 00 00 00 00 00 00 00", "12 01 61", "15 00 00 00 00", "13 08 01 14"}) {
    Table t;
    ASSERT_EQ(t.Unmarshal(Bytes(hex)), nullptr) << hex;
    EXPECT_EQ(Encode(t), "") << hex;
    VegaChart v;
    ASSERT_EQ(v.Unmarshal(Bytes(hex)), nullptr) << hex;
    EXPECT_EQ(Encode(v), "") << hex;
  }
  TimeseriesChart decoded_empty;
  // Decoding nothing leaves the list null, so its source-like text matches a fresh chart, with no
  // empty list printed.
  ASSERT_EQ(decoded_empty.Unmarshal({}), nullptr);
  EXPECT_EQ(Encode(decoded_empty), "");

  // Rows follow the same pattern as the earlier tables; each wire type in the text comes from the
  // tag byte of the input.
  const DecodeErrorCase cases[] = {
      {"mode as bytes", Into<TimeseriesChart_Timeseries>(), "22 00", "proto: wrong wireType = 2 for field Mode"},
      {"spec as varint", Into<VegaChart>(), "08 00", "proto: wrong wireType = 0 for field Spec"},
      {"gutter as varint", Into<Table>(), "08 00", "proto: wrong wireType = 0 for field GutterColumn"},
      {"Timeseries", Into<TimeseriesChart>(), "08 00", "proto: wrong wireType = 0 for field Timeseries"},
      {"Title", Into<TimeseriesChart>(), "10 00", "proto: wrong wireType = 0 for field Title"},
      {"XAxis", Into<TimeseriesChart>(), "18 00", "proto: wrong wireType = 0 for field XAxis"},
      {"YAxis", Into<TimeseriesChart>(), "20 00", "proto: wrong wireType = 0 for field YAxis"},
      {"Value", Into<TimeseriesChart_Timeseries>(), "08 00", "proto: wrong wireType = 0 for field Value"},
      {"Series", Into<TimeseriesChart_Timeseries>(), "10 00", "proto: wrong wireType = 0 for field Series"},
      {"StackBySeries", Into<TimeseriesChart_Timeseries>(), "1a 00", "proto: wrong wireType = 2 for field StackBySeries"},
      {"chart end group", Into<TimeseriesChart>(), "0c", "proto: TimeseriesChart: wiretype end group for non-group"},
      {"vega illegal tag", Into<VegaChart>(), "00", "proto: VegaChart: illegal tag 0 (wire type 0)"},
      {"table end group", Into<Table>(), "0c", "proto: Table: wiretype end group for non-group"},
      {"series end group", Into<TimeseriesChart_Timeseries>(), "0c", "proto: Timeseries: wiretype end group for non-group"},
  };
  ExpectDecodeErrors(cases);

  TimeseriesChart single;
  single.Timeseries = std::vector{Series("v", 2)};
  Table table;
  table.GutterColumn = "g";
  // The compact form names a declared mode and prints the number for others. The source-like form
  // always prints the number, and it joins list elements with ", ".
  struct Text {
    const char* name;
    std::string got, want;
  } texts[] = {
      {"series", Series("v", 2)->String(), "&TimeseriesChart_Timeseries{Value:v,Series:,StackBySeries:false,Mode:MODE_LINE,}"},
      {"undeclared mode", Series("", 1)->String(), "&TimeseriesChart_Timeseries{Value:,Series:,StackBySeries:false,Mode:1,}"},
      {"series, source-like", Series("v", 2)->SourceString(),
       "&vispb.TimeseriesChart_Timeseries{Value: \"v\",\nSeries: \"\",\nStackBySeries: false,\nMode: 2,\n}"},
      {"undeclared mode, source-like", Series("", 1)->SourceString(),
       "&vispb.TimeseriesChart_Timeseries{Value: \"\",\nSeries: \"\",\nStackBySeries: false,\nMode: 1,\n}"},
      {"chart", single.String(),
       "&TimeseriesChart{Timeseries:[]*TimeseriesChart_Timeseries{&TimeseriesChart_Timeseries{Value:v,Series:,"
       "StackBySeries:false,Mode:MODE_LINE,},},Title:,XAxis:nil,YAxis:nil,}"},
      {"chart, source-like", ab.SourceString(),
       "&vispb.TimeseriesChart{Timeseries: []*vispb.TimeseriesChart_Timeseries{" + (*ab.Timeseries)[0]->SourceString() +
           ", " + (*ab.Timeseries)[1]->SourceString() + "},\nTitle: \"\",\n}"},
      {"empty chart", TimeseriesChart().String(),
       "&TimeseriesChart{Timeseries:[]*TimeseriesChart_Timeseries{},Title:,XAxis:nil,YAxis:nil,}"},
      {"empty chart, source-like", TimeseriesChart().SourceString(), "&vispb.TimeseriesChart{Title: \"\",\n}"},
      {"decoded empty chart, source-like", decoded_empty.SourceString(), "&vispb.TimeseriesChart{Title: \"\",\n}"},
      {"chart with axes", axes.String(),
       "&TimeseriesChart{Timeseries:[]*TimeseriesChart_Timeseries{},Title:,XAxis:&Axis{Label:,},YAxis:&Axis{Label:y,},}"},
      {"table", table.String(), "&Table{GutterColumn:g,}"},
      {"table, source-like", table.SourceString(), "&vispb.Table{GutterColumn: \"g\",\n}"},
      {"vega", vega.String(), "&VegaChart{Spec:{},}"},
      {"vega, source-like", vega.SourceString(), "&vispb.VegaChart{Spec: \"{}\",\n}"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.got, t.want) << t.name;
  // Getters on null give defaults: no list, MODE_UNKNOWN or an empty string.
  EXPECT_EQ(GetTimeseries(nullptr), std::nullopt);
  EXPECT_EQ(GetMode(nullptr), TimeseriesChart_Timeseries_Mode::MODE_UNKNOWN);
  EXPECT_EQ(GetSpec(nullptr), "");
  EXPECT_EQ(GetGutterColumn(nullptr), "");
}

// ---- graphs -----------------------------------------------------------------------------------------

std::shared_ptr<Graph_AdjacencyList> Adj(const std::string& from, const std::string& to) {
  // Builds an adjacency list from its two column names.
  auto a = std::make_shared<Graph_AdjacencyList>();
  a->FromColumn = from;
  a->ToColumn = to;
  return a;
}

TEST(VispbGraph, WorkedExamples) {
  Graph dot;
  dot.Input = std::make_shared<Graph_DotColumn>("");
  // An empty dot column is the set oneof member, so it is written as "0a 00" and differs from a
  // graph with no input.
  ExpectRoundTrip(dot, "0a 00", "empty dot column");
  EXPECT_FALSE(dot.Equal(Graph()));
  Graph null_adj;
  // An adjacency wrapper that holds null writes nothing and has size 0, and decoding empty input
  // leaves Input unset.
  null_adj.Input = std::make_shared<Graph_AdjacencyList_>(nullptr);
  EXPECT_EQ(Encode(null_adj), "");
  EXPECT_EQ(null_adj.Size(), 0);
  Graph null_back;
  ASSERT_EQ(null_back.Unmarshal({}), nullptr);
  EXPECT_EQ(null_back.Input, nullptr);
  Graph adj;
  adj.Input = std::make_shared<Graph_AdjacencyList_>(Adj("a", "b"));
  // "12 06" is the adjacency list, holding FromColumn "a" (field 1) and ToColumn "b" (field 2).
  ExpectRoundTrip(adj, "12 06 0a 01 61 12 01 62", "adjacency list");
  Graph len;
  len.EdgeLength = -1;
  // EdgeLength is field 8; -1 is sign-extended to ten bytes.
  ExpectRoundTrip(len, "40 " + Rep("ff", 9) + " 01", "negative edge length");
  Graph hier;
  hier.EnableDefaultHierarchy = true;
  hier.EdgeWeightColumn = "w";
  // EdgeWeightColumn is field 3 and EnableDefaultHierarchy is field 9 ("48 01").
  ExpectRoundTrip(hier, "1a 01 77 48 01", "hierarchy and edge weight");
  Graph hover;
  hover.EdgeHoverInfo = std::vector<std::string>{"", "x"};
  // Hover info is field 7, with one entry for each string, empty ones included.
  ExpectRoundTrip(hover, "3a 00 3a 01 78", "hover info");
  Graph thr;
  thr.EdgeThresholds = std::make_shared<Graph_EdgeThresholds>();
  // Present zero thresholds are still written, as "32 00".
  ExpectRoundTrip(thr, "32 00", "zero thresholds");
  Graph_EdgeThresholds mh;
  mh.MediumThreshold = 1;
  mh.HighThreshold = -2;
  // HighThreshold -2 is "fe", eight ff bytes and 01: ten bytes of sign-extended varint.
  ExpectRoundTrip(mh, "08 01 10 fe " + Rep("ff", 8) + " 01", "thresholds");
  Graph all;
  all.Input = std::make_shared<Graph_DotColumn>("d");
  all.EdgeWeightColumn = "w";
  all.NodeWeightColumn = "n";
  all.EdgeColorColumn = "c";
  all.EdgeThresholds = std::make_shared<Graph_EdgeThresholds>();
  all.EdgeHoverInfo = std::vector<std::string>{"h"};
  all.EdgeLength = 3;
  all.EnableDefaultHierarchy = true;
  // Fields are written in number order. Field 2 is absent because the dot column holds the oneof.
  ExpectRoundTrip(all, "0a 01 64 1a 01 77 22 01 6e 2a 01 63 32 00 3a 01 68 40 03 48 01", "every field");

  // Decoding: the oneof holds the last member; adjacency lists replace, thresholds merge.
  Graph g;
  // A dot column followed by an adjacency list leaves the list set and the dot column reading
  // empty.
  ASSERT_EQ(g.Unmarshal(Bytes("0a 01 64 12 00")), nullptr);
  ASSERT_NE(GetAdjacencyList(&g), nullptr);
  EXPECT_EQ(GetDotColumn(&g), "");
  Graph two_adj;
  // A second adjacency list replaces the first rather than merging, so FromColumn "a" is lost.
  ASSERT_EQ(two_adj.Unmarshal(Bytes("12 03 0a 01 61 12 03 12 01 62")), nullptr);
  EXPECT_EQ(GetAdjacencyList(&two_adj)->FromColumn, "");
  EXPECT_EQ(GetAdjacencyList(&two_adj)->ToColumn, "b");
  Graph two_thr;
  // Two thresholds messages merge: the medium value comes from the first and the high value from
  // the second.
  ASSERT_EQ(two_thr.Unmarshal(Bytes("32 02 08 05 32 02 10 07")), nullptr);
  EXPECT_EQ(two_thr.EdgeThresholds->MediumThreshold, 5);
  EXPECT_EQ(two_thr.EdgeThresholds->HighThreshold, 7);
  Graph kept;
  kept.Input = std::make_shared<Graph_DotColumn>("d");
  // The adjacency list fails on FromColumn sent as a varint, and the earlier dot column stays set.
  EXPECT_EQ(ovrt::Text(kept.Unmarshal(Bytes("12 02 08 00"))), "proto: wrong wireType = 0 for field FromColumn");
  EXPECT_EQ(GetDotColumn(&kept), "d");
  // Undeclared numbers are skipped and dropped.
  Graph skipped;
  // "50 01" (field 10) is skipped at the top level, and each "18 01" (field 3) is skipped inside
  // the adjacency list and the thresholds. None of them is kept, so only the two empty submessages
  // are re-encoded.
  ASSERT_EQ(skipped.Unmarshal(Bytes("50 01 12 02 18 01 32 02 18 01")), nullptr);
  EXPECT_EQ(Encode(skipped), "12 00 32 00");

  // Wire types in the texts come from the tag byte, for example "42" is EdgeLength (field 8) sent
  // length-delimited.
  const DecodeErrorCase cases[] = {
      {"end group", Into<Graph>(), "0c", "proto: Graph: wiretype end group for non-group"},
      {"dot column as varint", Into<Graph>(), "08 01", "proto: wrong wireType = 0 for field DotColumn"},
      {"field 0", Into<Graph>(), "02", "proto: Graph: illegal tag 0 (wire type 2)"},
      {"AdjacencyList", Into<Graph>(), "10 00", "proto: wrong wireType = 0 for field AdjacencyList"},
      {"EdgeWeightColumn", Into<Graph>(), "18 00", "proto: wrong wireType = 0 for field EdgeWeightColumn"},
      {"NodeWeightColumn", Into<Graph>(), "20 00", "proto: wrong wireType = 0 for field NodeWeightColumn"},
      {"EdgeColorColumn", Into<Graph>(), "28 00", "proto: wrong wireType = 0 for field EdgeColorColumn"},
      {"EdgeThresholds", Into<Graph>(), "30 00", "proto: wrong wireType = 0 for field EdgeThresholds"},
      {"EdgeHoverInfo", Into<Graph>(), "38 00", "proto: wrong wireType = 0 for field EdgeHoverInfo"},
      {"EdgeLength", Into<Graph>(), "42 00", "proto: wrong wireType = 2 for field EdgeLength"},
      {"EnableDefaultHierarchy", Into<Graph>(), "4a 00", "proto: wrong wireType = 2 for field EnableDefaultHierarchy"},
      {"ToColumn", Into<Graph_AdjacencyList>(), "10 00", "proto: wrong wireType = 0 for field ToColumn"},
      {"MediumThreshold", Into<Graph_EdgeThresholds>(), "0a 00", "proto: wrong wireType = 2 for field MediumThreshold"},
      {"HighThreshold", Into<Graph_EdgeThresholds>(), "12 00", "proto: wrong wireType = 2 for field HighThreshold"},
      {"AdjacencyList end group", Into<Graph_AdjacencyList>(), "0c", "proto: AdjacencyList: wiretype end group for non-group"},
      {"AdjacencyList illegal tag", Into<Graph_AdjacencyList>(), "00", "proto: AdjacencyList: illegal tag 0 (wire type 0)"},
      {"EdgeThresholds end group", Into<Graph_EdgeThresholds>(), "0c", "proto: EdgeThresholds: wiretype end group for non-group"},
      {"EdgeThresholds illegal tag", Into<Graph_EdgeThresholds>(), "00", "proto: EdgeThresholds: illegal tag 0 (wire type 0)"},
  };
  ExpectDecodeErrors(cases);
  // A length of 5 with only one byte after it fails as an unexpected end.
  EXPECT_TRUE(ovrt::Is(Into<Graph>()(Bytes("0a 05 61")), ovrt::ErrUnexpectedEnd));
}

TEST(VispbGraph, EqualityGettersAndTexts) {
  Graph null_hover, empty_hover;
  empty_hover.EdgeHoverInfo = std::vector<std::string>{};
  // A null hover list equals an empty one.
  EXPECT_TRUE(null_hover.Equal(&empty_hover));
  Graph a1, a2, d;
  a1.Input = std::make_shared<Graph_AdjacencyList_>(nullptr);
  a2.Input = std::make_shared<Graph_AdjacencyList_>(nullptr);
  d.Input = std::make_shared<Graph_DotColumn>("");
  // Adjacency wrappers compare their contents. Two nulls are equal, a null and an empty list
  // differ both ways, and a wrapper differs from a dot column.
  EXPECT_TRUE(a1.Equal(&a2));
  EXPECT_FALSE(a1.Equal(&d));
  EXPECT_FALSE(d.Equal(&a1));
  a2.Input = std::make_shared<Graph_AdjacencyList_>(Adj("", ""));
  EXPECT_FALSE(a1.Equal(&a2));
  EXPECT_FALSE(a2.Equal(&a1));
  a1.Input = std::make_shared<Graph_AdjacencyList_>(Adj("", ""));
  EXPECT_TRUE(a1.Equal(&a2));
  // A dot column wrapper compares by its string, whether the argument is passed as a value or a
  // pointer; a wrapper of another kind never matches.
  EXPECT_TRUE(Graph_DotColumn("x").Equal(Graph_DotColumn("x")));
  Graph_DotColumn dx("x");
  EXPECT_TRUE(Graph_DotColumn("x").Equal(&dx));
  EXPECT_FALSE(Graph_DotColumn("x").Equal(Graph_DotColumn("y")));
  EXPECT_FALSE(Graph_DotColumn("").Equal(Graph_AdjacencyList_(nullptr)));
  Graph t1, t2;
  t1.EdgeThresholds = std::make_shared<Graph_EdgeThresholds>();
  // Present thresholds differ from absent ones, and differing values differ.
  EXPECT_FALSE(t1.Equal(&t2));
  t2.EdgeThresholds = std::make_shared<Graph_EdgeThresholds>();
  t2.EdgeThresholds->HighThreshold = 1;
  EXPECT_FALSE(t1.Equal(&t2));

  // Getters on null, or on the oneof member that is not set, return the default.
  EXPECT_EQ(GetInput(static_cast<const Graph*>(nullptr)), nullptr);
  EXPECT_EQ(GetDotColumn(nullptr), "");
  EXPECT_EQ(GetAdjacencyList(static_cast<const Graph*>(nullptr)), nullptr);
  EXPECT_EQ(GetAdjacencyList(&d), nullptr);
  EXPECT_EQ(GetDotColumn(&a1), "");
  EXPECT_FALSE(GetEdgeHoverInfo(nullptr).has_value());
  EXPECT_EQ(GetEdgeLength(nullptr), 0);
  EXPECT_EQ(GetHighThreshold(nullptr), 0);

  Graph dotx;
  dotx.Input = std::make_shared<Graph_DotColumn>("x");
  dotx.EdgeHoverInfo = std::vector<std::string>{"a", "b"};
  dotx.EdgeThresholds = std::make_shared<Graph_EdgeThresholds>();
  dotx.EdgeLength = -2;
  // The compact form prints the unset oneof as "<nil>" and string lists as "[a b]". The
  // source-like graph leaves out an unset Input and null EdgeThresholds but prints a null hover
  // list as []string(nil).
  struct Text {
    const char* name;
    std::string got, want;
  } texts[] = {
      {"empty graph", Graph().String(),
       "&Graph{Input:<nil>,EdgeWeightColumn:,NodeWeightColumn:,EdgeColorColumn:,EdgeThresholds:nil,EdgeHoverInfo:[],"
       "EdgeLength:0,EnableDefaultHierarchy:false,}"},
      {"empty graph, source-like", Graph().SourceString(),
       "&vispb.Graph{EdgeWeightColumn: \"\",\nNodeWeightColumn: \"\",\nEdgeColorColumn: \"\",\n"
       "EdgeHoverInfo: []string(nil),\nEdgeLength: 0,\nEnableDefaultHierarchy: false,\n}"},
      {"dot graph", dotx.String(),
       "&Graph{Input:&Graph_DotColumn{DotColumn:x,},EdgeWeightColumn:,NodeWeightColumn:,EdgeColorColumn:,"
       "EdgeThresholds:&Graph_EdgeThresholds{MediumThreshold:0,HighThreshold:0,},EdgeHoverInfo:[a b],"
       "EdgeLength:-2,EnableDefaultHierarchy:false,}"},
      {"dot graph, source-like", dotx.SourceString(),
       "&vispb.Graph{Input: &vispb.Graph_DotColumn{DotColumn:\"x\"},\nEdgeWeightColumn: \"\",\nNodeWeightColumn: \"\",\n"
       "EdgeColorColumn: \"\",\nEdgeThresholds: &vispb.Graph_EdgeThresholds{MediumThreshold: 0,\nHighThreshold: 0,\n},\n"
       "EdgeHoverInfo: []string{\"a\", \"b\"},\nEdgeLength: -2,\nEnableDefaultHierarchy: false,\n}"},
      {"adjacency wrapper", Graph_AdjacencyList_(Adj("a", "b")).String(),
       "&Graph_AdjacencyList_{AdjacencyList:&Graph_AdjacencyList{FromColumn:a,ToColumn:b,},}"},
      {"adjacency wrapper, source-like", Graph_AdjacencyList_(Adj("a", "b")).SourceString(),
       "&vispb.Graph_AdjacencyList_{AdjacencyList:&vispb.Graph_AdjacencyList{FromColumn: \"a\",\nToColumn: \"b\",\n}}"},
      {"null adjacency wrapper", Graph_AdjacencyList_(nullptr).String(), "&Graph_AdjacencyList_{AdjacencyList:nil,}"},
      {"null adjacency wrapper, source-like", Graph_AdjacencyList_(nullptr).SourceString(),
       "&vispb.Graph_AdjacencyList_{AdjacencyList:nil}"},
      {"dot wrapper", Graph_DotColumn("x").String(), "&Graph_DotColumn{DotColumn:x,}"},
      {"dot wrapper, source-like", Graph_DotColumn("x").SourceString(), "&vispb.Graph_DotColumn{DotColumn:\"x\"}"},
      {"thresholds", Graph_EdgeThresholds().String(), "&Graph_EdgeThresholds{MediumThreshold:0,HighThreshold:0,}"},
      {"null graph", String(static_cast<const Graph*>(nullptr)), "nil"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.got, t.want) << t.name;
}

// ---- request graphs and flame graphs --------------------------------------------------------------

TEST(VispbRequestGraph, OrdersAndCodec) {
  RequestGraph pi;
  pi.RequestorPodColumn = "p";
  pi.RequestorIPColumn = "i";
  // RequestorPodColumn is field 1 ("0a") and RequestorIPColumn is field 13 ("6a", 13 << 3 | 2).
  // They are written in number order.
  ExpectRoundTrip(pi, "0a 01 70 6a 01 69", "requestor pod and IP");
  RequestGraph tr;
  tr.TotalRequestCountColumn = "t";
  tr.ResponderIPColumn = "r";
  // TotalRequestCountColumn (field 12, "62") is written before ResponderIPColumn (field 14, "72").
  ExpectRoundTrip(tr, "62 01 74 72 01 72", "IP columns after field 12");
  ExpectRoundTrip(RequestGraph(), "", "empty request graph");
  ExpectRoundTrip(StackTraceFlameGraph(), "", "empty flame graph");
  StackTraceFlameGraph fg;
  fg.StacktraceColumn = "s";
  fg.PercentageLabel = "%";
  // StacktraceColumn is field 1 and PercentageLabel is field 9 ("4a").
  ExpectRoundTrip(fg, "0a 01 73 4a 01 25", "flame graph");

  // Every field, numbered 1 to 14: set each to its number's letter.
  RequestGraph every;
  // Slot 0 is null so that by_number[n] is the field numbered n; the IP columns 13 and 14 sit at
  // the end even though they are declared fifth and sixth.
  std::string* by_number[] = {nullptr,
                              &every.RequestorPodColumn,
                              &every.ResponderPodColumn,
                              &every.RequestorServiceColumn,
                              &every.ResponderServiceColumn,
                              &every.P50Column,
                              &every.P90Column,
                              &every.P99Column,
                              &every.ErrorRateColumn,
                              &every.RequestsPerSecondColumn,
                              &every.InboundBytesPerSecondColumn,
                              &every.OutboundBytesPerSecondColumn,
                              &every.TotalRequestCountColumn,
                              &every.RequestorIPColumn,
                              &every.ResponderIPColumn};
  std::string hex;
  for (int n = 1; n <= 14; n++) {
    *by_number[n] = std::string(1, static_cast<char>('a' + n - 1));
    char buf[16];
    // Each entry is the tag n << 3 | 2, a length of 1 and the letter. For n = 13 that is "6a 01
    // 6d". The 16-byte buffer holds the 9 characters and the terminator.
    std::snprintf(buf, sizeof buf, "%s%02x 01 %02x", n > 1 ? " " : "", n << 3 | 2, 'a' + n - 1);
    hex += buf;
  }
  // Encoding writes fields in number order, so the expected bytes run through tags 1 to 14 in
  // ascending order.
  ExpectRoundTrip(every, hex, "every field");
  ov::vispb::RequestGraph stock;
  auto b = Bytes(hex);
  ASSERT_TRUE(stock.ParseFromArray(b.data(), static_cast<int>(b.size())));
  // The stock parser maps field 13 to "m", 14 to "n" and 12 to "l", which agrees with the letters
  // assigned by number.
  EXPECT_EQ(stock.requestor_i_p_column(), "m");
  EXPECT_EQ(stock.responder_i_p_column(), "n");
  EXPECT_EQ(stock.total_request_count_column(), "l");

  // The compact form lists fields by number, while the source-like form below follows declaration
  // order, with the IP columns after the service columns.
  EXPECT_EQ(every.String(),
            "&RequestGraph{RequestorPodColumn:a,ResponderPodColumn:b,RequestorServiceColumn:c,ResponderServiceColumn:d,"
            "P50Column:e,P90Column:f,P99Column:g,ErrorRateColumn:h,RequestsPerSecondColumn:i,"
            "InboundBytesPerSecondColumn:j,OutboundBytesPerSecondColumn:k,TotalRequestCountColumn:l,"
            "RequestorIPColumn:m,ResponderIPColumn:n,}");
  EXPECT_EQ(every.SourceString(),
            "&vispb.RequestGraph{RequestorPodColumn: \"a\",\nResponderPodColumn: \"b\",\nRequestorServiceColumn: \"c\",\n"
            "ResponderServiceColumn: \"d\",\nRequestorIPColumn: \"m\",\nResponderIPColumn: \"n\",\nP50Column: \"e\",\n"
            "P90Column: \"f\",\nP99Column: \"g\",\nErrorRateColumn: \"h\",\nRequestsPerSecondColumn: \"i\",\n"
            "InboundBytesPerSecondColumn: \"j\",\nOutboundBytesPerSecondColumn: \"k\",\n"
            "TotalRequestCountColumn: \"l\",\n}");
  EXPECT_EQ(RequestGraph().String(),
            "&RequestGraph{RequestorPodColumn:,ResponderPodColumn:,RequestorServiceColumn:,ResponderServiceColumn:,"
            "P50Column:,P90Column:,P99Column:,ErrorRateColumn:,RequestsPerSecondColumn:,InboundBytesPerSecondColumn:,"
            "OutboundBytesPerSecondColumn:,TotalRequestCountColumn:,RequestorIPColumn:,ResponderIPColumn:,}");
  EXPECT_EQ(StackTraceFlameGraph().String(),
            "&StackTraceFlameGraph{StacktraceColumn:,CountColumn:,PercentageColumn:,NamespaceColumn:,PodColumn:,"
            "ContainerColumn:,PidColumn:,NodeColumn:,PercentageLabel:,}");
  EXPECT_EQ(StackTraceFlameGraph().SourceString(),
            "&vispb.StackTraceFlameGraph{StacktraceColumn: \"\",\nCountColumn: \"\",\nPercentageColumn: \"\",\n"
            "NamespaceColumn: \"\",\nPodColumn: \"\",\nContainerColumn: \"\",\nPidColumn: \"\",\nNodeColumn: \"\",\n"
            "PercentageLabel: \"\",\n}");

  RequestGraph skipped;
  // Field 15 of RequestGraph and field 10 of the flame graph are skipped and not kept, so each
  // message still equals an empty one.
  ASSERT_EQ(skipped.Unmarshal(Bytes("7a 01 61")), nullptr);
  EXPECT_TRUE(skipped.Equal(RequestGraph()));
  StackTraceFlameGraph fskip;
  ASSERT_EQ(fskip.Unmarshal(Bytes("52 01 61")), nullptr);
  EXPECT_TRUE(fskip.Equal(StackTraceFlameGraph()));
  StackTraceFlameGraph label;
  label.PodColumn = "pod";
  // For two labels the last one wins, and the PodColumn set before decoding stays.
  ASSERT_EQ(label.Unmarshal(Bytes("4a 01 61 4a 01 25")), nullptr);
  EXPECT_EQ(label.PercentageLabel, "%");
  EXPECT_EQ(label.PodColumn, "pod");

  RequestGraph r1, r2;
  r2.ResponderIPColumn = "x";
  EXPECT_FALSE(r1.Equal(&r2));
  EXPECT_FALSE(RequestGraph().Equal(StackTraceFlameGraph()));
  EXPECT_EQ(GetRequestorIPColumn(nullptr), "");
  EXPECT_EQ(GetStacktraceColumn(nullptr), "");

  // Names indexed by field number, with slot 0 unused, as in by_number.
  const char* rg_names[] = {nullptr,
                            "RequestorPodColumn",
                            "ResponderPodColumn",
                            "RequestorServiceColumn",
                            "ResponderServiceColumn",
                            "P50Column",
                            "P90Column",
                            "P99Column",
                            "ErrorRateColumn",
                            "RequestsPerSecondColumn",
                            "InboundBytesPerSecondColumn",
                            "OutboundBytesPerSecondColumn",
                            "TotalRequestCountColumn",
                            "RequestorIPColumn",
                            "ResponderIPColumn"};
  for (int n = 1; n <= 14; n++) {
    // Key gives the tag bytes for field n with wire type 0 (the expected text names wire type 0).
    // The value byte 1 completes the varint, so the wire type is the only fault.
    auto in = Key(n, 0);
    in.push_back(1);
    EXPECT_EQ(ovrt::Text(Into<RequestGraph>()(in)), std::string("proto: wrong wireType = 0 for field ") + rg_names[n]);
  }
  const char* fg_names[] = {nullptr,         "StacktraceColumn", "CountColumn", "PercentageColumn", "NamespaceColumn",
                            "PodColumn",     "ContainerColumn",  "PidColumn",   "NodeColumn",       "PercentageLabel"};
  for (int n = 1; n <= 9; n++) {
    // Wire type 5 with four payload bytes forms a complete fixed32, so again only the wire type is
    // wrong.
    auto in = Key(n, 5);
    for (int i = 0; i < 4; i++) in.push_back(0);
    EXPECT_EQ(ovrt::Text(Into<StackTraceFlameGraph>()(in)), std::string("proto: wrong wireType = 5 for field ") + fg_names[n]);
  }
  EXPECT_EQ(ovrt::Text(Into<RequestGraph>()(Bytes("0c"))), "proto: RequestGraph: wiretype end group for non-group");
  EXPECT_EQ(ovrt::Text(Into<RequestGraph>()(Bytes("00"))), "proto: RequestGraph: illegal tag 0 (wire type 0)");
  EXPECT_EQ(ovrt::Text(Into<StackTraceFlameGraph>()(Bytes("0c"))),
            "proto: StackTraceFlameGraph: wiretype end group for non-group");
  EXPECT_EQ(ovrt::Text(Into<StackTraceFlameGraph>()(Bytes("02"))),
            "proto: StackTraceFlameGraph: illegal tag 0 (wire type 2)");
  // The length varint is 8 shifted by 28, which is 2^31. It is reported as a negative length
  // rather than a short read.
  EXPECT_TRUE(ovrt::Is(Into<RequestGraph>()(Bytes("6a 80 80 80 80 08")), ErrNegativeLength));
  // A length of 2 with a single byte after it fails as an unexpected end.
  EXPECT_TRUE(ovrt::Is(Into<RequestGraph>()(Bytes("6a 02 61")), ovrt::ErrUnexpectedEnd));
}

}  // namespace
