// The cluster-management, artifact and image-credential messages of the cloud package: both text
// forms, and the decoder's texts for a declared field met with the wrong wire type, for an
// end-group key and for an illegal tag, message by message.
#include <gtest/gtest.h>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tests/schema_cases.h"

namespace {

using namespace cloudpb;
using schema_cases::U;
using schema_cases::rows::FailsWith;
using schema_cases::rows::Make;
using schema_cases::rows::Row;
using schema_cases::rows::RunRows;
using schema_cases::rows::Text;

// Registers schema_cases::RegisterAllEnv with gtest during static initialisation, so its set-up
// runs before any test in the binary; gtest owns the environment object, and the pointer is kept
// only so that the call runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new schema_cases::RegisterAllEnv);

// Builds a present Timestamp with the given fields and no kept bytes; Ts(1, 500000000) below
// prints as 1970-01-01T00:00:01.5Z in the compact form and as Seconds: 1, Nanos: 500000000 in the
// source-like form.
std::shared_ptr<types::Timestamp> Ts(int64_t s, int32_t n) {
  auto t = std::make_shared<types::Timestamp>();
  t->Seconds = s;
  t->Nanos = n;
  return t;
}
// Wraps a value in a present BoolValue so that an explicit false stays distinct from an unset
// wrapper: the compact text shows &types.BoolValue{Value:false,...} where an unset one shows nil.
std::shared_ptr<types::BoolValue> Bool(bool v) {
  auto b = std::make_shared<types::BoolValue>();
  b->Value = v;
  return b;
}

// Compact text of an Artifact with nothing set. A null Timestamp prints as a parenthesised nil
// note, and an absent AvailableArtifacts prints as [] just like a present empty one, so the "empty
// artifact", "present empty list" and first-release rows all share this string.
const char kEmptyArtifact[] =
    "&Artifact{Timestamp:(timestamp: nil types.Timestamp),CommitHash:,VersionStr:,AvailableArtifacts:[],Changelog:,}";
// Source-like text of the same Artifact. The null Timestamp is left out, empty strings still show
// as "", and the absent list shows as a nil slice, whereas a present empty list would show {}.
const char kEmptyArtifactSrc[] =
    "&cloudpb.Artifact{CommitHash: \"\",\nVersionStr: \"\",\nAvailableArtifacts: []cloudpb.ArtifactType(nil),\n"
    "Changelog: \"\",\n}";

// Each Text row pairs a record, or a null shared_ptr, with its expected compact text and
// source-like text, and a null record is "nil" in both. The compact form lists every field and
// shows null message fields as nil. The source-like form drops null message fields but keeps
// scalars even when they are zero or empty, as the "connection request without ID" and "empty
// install response" rows show.
TEST(CloudDirectoryForms, ClusterManagementTexts) {
  RunRows({
      Text("null install request", std::shared_ptr<UpdateOrInstallClusterRequest>(), "nil", "nil"),
      Text("empty install request", Make<UpdateOrInstallClusterRequest>([](auto&) {}),
           "&UpdateOrInstallClusterRequest{ClusterID:nil,Version:,RedeployEtcd:false,}",
           "&cloudpb.UpdateOrInstallClusterRequest{Version: \"\",\nRedeployEtcd: false,\n}"),
      Text("full install request, quote in the version", Make<UpdateOrInstallClusterRequest>([](auto& m) {
             m.ClusterID = U(1, 2);
             // The embedded quote is printed raw in the compact text but escaped with a backslash
             // inside the quoted source-like text. The source-like form also prints the ID's bits
             // in hex (0x1, 0x2) where the compact form uses decimal.
             m.Version = "v\"1";
             m.RedeployEtcd = true;
           }),
           "&UpdateOrInstallClusterRequest{ClusterID:&uuidpb.UUID{HighBits:1,LowBits:2,},Version:v\"1,RedeployEtcd:true,}",
           "&cloudpb.UpdateOrInstallClusterRequest{ClusterID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\n"
           "Version: \"v\\\"1\",\nRedeployEtcd: true,\n}"),
      Text("null install response", std::shared_ptr<UpdateOrInstallClusterResponse>(), "nil", "nil"),
      Text("empty install response", Make<UpdateOrInstallClusterResponse>([](auto&) {}),
           "&UpdateOrInstallClusterResponse{UpdateStarted:false,}",
           "&cloudpb.UpdateOrInstallClusterResponse{UpdateStarted: false,\n}"),
      Text("install started", Make<UpdateOrInstallClusterResponse>([](auto& m) { m.UpdateStarted = true; }),
           "&UpdateOrInstallClusterResponse{UpdateStarted:true,}",
           "&cloudpb.UpdateOrInstallClusterResponse{UpdateStarted: true,\n}"),
      Text("null config", std::shared_ptr<TamrikConfig>(), "nil", "nil"),
      Text("empty config", Make<TamrikConfig>([](auto&) {}),
           "&TamrikConfig{PassthroughEnabled:false,AutoUpdateEnabled:false,}",
           "&cloudpb.TamrikConfig{PassthroughEnabled: false,\nAutoUpdateEnabled: false,\n}"),
      Text("passthrough only", Make<TamrikConfig>([](auto& m) { m.PassthroughEnabled = true; }),
           "&TamrikConfig{PassthroughEnabled:true,AutoUpdateEnabled:false,}",
           "&cloudpb.TamrikConfig{PassthroughEnabled: true,\nAutoUpdateEnabled: false,\n}"),
      Text("auto update only", Make<TamrikConfig>([](auto& m) { m.AutoUpdateEnabled = true; }),
           "&TamrikConfig{PassthroughEnabled:false,AutoUpdateEnabled:true,}",
           "&cloudpb.TamrikConfig{PassthroughEnabled: false,\nAutoUpdateEnabled: true,\n}"),
      Text("null connection request", std::shared_ptr<GetClusterConnectionInfoRequest>(), "nil", "nil"),
      Text("connection request without ID", Make<GetClusterConnectionInfoRequest>([](auto&) {}),
           "&GetClusterConnectionInfoRequest{ID:nil,}", "&cloudpb.GetClusterConnectionInfoRequest{}"),
      Text("connection request with the all-zero ID",
           Make<GetClusterConnectionInfoRequest>([](auto& m) { m.ID = U(0, 0); }),
           "&GetClusterConnectionInfoRequest{ID:&uuidpb.UUID{HighBits:0,LowBits:0,},}",
           "&cloudpb.GetClusterConnectionInfoRequest{ID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x0,\n},\n}"),
      Text("null connection response", std::shared_ptr<GetClusterConnectionInfoResponse>(), "nil", "nil"),
      Text("empty connection response", Make<GetClusterConnectionInfoResponse>([](auto&) {}),
           "&GetClusterConnectionInfoResponse{IPAddress:,Token:,}",
           "&cloudpb.GetClusterConnectionInfoResponse{IPAddress: \"\",\nToken: \"\",\n}"),
      Text("address only", Make<GetClusterConnectionInfoResponse>([](auto& m) { m.IPAddress = "a"; }),
           "&GetClusterConnectionInfoResponse{IPAddress:a,Token:,}",
           "&cloudpb.GetClusterConnectionInfoResponse{IPAddress: \"a\",\nToken: \"\",\n}"),
      Text("line feed and backslash in the token", Make<GetClusterConnectionInfoResponse>([](auto& m) {
             m.IPAddress = "10.0.0.1";
             m.Token = "t\n\\";
           }),
           "&GetClusterConnectionInfoResponse{IPAddress:10.0.0.1,Token:t\n\\,}",
           "&cloudpb.GetClusterConnectionInfoResponse{IPAddress: \"10.0.0.1\",\nToken: \"t\\n\\\\\",\n}"),
      Text("null config update request", std::shared_ptr<UpdateClusterTamrikConfigRequest>(), "nil", "nil"),
      Text("empty config update request", Make<UpdateClusterTamrikConfigRequest>([](auto&) {}),
           "&UpdateClusterTamrikConfigRequest{ID:nil,ConfigUpdate:nil,}",
           "&cloudpb.UpdateClusterTamrikConfigRequest{}"),
      Text("empty update inside", Make<UpdateClusterTamrikConfigRequest>([](auto& m) {
             // A present but empty update is printed in both forms. This differs from the null
             // ConfigUpdate of the row before, which the source-like form leaves out. The update's
             // own null PassthroughEnabled shows as nil only in the compact form.
             m.ConfigUpdate = std::make_shared<TamrikConfigUpdate>();
           }),
           "&UpdateClusterTamrikConfigRequest{ID:nil,ConfigUpdate:&TamrikConfigUpdate{PassthroughEnabled:nil,},}",
           "&cloudpb.UpdateClusterTamrikConfigRequest{ConfigUpdate: &cloudpb.TamrikConfigUpdate{},\n}"),
      Text("ID and an update to false", Make<UpdateClusterTamrikConfigRequest>([](auto& m) {
             m.ID = U(1, 2);
             m.ConfigUpdate = std::make_shared<TamrikConfigUpdate>();
             // A present wrapper holding false is printed in full in both forms. The compact form
             // adds the wrapper's empty XXX_unrecognized:[] list, which the source-like form
             // omits.
             m.ConfigUpdate->PassthroughEnabled = Bool(false);
           }),
           "&UpdateClusterTamrikConfigRequest{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},"
           "ConfigUpdate:&TamrikConfigUpdate{PassthroughEnabled:&types.BoolValue{Value:false,XXX_unrecognized:[],},},}",
           "&cloudpb.UpdateClusterTamrikConfigRequest{ID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\n"
           "ConfigUpdate: &cloudpb.TamrikConfigUpdate{PassthroughEnabled: &types.BoolValue{Value: false,\n},\n},\n}"),
  });
}

TEST(CloudDirectoryForms, ArtifactAndCredentialTexts) {
  // The artifact rows separate a null Timestamp, an absent AvailableArtifacts and a present empty
  // one; the two list states differ only in the source-like text.
  RunRows({
      Text("null artifact", std::shared_ptr<Artifact>(), "nil", "nil"),
      Text("empty artifact", Make<Artifact>([](auto&) {}), kEmptyArtifact, kEmptyArtifactSrc),
      Text("present empty list", Make<Artifact>([](auto& m) { m.AvailableArtifacts.emplace(); }), kEmptyArtifact,
           "&cloudpb.Artifact{CommitHash: \"\",\nVersionStr: \"\",\nAvailableArtifacts: []cloudpb.ArtifactType{},\n"
           "Changelog: \"\",\n}"),
      Text("full artifact: fraction, named and unnamed kinds, tab", Make<Artifact>([](auto& m) {
             // One second plus 500000000 ns: the compact text renders a UTC instant and drops the
             // fraction's trailing zeros, giving .5.
             m.Timestamp = Ts(1, 500000000);
             m.CommitHash = "c";
             m.VersionStr = "1.0";
             // Named enum values print by name in the compact text, and the value with no name,
             // -1, prints as its number; the source-like text prints all three as numbers (1, 100,
             // -1).
             m.AvailableArtifacts = std::vector<ArtifactType>{ArtifactType::AT_LINUX_AMD64,
                                                              ArtifactType::AT_CONTAINER_SET_LINUX_AMD64,
                                                              static_cast<ArtifactType>(-1)};
             // The tab is raw in the compact text and escaped as \t in the source-like text.
             m.Changelog = "x\ty";
           }),
           "&Artifact{Timestamp:1970-01-01T00:00:01.5Z,CommitHash:c,VersionStr:1.0,"
           "AvailableArtifacts:[AT_LINUX_AMD64 AT_CONTAINER_SET_LINUX_AMD64 -1],Changelog:x\ty,}",
           "&cloudpb.Artifact{Timestamp: &types.Timestamp{Seconds: 1,\nNanos: 500000000,\n},\nCommitHash: \"c\",\n"
           "VersionStr: \"1.0\",\nAvailableArtifacts: []cloudpb.ArtifactType{1, 100, -1},\nChangelog: \"x\\ty\",\n}"),
      Text("null set", std::shared_ptr<ArtifactSet>(), "nil", "nil"),
      Text("empty set", Make<ArtifactSet>([](auto&) {}), "&ArtifactSet{Name:,Artifact:[]*Artifact{},}",
           "&cloudpb.ArtifactSet{Name: \"\",\n}"),
      Text("set with a present empty list", Make<ArtifactSet>([](auto& m) { m.Artifact.emplace(); }),
           "&ArtifactSet{Name:,Artifact:[]*Artifact{},}",
           "&cloudpb.ArtifactSet{Name: \"\",\nArtifact: []*cloudpb.Artifact{},\n}"),
      Text("set with two releases", Make<ArtifactSet>([](auto& m) {
             // The compact ArtifactSet text always prints Artifact as a []*Artifact{...} literal,
             // even when it is absent ("empty set"). The source-like text omits an absent list and
             // prints a present empty one as []*cloudpb.Artifact{}.
             m.Name = "a";
             auto v = std::make_shared<Artifact>();
             v->VersionStr = "v";
             // The first element is a default Artifact, so its texts are exactly kEmptyArtifact
             // and kEmptyArtifactSrc; elements are joined by "," in the compact form and ", " in
             // the source-like form.
             m.Artifact = std::vector<std::shared_ptr<Artifact>>{std::make_shared<Artifact>(), v};
           }),
           std::string("&ArtifactSet{Name:a,Artifact:[]*Artifact{") + kEmptyArtifact + "," +
               "&Artifact{Timestamp:(timestamp: nil types.Timestamp),CommitHash:,VersionStr:v,AvailableArtifacts:[],"
               "Changelog:,},},}",
           std::string("&cloudpb.ArtifactSet{Name: \"a\",\nArtifact: []*cloudpb.Artifact{") + kEmptyArtifactSrc +
               ", &cloudpb.Artifact{CommitHash: \"\",\nVersionStr: \"v\",\n"
               "AvailableArtifacts: []cloudpb.ArtifactType(nil),\nChangelog: \"\",\n}},\n}"),
      Text("null credentials request", std::shared_ptr<GetImageCredentialsRequest>(), "nil", "nil"),
      Text("credentials request", Make<GetImageCredentialsRequest>([](auto&) {}), "&GetImageCredentialsRequest{}",
           "&cloudpb.GetImageCredentialsRequest{}"),
  });
}

// A declared field with a wire type it does not accept: the text names the record field and the
// wire type met; the end-group and illegal-tag texts name the schema message.
TEST(CloudDirectoryForms, DecoderTextsPerField) {
  // Every wrong-wire-type text is this prefix, then the wire type met, then the record's field
  // name. Each row's first byte is a protobuf key: the field number shifted left by three, or-ed
  // with the wire type. So 15 is field 2 with wire type 5, and "15 00 00 00 00" is Version as a
  // fixed32 with its four payload bytes. Likewise 19 is field 3 as fixed64, followed by eight zero
  // bytes.
  const std::string w = "proto: wrong wireType = ";
  // Key 0c is field 1 with wire type 4, an end group, and keys 02 and 00 carry field number 0;
  // those texts name the message instead of a field. Nested faults report the inner type: "12 02
  // 08 01" is a two-byte ConfigUpdate whose 08 01 puts a varint in PassthroughEnabled. Similarly,
  // "0a 02 12 00" sends bytes to the ID's field 2, HighBits. Key 0f carries wire type 7, and its
  // text names no message.
  RunRows({
      FailsWith<UpdateOrInstallClusterRequest>("ClusterID as varint", "08 01", w + "0 for field ClusterID"),
      FailsWith<UpdateOrInstallClusterRequest>("Version as fixed32", "15 00 00 00 00", w + "5 for field Version"),
      FailsWith<UpdateOrInstallClusterRequest>("RedeployEtcd as bytes", "1a 00", w + "2 for field RedeployEtcd"),
      FailsWith<UpdateOrInstallClusterRequest>("RedeployEtcd as fixed64", "19 " + schema_cases::Rep("00", 8),
                                               w + "1 for field RedeployEtcd"),
      FailsWith<UpdateOrInstallClusterRequest>("end group", "0c",
                                               "proto: UpdateOrInstallClusterRequest: wiretype end group for non-group"),
      FailsWith<UpdateOrInstallClusterRequest>("tag 0", "02 00",
                                               "proto: UpdateOrInstallClusterRequest: illegal tag 0 (wire type 2)"),
      FailsWith<UpdateOrInstallClusterResponse>("UpdateStarted as bytes", "0a 00", w + "2 for field UpdateStarted"),
      FailsWith<UpdateOrInstallClusterResponse>("end group", "0c",
                                                "proto: UpdateOrInstallClusterResponse: wiretype end group for non-group"),
      FailsWith<TamrikConfig>("PassthroughEnabled as bytes", "0a 00", w + "2 for field PassthroughEnabled"),
      FailsWith<TamrikConfig>("AutoUpdateEnabled as fixed32", "15 00 00 00 00", w + "5 for field AutoUpdateEnabled"),
      FailsWith<TamrikConfig>("tag 0", "00", "proto: TamrikConfig: illegal tag 0 (wire type 0)"),
      FailsWith<TamrikConfig>("end group", "14", "proto: TamrikConfig: wiretype end group for non-group"),
      FailsWith<GetClusterConnectionInfoRequest>("ID as varint", "08 00", w + "0 for field ID"),
      FailsWith<GetClusterConnectionInfoRequest>("end group", "0c",
                                                 "proto: GetClusterConnectionInfoRequest: wiretype end group for non-group"),
      FailsWith<GetClusterConnectionInfoResponse>("IPAddress as varint", "08 00", w + "0 for field IPAddress"),
      FailsWith<GetClusterConnectionInfoResponse>("Token as fixed64", "11 " + schema_cases::Rep("00", 8),
                                                  w + "1 for field Token"),
      FailsWith<GetClusterConnectionInfoResponse>(
          "tag 0", "00", "proto: GetClusterConnectionInfoResponse: illegal tag 0 (wire type 0)"),
      FailsWith<UpdateClusterTamrikConfigRequest>("ID as fixed32", "0d 00 00 00 00", w + "5 for field ID"),
      FailsWith<UpdateClusterTamrikConfigRequest>("ConfigUpdate as varint", "10 01", w + "0 for field ConfigUpdate"),
      FailsWith<UpdateClusterTamrikConfigRequest>("inside ConfigUpdate: its own texts", "12 02 08 01",
                                                  w + "0 for field PassthroughEnabled"),
      FailsWith<UpdateClusterTamrikConfigRequest>("inside ConfigUpdate: its end group", "12 01 0c",
                                                  "proto: TamrikConfigUpdate: wiretype end group for non-group"),
      FailsWith<UpdateClusterTamrikConfigRequest>("inside the ID: the identifier's texts", "0a 02 12 00",
                                                  w + "2 for field HighBits"),
      FailsWith<GetImageCredentialsResponse>("Creds as varint", "08 00", w + "0 for field Creds"),
      FailsWith<ArtifactSet>("Name as varint", "08 00", w + "0 for field Name"),
      FailsWith<ArtifactSet>("Artifact as varint", "10 00", w + "0 for field Artifact"),
      FailsWith<ArtifactSet>("end group", "0c", "proto: ArtifactSet: wiretype end group for non-group"),
      FailsWith<Artifact>("Timestamp as varint", "08 00", w + "0 for field Timestamp"),
      FailsWith<Artifact>("CommitHash as varint", "10 00", w + "0 for field CommitHash"),
      FailsWith<Artifact>("VersionStr as fixed32", "1d 00 00 00 00", w + "5 for field VersionStr"),
      FailsWith<Artifact>("AvailableArtifacts as fixed64", "21 " + schema_cases::Rep("00", 8),
                          w + "1 for field AvailableArtifacts"),
      FailsWith<Artifact>("AvailableArtifacts as fixed32", "25 00 00 00 00", w + "5 for field AvailableArtifacts"),
      FailsWith<Artifact>("Changelog as varint", "28 00", w + "0 for field Changelog"),
      FailsWith<Artifact>("tag 0", "00", "proto: Artifact: illegal tag 0 (wire type 0)"),
      FailsWith<GetArtifactListRequest>("ArtifactName as varint", "08 00", w + "0 for field ArtifactName"),
      FailsWith<GetArtifactListRequest>("ArtifactType as bytes", "12 00", w + "2 for field ArtifactType"),
      FailsWith<GetArtifactListRequest>("Limit as bytes", "1a 00", w + "2 for field Limit"),
      FailsWith<GetDownloadLinkRequest>("ArtifactName as varint", "08 00", w + "0 for field ArtifactName"),
      FailsWith<GetDownloadLinkRequest>("VersionStr as varint", "10 00", w + "0 for field VersionStr"),
      FailsWith<GetDownloadLinkRequest>("ArtifactType as bytes", "1a 00", w + "2 for field ArtifactType"),
      FailsWith<GetDownloadLinkResponse>("Url as varint", "08 00", w + "0 for field Url"),
      FailsWith<GetDownloadLinkResponse>("SHA256 as varint", "10 00", w + "0 for field SHA256"),
      FailsWith<GetDownloadLinkResponse>("ValidUntil as varint", "18 00", w + "0 for field ValidUntil"),
      FailsWith<GetImageCredentialsRequest>("tag 0", "00",
                                            "proto: GetImageCredentialsRequest: illegal tag 0 (wire type 0)"),
      FailsWith<GetImageCredentialsRequest>("end group", "0c",
                                            "proto: GetImageCredentialsRequest: wiretype end group for non-group"),
      FailsWith<GetImageCredentialsRequest>("wire type 7, from the skip routine", "0f", "proto: illegal wireType 7"),
  });
}

// An error inside a release ends the set's decoding; the release read so far stays in the list.
TEST(CloudDirectoryForms, ErrorInsideAReleaseKeepsThePartRead) {
  ArtifactSet set;
  // Field 1 sets Name to "a", and "12 00" appends an empty release. Then "12 05" opens a second
  // release whose 1a 01 76 sets VersionStr to "v" before 08 00 gives Timestamp a varint. The error
  // stops decoding but leaves Name and both releases in place.
  ovrt::Error err = set.Unmarshal(schema_cases::Hex("0a 01 61 12 00 12 05 1a 01 76 08 00"));
  EXPECT_EQ(ovrt::Text(err), "proto: wrong wireType = 0 for field Timestamp");
  ASSERT_TRUE(set.Artifact.has_value());
  // The failing release was appended before its contents were read, so it counts as the second
  // element and keeps the VersionStr read before the fault.
  ASSERT_EQ(set.Artifact->size(), 2u);
  EXPECT_EQ((*set.Artifact)[1]->VersionStr, "v");
  EXPECT_EQ(set.Name, "a");
}

}  // namespace
