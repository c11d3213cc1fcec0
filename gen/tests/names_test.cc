// The generator's naming rules, on a small schema built in the test.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "gen/names.h"

namespace {

namespace pb = google::protobuf;

// Each case pairs an input name with the identifier CamelCase is expected to give: digits followed
// by letters ("time64ns" gives "Time64Ns", "K8sEvent" gives "K8SEvent"), single-letter segments
// joined up ("requestor_i_p_column"), an underscore between capitals kept, an already camel-cased
// name and a leading underscore.
TEST(Names, CamelCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"query_str", "QueryStr"},     {"time64ns_data", "Time64NsData"},  {"uint128_value", "Uint128Value"},
      {"lastHeartbeatNs", "LastHeartbeatNs"}, {"Pod_Policy", "Pod_Policy"}, {"K8sEvent", "K8SEvent"},
      {"requestor_i_p_column", "RequestorIPColumn"}, {"frequency_s", "FrequencyS"}, {"_x", "XX"},
      {"p50_column", "P50Column"},   {"ipAddress", "IpAddress"},
  };
  // Streaming c.in names the failing input, since every case runs in the one test.
  for (const auto& c : cases) EXPECT_EQ(ovgen::CamelCase(c.in), c.want) << c.in;
}

// Builds a real proto3 file from text format so the naming functions see resolved descriptors: a
// nested message used as a oneof member, a map field whose synthetic TagsEntry is a nested type,
// and an enum nested two levels deep.
TEST(Names, RecordsWrappersPathsAndPackages) {
  pb::FileDescriptorProto proto;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(R"pb(
    name: "src/api/proto/demopb/demo_types.proto"
    package: "ov.demo"
    syntax: "proto3"
    options { go_package: "demopb" }
    message_type {
      name: "Widget"
      field { name: "name" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "func" number: 3 type: TYPE_MESSAGE label: LABEL_OPTIONAL type_name: ".ov.demo.Widget.Func" oneof_index: 0 }
      field { name: "tags" number: 4 type: TYPE_MESSAGE label: LABEL_REPEATED type_name: ".ov.demo.Widget.TagsEntry" }
      nested_type { name: "Func" }
      nested_type {
        name: "TagsEntry"
        options { map_entry: true }
        field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
        field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      }
      nested_type { name: "Later" enum_type { name: "Mode" value { name: "MODE_UNKNOWN" number: 0 } } }
      oneof_decl { name: "func_or_ref" }
    }
  )pb", &proto));
  // A private pool keeps the test independent of the generated pool; BuildFile gives null when the
  // proto does not resolve, such as a type_name naming no type, and the ASSERT stops the test
  // there.
  pb::DescriptorPool pool;
  const pb::FileDescriptor* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);
  const pb::Descriptor* widget = file->message_type(0);
  const pb::FieldDescriptor* func = widget->FindFieldByName("func");
  EXPECT_EQ(ovgen::WrapperName(func), "Widget_Func_");  // Widget_Func is a nested type
  EXPECT_EQ(ovgen::OneofInterface(func->containing_oneof()), "isWidget_FuncOrRef");
  const pb::Descriptor* later = widget->FindNestedTypeByName("Later");
  // Widget is message 0 and its nested types are Func at 0, TagsEntry at 1 and Later at 2.
  EXPECT_EQ(ovgen::IndexPath(later), (std::vector<int>{0, 2}));  // the map entry counts
  EXPECT_EQ(ovgen::RecordName(later->enum_type(0)), "Widget_Later_Mode");
  EXPECT_EQ(ovgen::EnumRegisteredName(later->enum_type(0)), "ov.demo.Widget_Later_Mode");
  // The enum's path extends Later's with its own index 0 within Later.
  EXPECT_EQ(ovgen::IndexPath(later->enum_type(0)), (std::vector<int>{0, 2, 0}));
  // The package comes from go_package, the suffix from the file's base name demo_types.
  EXPECT_EQ(ovgen::TypePackage(file), "demopb");
  EXPECT_EQ(ovgen::FileSuffix(file), "DemoTypes");
  // The expected path replaces the leading src/api with ovapi and the .proto extension with .ov.h.
  EXPECT_EQ(ovgen::HeaderPath(file), "ovapi/proto/demopb/demo_types.ov.h");
  EXPECT_EQ(ovgen::QualifiedType(widget), "::demopb::Widget");
}

}  // namespace
