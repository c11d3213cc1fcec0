// The cloud package's particulars: well-known types, identifiers of another package, maps to
// records, two-byte keys, the K8sEvent naming, packed enums, its registration and error values;
// and the visualisation package's oneof placement.
#include <gtest/gtest.h>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/register.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/tests/test_util.h"
#include "ovapi/proto/vispb/vis.ov.h"

namespace {

using ovtest::Bytes;
using ovtest::Encode;
using namespace cloudpb;

// Returns a fresh Timestamp holding s seconds and n nanoseconds; n defaults to 0, and no range
// check is done, so callers can build out-of-range values such as Nanos -1.
std::shared_ptr<types::Timestamp> Ts(int64_t s, int32_t n = 0) {
  auto t = std::make_shared<types::Timestamp>();
  t->Seconds = s;
  t->Nanos = n;
  return t;
}

// Returns a fresh identifier from the uuidpb package with the two 64-bit halves set as given.
std::shared_ptr<uuidpb::UUID> Id(uint64_t hi, uint64_t lo) {
  auto u = std::make_shared<uuidpb::UUID>();
  u->HighBits = hi;
  u->LowBits = lo;
  return u;
}

TEST(Cloud, ClusterDirectoryExamples) {
  GetClusterInfoRequest req;
  // An empty request encodes to nothing; String shows the unset ID as nil, while SourceString
  // leaves unset fields out entirely.
  EXPECT_EQ(req.Size(), 0);
  EXPECT_EQ(req.String(), "&GetClusterInfoRequest{ID:nil,}");
  EXPECT_EQ(req.SourceString(), "&cloudpb.GetClusterInfoRequest{}");

  auto named = std::make_shared<PodStatus>();
  named->Name = "b";
  struct Case {
    const char* name;
    std::map<std::string, std::shared_ptr<PodStatus>> map;
    std::string hex;
  } cases[] = {
      {"value", {{"a", named}}, "52 08 0a 01 61 12 03 0a 01 62"},
      {"null value", {{"a", nullptr}}, "52 03 0a 01 61"},
      {"empty key, empty value", {{"", std::make_shared<PodStatus>()}}, "52 04 0a 00 12 00"},
  };
  // Each case must encode to its hex, decode back to an equal record and re-encode to the same
  // bytes; the map's entry is written as a nested record with key as field 1 and value as field 2,
  // so a null value leaves out field 2 and an empty key or value still writes a zero length.
  for (const auto& c : cases) {
    ClusterInfo ci;
    ci.ControlPlanePodStatuses = c.map;
    EXPECT_EQ(Encode(ci), c.hex) << c.name;
    ClusterInfo back;
    ASSERT_EQ(back.Unmarshal(Bytes(c.hex)), nullptr);
    EXPECT_TRUE(back.Equal(&ci)) << c.name;
    EXPECT_EQ(Encode(back), c.hex);
    ClusterInfo unhealthy;
    unhealthy.UnhealthyDataPlanePodStatuses = c.map;
    // The same map under UnhealthyDataPlanePodStatuses starts with key 0x72, that is field 14 with
    // wire type 2, where ControlPlanePodStatuses uses 0x52, field 10.
    EXPECT_EQ(Encode(unhealthy).substr(0, 2), "72");
  }
  ClusterInfo nokey;
  // An entry that carries only a value decodes to the empty key, and the value comes back as a
  // non-null empty PodStatus.
  ASSERT_EQ(nokey.Unmarshal(Bytes("52 02 12 00")), nullptr);
  ASSERT_TRUE(nokey.ControlPlanePodStatuses->at(""));

  ClusterInfo ordered;
  ordered.TamrikVersion = "v";
  ordered.PrettyClusterName = "p";
  // Fields are written in field-number order: TamrikVersion is field 8 (0x42) and
  // PrettyClusterName is field 9 (0x4a).
  EXPECT_EQ(Encode(ordered), "42 01 76 4a 01 70");
  ClusterInfo prev;
  prev.PreviousStatusTime = Ts(1);
  // PreviousStatusTime is field 16, whose key 16<<3|2 = 130 needs the two-byte varint 82 01; with
  // length 02 and body 08 01, the size is 2 + 1 + 2 = 5.
  EXPECT_EQ(Encode(prev), "82 01 02 08 01");
  EXPECT_EQ(prev.Size(), 5);

  // Maps: keys must match (a map holding a with null equals no map holding b).
  ClusterInfo ma, mb, mc, md;
  ma.ControlPlanePodStatuses = std::map<std::string, std::shared_ptr<PodStatus>>{{"a", nullptr}};
  mb.ControlPlanePodStatuses = std::map<std::string, std::shared_ptr<PodStatus>>{{"b", nullptr}};
  EXPECT_FALSE(ma.Equal(&mb));
  // An engaged but empty map equals an absent one and prints the same through String; only
  // SourceString tells them apart, as the next two checks show.
  mc.ControlPlanePodStatuses.emplace();
  EXPECT_TRUE(mc.Equal(&md));
  EXPECT_EQ(mc.String(), md.String());
  EXPECT_NE(mc.SourceString().find("ControlPlanePodStatuses: map[string]*PodStatus{},\n"), std::string::npos);
  EXPECT_EQ(md.SourceString().find("ControlPlanePodStatuses"), std::string::npos);

  ContainerStatus cs;
  // The second field (field 5, length-delimited "x") is accepted on decoding but not written back,
  // so this record does not keep it.
  ASSERT_EQ(cs.Unmarshal(Bytes("0a 01 63 2a 01 78")), nullptr);
  EXPECT_EQ(Encode(cs), "0a 01 63");

  K8SEvent ev;
  // Byte 0x0c is field 1 with wire type 4; the error names the record by its schema spelling
  // K8sEvent, not the type's K8SEvent.
  EXPECT_EQ(ovrt::Text(ev.Unmarshal(Bytes("0c"))), "proto: K8sEvent: wiretype end group for non-group");
  K8SEvent e;
  e.Message = "m";
  e.FirstTime = Ts(1);
  EXPECT_EQ(Encode(e), "0a 01 6d 12 02 08 01");
  // The unset LastTime is shown in String as a nil timestamp, while SourceString below omits it.
  EXPECT_EQ(e.String(),
            "&K8SEvent{Message:m,FirstTime:1970-01-01T00:00:01Z,LastTime:(timestamp: nil types.Timestamp),}");
  EXPECT_EQ(e.SourceString(),
            "&cloudpb.K8SEvent{Message: \"m\",\nFirstTime: &types.Timestamp{Seconds: 1,\nNanos: 0,\n},\n}");
  PodStatus ps;
  ps.Events = std::vector<std::shared_ptr<K8SEvent>>{std::make_shared<K8SEvent>()};
  // Repeated records are printed in String with slice syntax, each element in its own braces.
  EXPECT_NE(ps.String().find("Events:[]*K8SEvent{&K8SEvent{"), std::string::npos);
}

TEST(Cloud, WellKnownTypes) {
  TamrikConfigUpdate f, t, n;
  f.PassthroughEnabled = std::make_shared<types::BoolValue>();
  t.PassthroughEnabled = std::make_shared<types::BoolValue>();
  t.PassthroughEnabled->Value = true;
  // A present BoolValue holding false still writes its key and a zero length, and an absent one
  // writes nothing, so none of the three records equals another.
  EXPECT_EQ(Encode(f), "0a 00");
  EXPECT_EQ(Encode(t), "0a 02 08 01");
  EXPECT_EQ(Encode(n), "");
  EXPECT_FALSE(f.Equal(&t));
  EXPECT_FALSE(f.Equal(&n));
  EXPECT_FALSE(n.Equal(&t));
  EXPECT_EQ(t.String(), "&TamrikConfigUpdate{PassthroughEnabled:&types.BoolValue{Value:true,XXX_unrecognized:[],},}");
  EXPECT_EQ(t.SourceString(),
            "&cloudpb.TamrikConfigUpdate{PassthroughEnabled: &types.BoolValue{Value: true,\n},\n}");
  EXPECT_EQ(n.String(), "&TamrikConfigUpdate{PassthroughEnabled:nil,}");
  EXPECT_EQ(n.SourceString(), "&cloudpb.TamrikConfigUpdate{}");
  TamrikConfigUpdate wrong;
  // Field 1 expects a length-delimited record, so a varint there fails, and the error names the
  // field.
  EXPECT_EQ(ovrt::Text(wrong.Unmarshal(Bytes("08 01"))), "proto: wrong wireType = 0 for field PassthroughEnabled");

  UpdateClusterTamrikConfigRequest merged;
  // Two copies of field 2 merge: the second, empty BoolValue does not reset the true taken from
  // the first, and only the later decode of an explicit 08 00 gives false.
  ASSERT_EQ(merged.Unmarshal(Bytes("12 04 0a 02 08 01 12 02 0a 00")), nullptr);
  EXPECT_TRUE(merged.ConfigUpdate->PassthroughEnabled->Value);
  ASSERT_EQ(merged.Unmarshal(Bytes("12 04 0a 02 08 00")), nullptr);
  EXPECT_FALSE(merged.ConfigUpdate->PassthroughEnabled->Value);

  // Undeclared fields inside a well-known record survive, count and show.
  TamrikConfigUpdate kept;
  // Inside the BoolValue, 28 07 is an undeclared field 5 with varint 7; it is kept in
  // XXX_unrecognized, written back, counted by Equal, and shown in decimal by String but in hex by
  // SourceString.
  ASSERT_EQ(kept.Unmarshal(Bytes("0a 04 08 01 28 07")), nullptr);
  EXPECT_EQ(Encode(kept), "0a 04 08 01 28 07");
  EXPECT_FALSE(kept.Equal(&t));
  EXPECT_NE(kept.String().find("XXX_unrecognized:[40 7]"), std::string::npos);
  EXPECT_NE(kept.SourceString().find("XXX_unrecognized:[]byte{0x28, 0x7},\n"), std::string::npos);
  kept.XXX_DiscardUnknown();
  EXPECT_TRUE(kept.Equal(&t));

  Artifact neg;
  neg.Timestamp = Ts(0, -1);
  // Seconds 0 is omitted, and Nanos -1 takes key 0x10 plus a 10-byte varint, an 11-byte body; with
  // the outer key and length byte the size is 13, and the hex text of 13 bytes is 13 * 3 - 1 = 38
  // characters.
  EXPECT_EQ(neg.Size(), 1 + 1 + 11);
  EXPECT_EQ(Encode(neg).size(), 13u * 3 - 1);
  Artifact half;
  half.Timestamp = Ts(1, 500000000);
  // Nonzero nanoseconds are shown as a decimal fraction of the second, here .5.
  EXPECT_NE(half.String().find("Timestamp:1970-01-01T00:00:01.5Z,"), std::string::npos);
  Artifact epoch;
  epoch.Timestamp = Ts(0);
  EXPECT_NE(epoch.String().find("Timestamp:1970-01-01T00:00:00Z,"), std::string::npos);
  Artifact bad;
  bad.Timestamp = Ts(0, -1);
  // A timestamp whose nanos fall outside [0, 1e9) is shown with the range error in place of a
  // time.
  EXPECT_NE(bad.String().find("Timestamp:(timestamp: &types.types.Timestamp{Seconds: 0,\nNanos: -1,\n}: nanos not in range [0, 1e9)),"),
            std::string::npos)
      << bad.String();
  GetDownloadLinkResponse link;
  link.Url = "u";
  link.SHA256 = "s";
  link.ValidUntil = Ts(1);
  EXPECT_EQ(Encode(link), "0a 01 75 12 01 73 1a 02 08 01");
  // GetSHA256 reads the field back from a pointer to the response.
  EXPECT_EQ(GetSHA256(&link), "s");
}

TEST(Cloud, IdentifiersAndEmptyMessages) {
  CreateClusterResponse r;
  r.ClusterID = Id(1, 2);
  // The identifier is a nested record of the uuidpb package whose halves are fields 2 (0x10) and 3
  // (0x18); String prints them in decimal, SourceString in hex.
  EXPECT_EQ(Encode(r), "0a 04 10 01 18 02");
  EXPECT_EQ(r.String(), "&CreateClusterResponse{ClusterID:&uuidpb.UUID{HighBits:1,LowBits:2,},}");
  EXPECT_EQ(r.SourceString(), "&cloudpb.CreateClusterResponse{ClusterID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\n}");
  CreateClusterResponse merged;
  // Two partial copies of field 1 merge into a single identifier holding both halves.
  ASSERT_EQ(merged.Unmarshal(Bytes("0a 02 10 01 0a 02 18 02")), nullptr);
  EXPECT_EQ(Encode(merged), "0a 04 10 01 18 02");
  CreateClusterResponse zero;
  // An empty body still allocates the identifier, so ClusterID is non-null.
  ASSERT_EQ(zero.Unmarshal(Bytes("0a 00")), nullptr);
  ASSERT_TRUE(zero.ClusterID);
  CreateClusterResponse bad;
  EXPECT_EQ(ovrt::Text(bad.Unmarshal(Bytes("08 01"))), "proto: wrong wireType = 0 for field ClusterID");
  EXPECT_EQ(ovrt::Text(bad.Unmarshal(Bytes("0a 01 00"))), "proto: UUID: illegal tag 0 (wire type 0)");
  // A malformed identifier gives the identifier package's values.
  CreateClusterResponse over;
  // The body holds field 2 with ten 0xff bytes, a varint longer than 64 bits; the error is the
  // uuidpb value, and Is tells it apart from cloudpb's value with the same text.
  ovrt::Error err = over.Unmarshal(Bytes("0a 0b 10 ff ff ff ff ff ff ff ff ff ff"));
  EXPECT_TRUE(ovrt::Is(err, uuidpb::ErrIntegerOverflow));
  EXPECT_FALSE(ovrt::Is(err, cloudpb::ErrIntegerOverflow));

  CreateClusterRequest a, b;
  UpdateClusterTamrikConfigResponse c;
  EXPECT_TRUE(a.Equal(&b));
  // Two empty records of different types are not equal, even though both encode to nothing.
  EXPECT_FALSE(a.Equal(&c));
  EXPECT_EQ(a.String(), "&CreateClusterRequest{}");
  EXPECT_EQ(a.SourceString(), "&cloudpb.CreateClusterRequest{}");
  struct Case {
    std::string hex;
    std::string text;
    // When value is set, the result is matched by identity; otherwise an empty text means no error
    // is expected.
    ovrt::Error value{};
  } cases[] = {
      {"08 96 01 12 01 61", ""},
      {"00", "proto: CreateClusterRequest: illegal tag 0 (wire type 0)"},
      {"0c", "proto: CreateClusterRequest: wiretype end group for non-group"},
      {"0f", "proto: illegal wireType 7"},
      {"0a 05 61", "", ovrt::ErrUnexpectedEnd},
      {"0b 0c", ""},
      {"0a 80 80 80 80 08", "", cloudpb::ErrNegativeLength},
  };
  // In order, the cases cover undeclared varint and string fields being skipped, tag 0, a stray
  // end group, wire type 7, a length of 5 with 1 byte left, an empty group being skipped, and a
  // length varint of 8<<28 = 2^31 that reads as negative.
  for (const auto& cs : cases) {
    CreateClusterRequest m;
    ovrt::Error e = m.Unmarshal(Bytes(cs.hex));
    if (cs.value) {
      EXPECT_TRUE(ovrt::Is(e, cs.value)) << cs.hex << ": " << ovrt::Text(e);
      // The negative-length error is cloudpb's own value, not the tamrikpb one with the same text.
      EXPECT_FALSE(ovrt::Is(e, tamrikpb::ErrNegativeLength));
    } else if (cs.text.empty()) {
      EXPECT_EQ(e, nullptr) << cs.hex;
    } else {
      EXPECT_EQ(ovrt::Text(e), cs.text) << cs.hex;
    }
  }
  // A group of field 1 holding one varint is skipped whole: start key, inner key, value and end
  // key make 4 bytes.
  auto [n, serr] = skipCloudapi(Bytes("0b 08 01 0c"));
  EXPECT_EQ(serr, nullptr);
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(ovrt::Is(skipCloudapi(Bytes("0c")).second, cloudpb::ErrUnexpectedEndOfGroup));
  // A lone end-group key and empty input fail with different error values.
  EXPECT_TRUE(ovrt::Is(skipCloudapi({}).second, ovrt::ErrUnexpectedEnd));
}

TEST(Cloud, ArtifactsAndPackedEnums) {
  GetArtifactListRequest req;
  req.ArtifactName = "tk";
  req.ArtifactType = ArtifactType::AT_CONTAINER_SET_YAMLS;
  req.Limit = 10;
  // AT_CONTAINER_SET_YAMLS is written as the varint 0x32 (50), and Limit 10 as 0x0a.
  EXPECT_EQ(Encode(req), "0a 02 74 6b 10 32 18 0a");
  Artifact a;
  a.VersionStr = "1.0";
  a.AvailableArtifacts =
      std::vector<ArtifactType>{ArtifactType::AT_LINUX_AMD64, ArtifactType::AT_CONTAINER_SET_YAMLS, static_cast<ArtifactType>(-1)};
  // The enum list is packed under field 4: the bytes 01 and 32 plus 10 bytes for -1 make the
  // length 12 (0x0c).
  EXPECT_EQ(Encode(a), "1a 03 31 2e 30 22 0c 01 32 ff ff ff ff ff ff ff ff ff 01");
  Artifact unpacked;
  // The unpacked form, one 0x20 key for each value, decodes to the same list.
  ASSERT_EQ(unpacked.Unmarshal(Bytes("1a 03 31 2e 30 20 01 20 32 20 ff ff ff ff ff ff ff ff ff 01")), nullptr);
  EXPECT_TRUE(unpacked.Equal(&a));
  Artifact empty_run;
  // An empty packed run leaves the list unset rather than engaged and empty.
  ASSERT_EQ(empty_run.Unmarshal(Bytes("22 00")), nullptr);
  EXPECT_FALSE(empty_run.AvailableArtifacts.has_value());
  Artifact names;
  names.AvailableArtifacts = std::vector<ArtifactType>{ArtifactType::AT_DARWIN_AMD64, static_cast<ArtifactType>(7)};
  // String prints known values by name and unknown ones as numbers, while SourceString prints all
  // of them as numbers.
  EXPECT_NE(names.String().find("AvailableArtifacts:[AT_DARWIN_AMD64 7],"), std::string::npos);
  EXPECT_NE(names.SourceString().find("AvailableArtifacts: []cloudpb.ArtifactType{2, 7},\n"), std::string::npos);
  EXPECT_NE(Artifact().SourceString().find("[]cloudpb.ArtifactType(nil)"), std::string::npos);
  ArtifactSet set;
  set.Name = "a";
  auto v = std::make_shared<Artifact>();
  v->VersionStr = "v";
  set.Artifact = std::vector<std::shared_ptr<Artifact>>{std::make_shared<Artifact>(), v};
  // An empty Artifact in the repeated field is still written, as 12 00.
  EXPECT_EQ(Encode(set), "0a 01 61 12 00 12 03 1a 01 76");

  // A known number maps to its name; an unknown one, including a negative one, is printed as its
  // decimal value.
  EXPECT_EQ(String(static_cast<ArtifactType>(50)), "AT_CONTAINER_SET_YAMLS");
  EXPECT_EQ(String(static_cast<ArtifactType>(3)), "3");
  EXPECT_EQ(String(static_cast<ClusterStatus>(-1)), "-1");
  EXPECT_EQ(String(cloudpb::PodPhase::TERMINATED), "TERMINATED");
}

TEST(Cloud, Registration) {
  ovproto::RegisterAll();
  size_t messages = 0, maps = 0, enums = 0;
  // Each loop counts the registered names that start with the package prefix "ov.cloudapi.".
  for (const auto* t : ovrt::AllMessageTypes()) messages += t->name.rfind("ov.cloudapi.", 0) == 0;
  for (const auto* t : ovrt::AllMapTypes()) maps += t->name.rfind("ov.cloudapi.", 0) == 0;
  for (const auto& n : ovrt::AllEnumNames()) enums += n.rfind("ov.cloudapi.", 0) == 0;
  EXPECT_EQ(messages, 110u);
  EXPECT_EQ(maps, 6u);
  EXPECT_EQ(enums, 8u);
  // The event is registered under its schema name K8sEvent and bound to the K8SEvent type; the
  // type's own spelling finds nothing.
  const ovrt::MessageType* k8s = ovrt::FindMessageType("ov.cloudapi.K8sEvent");
  ASSERT_NE(k8s, nullptr);
  EXPECT_EQ(*k8s->type, typeid(K8SEvent));
  EXPECT_EQ(ovrt::FindMessageType("ov.cloudapi.K8SEvent"), nullptr);
  EXPECT_NE(ovrt::FindFile("src/api/proto/cloudpb/cloudapi.proto"), nullptr);
  // Descriptor paths give the index of the record, or enum, within the schema file.
  EXPECT_EQ(Artifact::Descriptor().path, std::vector<int>{16});
  EXPECT_EQ(ClusterInfo::Descriptor().path, std::vector<int>{30});
  EXPECT_EQ(DeleteRetentionScriptResponse::Descriptor().path, std::vector<int>{109});
  EXPECT_EQ(EnumDescriptor(ContainerState::CONTAINER_STATE_RUNNING).path, std::vector<int>{3});
  // The registration order: each map type right after its message.
  auto all = ovrt::AllMessageTypes();
  // Searches the registration order linearly and returns the position of the named type, or -1
  // when it is absent.
  auto at = [&](const char* name) {
    for (size_t i = 0; i < all.size(); i++)
      if (all[i]->name == name) return static_cast<int>(i);
    return -1;
  };
  EXPECT_EQ(at("ov.cloudapi.GetClusterInfoResponse"), at("ov.cloudapi.ClusterInfo") + 1);
}

TEST(Vis, OneofAtItsHighestMemberAndWrapperNames) {
  ovproto::RegisterAll();
  vispb::Widget w;
  w.Name = "n";
  // FuncOrRef is a oneof; each member is a wrapper type that holds the chosen value.
  w.FuncOrRef = std::make_shared<vispb::Widget_GlobalFuncOutputName>("g");
  w.DisplaySpec = std::make_shared<types::Any>();
  // Field 1, then 4, then the oneof's member 5.
  EXPECT_EQ(Encode(w), "0a 01 6e 22 00 2a 01 67");
  w.FuncOrRef = std::make_shared<vispb::Widget_Func_>(std::make_shared<vispb::Widget_Func>());
  // The Func member is field 3 (0x1a), yet it is still written after field 4, at the oneof's place
  // set by its highest member.
  EXPECT_EQ(Encode(w), "0a 01 6e 22 00 1a 00");
  EXPECT_NE(w.String().find("DisplaySpec:&types.Any{"), std::string::npos);
  EXPECT_NE(w.String().find("FuncOrRef:&Widget_Func_{Func:&Widget_Func{"), std::string::npos);
  vispb::Widget back;
  // Decoding puts the oneof back as the Func wrapper, so the result equals the record it was
  // encoded from.
  ASSERT_EQ(back.Unmarshal(Bytes("0a 01 6e 22 00 1a 00")), nullptr);
  EXPECT_TRUE(back.Equal(&w));
  EXPECT_EQ(vispb::String(vispb::OVType::OV_POD), "OV_POD");
  // A nested enum's path runs through its enclosing records, down to its own index.
  EXPECT_EQ(vispb::EnumDescriptor(vispb::TimeseriesChart_Timeseries_Mode::MODE_LINE).path, (std::vector<int>{5, 0, 0}));
  EXPECT_NE(ovrt::FindEnumNames("ov.vispb.TimeseriesChart_Timeseries_Mode"), nullptr);
}

}  // namespace
