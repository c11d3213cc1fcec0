// The cloud API's plugin messages (PluginService: plugins, retention-plugin configuration) and
// retention-script messages: exact wire bytes both ways, sizes, decoder errors and partial state,
// equality, the two text forms, descriptors and registration. These messages hold the well-known
// wrappers (which keep the bytes of fields they do not declare), UUIDs and lists of them, and maps
// from text to text. Every worked encoding is also read and re-encoded by the stock protobuf code of
// the same schema, as an independent judge of the bytes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/register.h"
#include "ovapi/proto/tests/schema_cases.h"
#include "ovapi/proto/uuidpb/uuid.ov.h"
#include "runtime/registry.h"
#include "runtime/wire.h"
#include "runtime/wkt.h"

namespace {

using namespace schema_cases;
using namespace schema_cases::cases;

// The global test environment registers every generated type before any test runs. The registry
// lookups further down (FindEnumNames, FindMapType, FindFile) depend on that step. Googletest
// takes ownership of the environment object. The constant is kept only for the side effect of its
// initializer, hence [[maybe_unused]].
[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new RegisterAllEnv);

using StringMap = std::map<std::string, std::string>;

// Compact forms of records with nothing set.
const std::string kOrgConfig = "&GetOrgRetentionPluginConfigResponse{Configs:map[string]string{},CustomExportUrl:,InsecureTLS:false,}";
// In the compact form a null wrapper shows as nil, an unset map as an empty map literal, and an
// unset string as nothing after the colon. Cases build their expected text by swapping one piece
// of these bases through With, so a change to field order or spelling here moves every case built
// on it.
const std::string kUpdateConfig =
    "&UpdateRetentionPluginConfigRequest{PluginId:,Configs:map[string]string{},Enabled:nil,Version:nil,"
    "CustomExportUrl:nil,InsecureTLS:nil,DisablePresets:nil,}";
// This response spells its flags AllowCustomExportURL with capital URL, while the org config uses
// CustomExportUrl. The compact text prints each field's name exactly, so both spellings must match
// as written.
const std::string kPluginInfo =
    "&GetRetentionPluginInfoResponse{Configs:map[string]string{},AllowCustomExportURL:false,AllowInsecureTLS:false,"
    "DefaultExportURL:,}";
const std::string kPlugin =
    "&Plugin{Name:,Id:,Description:,Logo:,LatestVersion:,RetentionSupported:false,RetentionEnabled:false,EnabledVersion:,}";
// ScriptID is a single UUID pointer and prints nil when unset. ClusterIDs is a list of UUID
// pointers and prints as an empty list literal even when null.
const std::string kScript =
    "&RetentionScript{ScriptID:nil,ScriptName:,Description:,FrequencyS:0,ClusterIDs:[]*UUID{},PluginId:,Enabled:false,"
    "IsPreset:false,}";
// Every optional field of the update request is a wrapper or UUID pointer printed as nil, but
// ClusterIDs stays a list literal.
const std::string kUpdateScript =
    "&UpdateRetentionScriptRequest{ID:nil,ScriptName:nil,Description:nil,Enabled:nil,FrequencyS:nil,Contents:nil,"
    "ExportUrl:nil,ClusterIDs:[]*UUID{},}";
const std::string kCreateScript =
    "&CreateRetentionScriptRequest{ScriptName:,Description:,FrequencyS:0,Contents:,ExportUrl:,ClusterIDs:[]*UUID{},"
    "PluginId:,}";
// Script is a pointer printing nil. This response spells its URL field ExportURL, whereas the
// create request spells it ExportUrl.
const std::string kGetScriptResp = "&GetRetentionScriptResponse{Script:nil,Contents:,ExportURL:,}";

// ================================================================================================
// Plugin messages (first four calls of PluginService)
// ================================================================================================

TEST(CloudPluginMessages, EncodesToExactBytes) {
  // These are the 11 bytes of the worked plugin. 0a 01 61 is field 1 (Name) "a", 12 01 62 is field
  // 2 (Id) "b", 38 01 is field 7 (RetentionEnabled) true, and 42 01 31 is field 8 (EnabledVersion)
  // "1". Fields 3 to 6 are zero or empty and are left out. The list case below wraps this as 0a
  // 0b, 0x0b being these 11 bytes.
  const ovrt::Bytes plugin = Hex("0a 01 61 12 01 62 38 01 42 01 31");
  // Each case names a message built by Make and the exact bytes it must encode to. Kind is an enum
  // held as int32, and -1 is sign-extended to 64 bits on the wire. Its varint is therefore nine
  // 0xff bytes, carrying 63 one-bits at seven per byte, and a final 01: ten bytes after the 08
  // key.
  const std::vector<EncodeCase> cases = {
      {"Kind PK_RETENTION", Make<cloudpb::GetPluginsRequest>([](auto& m) { m.Kind = cloudpb::PluginKind::PK_RETENTION; }),
       Hex("08 01")},
      {"Kind -1 takes ten bytes",
       Make<cloudpb::GetPluginsRequest>([](auto& m) { m.Kind = static_cast<cloudpb::PluginKind>(-1); }),
       Cat({Hex("08"), Rep(0xff, 9), Hex("01")})},
      {"plugin of the worked example", Make<cloudpb::Plugin>([](auto& m) {
         m.Name = "a"s;
         m.Id = "b"s;
         m.RetentionEnabled = true;
         m.EnabledVersion = "1"s;
       }),
       plugin},
      {"plugin: the other fields", Make<cloudpb::Plugin>([](auto& m) {
         // These are the fields the worked plugin leaves out: Description is field 3 (key 1a),
         // Logo field 4 (22), LatestVersion field 5 (2a) and RetentionSupported field 6 (30,
         // varint 01).
         m.Description = "d"s;
         m.Logo = "l"s;
         m.LatestVersion = "v"s;
         m.RetentionSupported = true;
       }),
       Hex("1a 01 64 22 01 6c 2a 01 76 30 01")},
      {"one plugin in the list", Make<cloudpb::GetPluginsResponse>([](auto& m) {
         auto p = std::make_shared<cloudpb::Plugin>();
         p->Name = "a"s;
         p->Id = "b"s;
         p->RetentionEnabled = true;
         p->EnabledVersion = "1"s;
         // The second element is a Plugin with nothing set. A list element is written even when
         // its body is empty, which gives the trailing 0a 00, so the list's length survives a
         // round trip.
         m.Plugins.emplace({p, std::make_shared<cloudpb::Plugin>()});
       }),
       Cat({Hex("0a 0b"), plugin, Hex("0a 00")})},
      {"org config of the worked example", Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) {
         // Map entries are encoded as nested messages. 0a 06 opens field 1 with six bytes; inside
         // it, 0a 01 61 is the key "a" and 12 01 62 is the value "b". InsecureTLS is field 3, so
         // true becomes 18 01. The empty CustomExportUrl (field 2) is omitted.
         m.Configs = StringMap{{"a", "b"}};
         m.InsecureTLS = true;
       }),
       Hex("0a 06 0a 01 61 12 01 62 18 01")},
      {"org config: an empty key and value are still written",
       Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) { m.Configs = StringMap{{"", ""}}; }),
       Hex("0a 04 0a 00 12 00")},
      {"org config: two entries and the export URL", Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) {
         // The entries were inserted b first but come out a then b, the key order a std::map
         // keeps. Each entry is six bytes, and the URL follows both as field 2 (12 01 75). In the
         // case above, {"", ""} is written as 0a 04 0a 00 12 00: inside an entry, key and value
         // are written even when empty, unlike top-level fields.
         m.Configs = StringMap{{"b", "2"}, {"a", "1"}};
         m.CustomExportUrl = "u"s;
       }),
       Hex("0a 06 0a 01 61 12 01 31 0a 06 0a 01 62 12 01 32 12 01 75")},
      {"org config: present empty map writes nothing",
       Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) { m.Configs.emplace(); }), {}},
      {"update request of the worked example", Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) {
         // PluginId is field 1 (0a 01 70). Enabled holding false is still present, so it is
         // written as 1a 00, an empty field-3 body. That empty body is what tells a present false
         // from a null wrapper on the wire. Version "1" becomes 22 03 followed by the wrapper body
         // 0a 01 31.
         m.PluginId = "p"s;
         m.Enabled = BoolW(false);
         m.Version = StrW("1");
       }),
       Hex("0a 01 70 1a 00 22 03 0a 01 31")},
      {"update request: Configs under tag 12",
       Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) { m.Configs = StringMap{{"a", "b"}}; }),
       Hex("12 06 0a 01 61 12 01 62")},
      {"update request: every wrapper", Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) {
         // In this message the map sits at field 2 (the "tag 12" of the case above) and the
         // wrappers take fields 3 to 7, keys 1a, 22, 2a, 32 and 3a. BoolValue true has the body 08
         // 01. False and empty strings give empty bodies, so Version "" is 22 00 and InsecureTLS
         // false is 32 00.
         m.Enabled = BoolW(true);
         m.Version = StrW("");
         m.CustomExportUrl = StrW("u");
         m.InsecureTLS = BoolW(false);
         m.DisablePresets = BoolW(true);
       }),
       Hex("1a 02 08 01 22 00 2a 03 0a 01 75 32 00 3a 02 08 01")},
      {"update request: wrappers write their kept bytes after their value",
       Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) {
         // Kept bytes follow the wrapper's own value inside its body, and the length covers both.
         // Version "1" with kept 18 01 gives 22 05: three value bytes plus two kept. An empty
         // value contributes nothing, so CustomExportUrl "" writes only its kept 12 01 78 under 2a
         // 03, and DisablePresets false writes only 18 01.
         m.Version = StrW("1", Kept("18 01"));
         m.CustomExportUrl = StrW("", Kept("12 01 78"));
         m.InsecureTLS = BoolW(true, Kept("10 05"));
         m.DisablePresets = BoolW(false, Kept("18 01"));
       }),
       Hex("22 05 0a 01 31 18 01 2a 03 12 01 78 32 04 08 01 10 05 3a 02 18 01")},
      {"update response has no fields", Make<cloudpb::UpdateRetentionPluginConfigResponse>(), {}},
      {"org config request", Make<cloudpb::GetOrgRetentionPluginConfigRequest>([](auto& m) { m.PluginId = "p"s; }),
       Hex("0a 01 70")},
      {"plugin info request", Make<cloudpb::GetRetentionPluginInfoRequest>([](auto& m) {
         // PluginId and Version are fields 1 and 2 of the info request, each a plain string
         // omitted when empty.
         m.PluginId = "p"s;
         m.Version = "v"s;
       }),
       Hex("0a 01 70 12 01 76")},
      {"plugin info response", Make<cloudpb::GetRetentionPluginInfoResponse>([](auto& m) {
         // Configs is field 1, the two flags are fields 2 and 3 (10 01 and 18 01), and
         // DefaultExportURL is field 4 (22 01 75).
         m.Configs = StringMap{{"a", "b"}};
         m.AllowCustomExportURL = true;
         m.AllowInsecureTLS = true;
         m.DefaultExportURL = "u"s;
       }),
       Hex("0a 06 0a 01 61 12 01 62 10 01 18 01 22 01 75")},
      {"a 130-byte value takes a two-byte length inside a two-byte entry length",
       Make<cloudpb::GetRetentionPluginInfoResponse>([](auto& m) { m.Configs = StringMap{{"k", std::string(130, 'v')}}; }),
       Cat({Hex("0a 88 01 0a 01 6b 12 82 01"), Rep('v', 130)})},
      {"map keys and values that are not UTF-8",
       Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) { m.Configs = StringMap{{"\xff", "\xfe"}}; }),
       Hex("0a 06 0a 01 ff 12 01 fe"), false},
  };
  // Each case is checked through CheckEncodes against its bytes. In the 130-byte case the value
  // length 130 is 0x82, written as the varint 82 01. The entry holds 0a 01 6b (3 bytes), 12 82 01
  // (3 bytes) and the 130 value bytes, 136 in all. That is 0x88, written as 88 01 after the outer
  // 0a.
  for (const auto& c : cases) CheckEncodes(c);
}

TEST(CloudPluginMessages, Decodes) {
  // Each decode case gives the message to decode into (which may already hold fields), the input
  // bytes and the compact text expected afterward. Failing cases add the error text and sometimes
  // an error value. Inside a map entry the reader goes by field number only: in 0a 03 08 01 61,
  // the 08 is taken as the key field, so 01 is read as a length and 61 as the key "a". Field 0
  // inside an entry is skipped, whereas at message level it is an error.
  const std::vector<DecodeCase> cases = {
      {"0a 00: one entry, empty key and value", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("0a 00"),
       With(kOrgConfig, "{}", "{: ,}")},
      {"an entry with only a value", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("0a 03 12 01 62"),
       With(kOrgConfig, "{}", "{: b,}")},
      {"an entry with only a key", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("0a 03 0a 01 61"),
       With(kOrgConfig, "{}", "{a: ,}")},
      {"a key field of wire type 0 is read by its number", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Hex("0a 03 08 01 61"), With(kOrgConfig, "{}", "{a: ,}")},
      {"an entry field numbered 3 is skipped", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Hex("0a 09 0a 01 61 1a 01 7a 12 01 62"), With(kOrgConfig, "{}", "{a: b,}")},
      {"an entry field numbered 0 is skipped", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("0a 02 00 00"),
       With(kOrgConfig, "{}", "{: ,}")},
      {"value before key", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("0a 06 12 01 62 0a 01 61"),
       With(kOrgConfig, "{}", "{a: b,}")},
      {"a later key in one entry replaces the earlier", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Hex("0a 06 0a 01 61 0a 01 63"), With(kOrgConfig, "{}", "{c: ,}")},
      {"the same key twice keeps the later value", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Hex("0a 06 0a 01 61 12 01 31 0a 06 0a 01 61 12 01 32"), With(kOrgConfig, "{}", "{a: 2,}")},
      {"entries join those already held",
       Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) { m.Configs = StringMap{{"b", "x"}}; }),
       Hex("0a 06 0a 01 61 12 01 31"), With(kOrgConfig, "{}", "{a: 1,b: x,}")},
      {"update request reads its map under 12", Make<cloudpb::UpdateRetentionPluginConfigRequest>(),
       Hex("12 06 0a 01 61 12 01 62"), With(kUpdateConfig, "{}", "{a: b,}")},
      {"map keys and values that are not UTF-8", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Hex("0a 06 0a 01 ff 12 01 fe"), With(kOrgConfig, "{}", "{\xff: \xfe,}")},
      {"18 01 sets InsecureTLS of the org config", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("18 01"),
       With(kOrgConfig, "InsecureTLS:false", "InsecureTLS:true")},
      {"RetentionSupported from 30 02", Make<cloudpb::Plugin>(), Hex("30 02"),
       With(kPlugin, "RetentionSupported:false", "RetentionSupported:true")},
      {"RetentionSupported from a long varint", Make<cloudpb::Plugin>(), Hex("30 80 80 80 80 10"),
       With(kPlugin, "RetentionSupported:false", "RetentionSupported:true")},
      {"0a 00 gives one all-empty plugin", Make<cloudpb::GetPluginsResponse>(), Hex("0a 00"),
       "&GetPluginsResponse{Plugins:[]*Plugin{" + kPlugin + ",},}"},
      {"Kind -1 back from ten bytes", Make<cloudpb::GetPluginsRequest>(), Cat({Hex("08"), Rep(0xff, 9), Hex("01")}),
       "&GetPluginsRequest{Kind:-1,}"},
      {"Kind keeps the low 32 bits only", Make<cloudpb::GetPluginsRequest>(), Hex("08 81 80 80 80 10"),
       "&GetPluginsRequest{Kind:PK_RETENTION,}"},
      {"a present Enabled holding false", Make<cloudpb::UpdateRetentionPluginConfigRequest>(), Hex("1a 00"),
       With(kUpdateConfig, "Enabled:nil", "Enabled:&types.BoolValue{Value:false,XXX_unrecognized:[],}")},
      {"a wrapper keeps the bytes it does not declare", Make<cloudpb::UpdateRetentionPluginConfigRequest>(),
       Hex("32 04 08 01 10 05"),
       With(kUpdateConfig, "InsecureTLS:nil", "InsecureTLS:&types.BoolValue{Value:true,XXX_unrecognized:[16 5],}")},
      {"a repeated wrapper adds the later kept bytes", Make<cloudpb::UpdateRetentionPluginConfigRequest>(),
       Hex("1a 02 10 01 1a 04 08 01 10 02"),
       With(kUpdateConfig, "Enabled:nil", "Enabled:&types.BoolValue{Value:true,XXX_unrecognized:[16 1 16 2],}")},
      {"the later Version wins", Make<cloudpb::UpdateRetentionPluginConfigRequest>(), Hex("22 03 0a 01 31 22 03 0a 01 32"),
       With(kUpdateConfig, "Version:nil", "Version:&types.StringValue{Value:2,XXX_unrecognized:[],}")},
      {"an empty later occurrence keeps the Version", Make<cloudpb::UpdateRetentionPluginConfigRequest>(),
       Hex("22 03 0a 01 31 22 00"),
       With(kUpdateConfig, "Version:nil", "Version:&types.StringValue{Value:1,XXX_unrecognized:[],}")},
      {"update response skips well-formed fields", Make<cloudpb::UpdateRetentionPluginConfigResponse>(),
       Hex("08 01 12 01 61 1b 08 01 1c"), "&UpdateRetentionPluginConfigResponse{}"},
      // Failures.
      {"18 01 in the update request", Make<cloudpb::UpdateRetentionPluginConfigRequest>(), Hex("18 01"), kUpdateConfig,
       "proto: wrong wireType = 0 for field Enabled"},
      {"30 01 in the update request", Make<cloudpb::UpdateRetentionPluginConfigRequest>(), Hex("30 01"), kUpdateConfig,
       "proto: wrong wireType = 0 for field InsecureTLS"},
      {"Configs with wire type 0", Make<cloudpb::GetRetentionPluginInfoResponse>(), Hex("08 01"), kPluginInfo,
       "proto: wrong wireType = 0 for field Configs"},
      {"RetentionSupported with wire type 2", Make<cloudpb::Plugin>(), Hex("32 01 61"), kPlugin,
       "proto: wrong wireType = 2 for field RetentionSupported"},
      {"Kind with wire type 2", Make<cloudpb::GetPluginsRequest>(), Hex("0a 00"), "&GetPluginsRequest{Kind:PK_UNKNOWN,}",
       "proto: wrong wireType = 2 for field Kind"},
      {"end group in a plugin", Make<cloudpb::Plugin>(), Hex("0c"), kPlugin, "proto: Plugin: wiretype end group for non-group"},
      {"end group in the update response", Make<cloudpb::UpdateRetentionPluginConfigResponse>(), Hex("0c"),
       "&UpdateRetentionPluginConfigResponse{}", "proto: UpdateRetentionPluginConfigResponse: wiretype end group for non-group"},
      {"field number 0 in the update response", Make<cloudpb::UpdateRetentionPluginConfigResponse>(), Hex("00 00"),
       "&UpdateRetentionPluginConfigResponse{}", "proto: UpdateRetentionPluginConfigResponse: illegal tag 0 (wire type 0)"},
      {"wire type 6 in the update response", Make<cloudpb::UpdateRetentionPluginConfigResponse>(), Hex("0e"),
       "&UpdateRetentionPluginConfigResponse{}", "proto: illegal wireType 6"},
      {"an end of group among an entry's fields", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("0a 01 1c"),
       kOrgConfig, "proto: unexpected end of group", cloudpb::ErrUnexpectedEndOfGroup},
      {"a skipped entry field crossing the entry's end", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Hex("0a 02 1a 05 61 62 63 64 65"), kOrgConfig, "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"an entry longer than the input", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Hex("0a 05 0a 01 61"),
       kOrgConfig, "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a negative key length inside an entry", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Cat({Hex("0a 0b 0a"), Rep(0xff, 9), Hex("01")}), kOrgConfig, "proto: negative length found during unmarshaling",
       cloudpb::ErrNegativeLength},
      {"a negative entry length", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(), Cat({Hex("0a"), Rep(0xff, 9), Hex("01")}),
       kOrgConfig, "proto: negative length found during unmarshaling", cloudpb::ErrNegativeLength},
      // Reads inside a map entry stay within the entry: a key or value running past the entry's end
      // is refused, and no byte is read twice.
      {"a key running past its entry into the next field", Make<cloudpb::GetRetentionPluginInfoResponse>(),
       Hex("0a 02 0a 02 10 01"), kPluginInfo, "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a value running past its entry into the next field", Make<cloudpb::GetOrgRetentionPluginConfigResponse>(),
       Hex("0a 03 12 02 61 18 01"), kOrgConfig, "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a wrapper's error passes unchanged and the wrapper stays",
       Make<cloudpb::UpdateRetentionPluginConfigRequest>(), Hex("1a 02 0a 00"),
       With(kUpdateConfig, "Enabled:nil", "Enabled:&types.BoolValue{Value:false,XXX_unrecognized:[],}"),
       "proto: wrong wireType = 2 for field Value"},
      {"a wrapper cut short", Make<cloudpb::UpdateRetentionPluginConfigRequest>(), Hex("22 01 0a"),
       With(kUpdateConfig, "Version:nil", "Version:&types.StringValue{Value:,XXX_unrecognized:[],}"), "unexpected EOF",
       ovrt::ErrUnexpectedEnd},
      {"a wrapper's overflow is the wrapper's own value", Make<cloudpb::UpdateRetentionPluginConfigRequest>(),
       Cat({Hex("3a 0c 08"), Rep(0xff, 10), Hex("01")}),
       With(kUpdateConfig, "DisablePresets:nil", "DisablePresets:&types.BoolValue{Value:false,XXX_unrecognized:[],}"),
       "proto: integer overflow", types::ErrIntegerOverflow},
      {"a failing plugin stays on the list", Make<cloudpb::GetPluginsResponse>(), Hex("0a 01 30"),
       "&GetPluginsResponse{Plugins:[]*Plugin{" + kPlugin + ",},}", "unexpected EOF", ovrt::ErrUnexpectedEnd},
  };
  // Kind from 08 81 80 80 80 10 is the varint 1 + 2^32, since the final 0x10 sits at bit 28 and
  // gives bit 32. Only its low 32 bits, 1, reach the int32 enum, giving PK_RETENTION. Bool fields
  // instead take any nonzero varint as true, so 30 80 80 80 80 10 (2^32) sets RetentionSupported.
  // A repeated wrapper merges: 1a 02 10 01 then 1a 04 08 01 10 02 yields Value true with kept
  // bytes 10 01 10 02 in that order.
  for (const auto& c : cases) CheckDecodes(c);

  // The map made for a failing entry stays, without the entry; so does the map of an empty entry.
  cloudpb::GetRetentionPluginInfoResponse info;
  // In 0a 02 0a 02 10 01 the entry is two bytes, 0a 02, and its key claims two more bytes that lie
  // outside the entry. The reader stops at the entry's end rather than taking 10 01 as the key, so
  // the call fails with ErrUnexpectedEnd.
  EXPECT_TRUE(ovrt::Is(info.Unmarshal(Hex("0a 02 0a 02 10 01")), ovrt::ErrUnexpectedEnd));
  // The Configs map was created on meeting field 1. It stays present but empty, since the failing
  // entry is not added.
  ASSERT_TRUE(info.Configs.has_value());
  EXPECT_TRUE(info.Configs->empty());
  // AllowCustomExportURL stays false, confirming that 10 01 was not consumed as field 2 after the
  // failure.
  EXPECT_FALSE(info.AllowCustomExportURL);
  // The stock code refuses those inputs too.
  EXPECT_FALSE(StockParses("ov.cloudapi.GetRetentionPluginInfoResponse", Hex("0a 02 0a 02 10 01")));
  // In 0a 03 12 02 61 18 01 the value claims two bytes while only one (61) remains in its
  // three-byte entry. Taking 18 as well would read across into the InsecureTLS field.
  EXPECT_FALSE(StockParses("ov.cloudapi.GetOrgRetentionPluginConfigResponse", Hex("0a 03 12 02 61 18 01")));

  // Error values of the wrappers are not the cloud package's.
  cloudpb::UpdateRetentionPluginConfigRequest u;
  // The twelve-byte body is 08 plus an eleven-byte varint, which overflows inside the BoolValue
  // decoder. That decoder's error value belongs to the types package, so Is against
  // cloudpb::ErrIntegerOverflow does not match. A check against the cloud package's value alone
  // misses it.
  EXPECT_FALSE(ovrt::Is(u.Unmarshal(Cat({Hex("3a 0c 08"), Rep(0xff, 10), Hex("01")})), cloudpb::ErrIntegerOverflow));

  // A present false Enabled and a null one decode as they were written.
  cloudpb::UpdateRetentionPluginConfigRequest present, absent;
  // 1a 00 yields a non-null Enabled whose Value is false.
  ASSERT_EQ(present.Unmarshal(Hex("1a 00")), nullptr);
  ASSERT_NE(present.Enabled, nullptr);
  EXPECT_FALSE(present.Enabled->Value);
  // Empty input succeeds and leaves Enabled null and Configs without a value, so absence and a
  // present default stay distinct after decoding.
  ASSERT_EQ(absent.Unmarshal({}), nullptr);
  EXPECT_EQ(absent.Enabled, nullptr);
  EXPECT_FALSE(absent.Configs.has_value());
}

TEST(CloudPluginMessages, CompactText) {
  // Wrappers print their type name and XXX_unrecognized as decimal bytes, so 18 01 shows as [24 1]
  // and 10 ff 01 as [16 255 1]. Map keys print in ascending order whatever the insertion order. A
  // present empty map prints the same as a null one, so the compact form cannot show that
  // difference. An enum value without a name prints as its number, as Kind 7 does.
  const std::vector<TextCase> cases = {
      {"org config of the worked example", Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) {
         m.Configs = StringMap{{"a", "b"}};
         m.InsecureTLS = true;
       }),
       "&GetOrgRetentionPluginConfigResponse{Configs:map[string]string{a: b,},CustomExportUrl:,InsecureTLS:true,}"},
      {"update request of the worked example", Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) {
         m.PluginId = "p"s;
         m.Enabled = BoolW(false);
         m.Version = StrW("1");
       }),
       "&UpdateRetentionPluginConfigRequest{PluginId:p,Configs:map[string]string{},Enabled:&types.BoolValue{Value:false,"
       "XXX_unrecognized:[],},Version:&types.StringValue{Value:1,XXX_unrecognized:[],},CustomExportUrl:nil,"
       "InsecureTLS:nil,DisablePresets:nil,}"},
      {"wrappers show their kept bytes", Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) {
         m.CustomExportUrl = StrW("u", Kept("18 01"));
         m.DisablePresets = BoolW(true, Kept("10 ff 01"));
       }),
       With(With(kUpdateConfig, "CustomExportUrl:nil",
                 "CustomExportUrl:&types.StringValue{Value:u,XXX_unrecognized:[24 1],}"),
            "DisablePresets:nil", "DisablePresets:&types.BoolValue{Value:true,XXX_unrecognized:[16 255 1],}")},
      {"keys in ascending order", Make<cloudpb::GetRetentionPluginInfoResponse>([](auto& m) {
         m.Configs.emplace();
         (*m.Configs)["b"] = "2"s;
         (*m.Configs)["a"] = "1"s;
       }),
       With(kPluginInfo, "{}", "{a: 1,b: 2,}")},
      {"a present empty map prints as a null one",
       Make<cloudpb::GetRetentionPluginInfoResponse>([](auto& m) { m.Configs.emplace(); }), kPluginInfo},
      {"Kind PK_UNKNOWN", Make<cloudpb::GetPluginsRequest>(), "&GetPluginsRequest{Kind:PK_UNKNOWN,}"},
      {"Kind 7", Make<cloudpb::GetPluginsRequest>([](auto& m) { m.Kind = static_cast<cloudpb::PluginKind>(7); }),
       "&GetPluginsRequest{Kind:7,}"},
      {"plugin list", Make<cloudpb::GetPluginsResponse>([](auto& m) {
         auto p = std::make_shared<cloudpb::Plugin>();
         p->Name = "n"s;
         p->RetentionEnabled = true;
         // Only Name and RetentionEnabled are set, so the expected text is the empty plugin's form
         // with those two pieces swapped in.
         m.Plugins.emplace({p});
       }),
       "&GetPluginsResponse{Plugins:[]*Plugin{" + With(With(kPlugin, "Name:", "Name:n"), "RetentionEnabled:false", "RetentionEnabled:true") +
           ",},}"},
      {"empty plugin list", Make<cloudpb::GetPluginsResponse>(), "&GetPluginsResponse{Plugins:[]*Plugin{},}"},
      {"update response", Make<cloudpb::UpdateRetentionPluginConfigResponse>(), "&UpdateRetentionPluginConfigResponse{}"},
      {"plugin info request", Make<cloudpb::GetRetentionPluginInfoRequest>([](auto& m) {
         m.PluginId = "p"s;
         m.Version = "v"s;
       }),
       "&GetRetentionPluginInfoRequest{PluginId:p,Version:v,}"},
      {"org config request", Make<cloudpb::GetOrgRetentionPluginConfigRequest>([](auto& m) { m.PluginId = "p"s; }),
       "&GetOrgRetentionPluginConfigRequest{PluginId:p,}"},
  };
  for (const auto& c : cases) CheckString(c);
  // Passing a typed null pointer to the free String function prints nil instead of dereferencing
  // it.
  EXPECT_EQ(cloudpb::String(static_cast<const cloudpb::UpdateRetentionPluginConfigRequest*>(nullptr)), "nil");
}

TEST(CloudPluginMessages, SourceText) {
  // The source form of an all-empty Plugin lists every plain field with its zero value. Strings
  // are quoted, and each field is followed by a comma and a newline.
  const std::string plugin =
      "&cloudpb.Plugin{Name: \"\",\nId: \"\",\nDescription: \"\",\nLogo: \"\",\nLatestVersion: \"\",\n"
      "RetentionSupported: false,\nRetentionEnabled: false,\nEnabledVersion: \"\",\n}";
  // This is the shared ending of GetRetentionPluginInfoResponse. A Configs line appears before it
  // only when the map is present.
  const std::string infoTail = "AllowCustomExportURL: false,\nAllowInsecureTLS: false,\nDefaultExportURL: \"\",\n}";
  // Unlike the compact form, the source form leaves out null maps, wrappers and lists entirely,
  // yet prints a present empty map. It quotes strings with escapes ("1\n" prints as "1\\n"),
  // prints the enum as a bare number, and shows kept bytes in hex as []byte{0x18, 0x1}. A null
  // wrapper and one holding false therefore look different, and a null list element prints nil.
  const std::vector<TextCase> cases = {
      {"Kind prints as its number",
       Make<cloudpb::GetPluginsRequest>([](auto& m) { m.Kind = cloudpb::PluginKind::PK_RETENTION; }),
       "&cloudpb.GetPluginsRequest{Kind: 1,\n}"},
      {"update response", Make<cloudpb::UpdateRetentionPluginConfigResponse>(),
       "&cloudpb.UpdateRetentionPluginConfigResponse{}"},
      {"null map: no line", Make<cloudpb::GetRetentionPluginInfoResponse>(),
       "&cloudpb.GetRetentionPluginInfoResponse{" + infoTail},
      {"empty map", Make<cloudpb::GetRetentionPluginInfoResponse>([](auto& m) { m.Configs.emplace(); }),
       "&cloudpb.GetRetentionPluginInfoResponse{Configs: map[string]string{},\n" + infoTail},
      {"keys inserted b then a print a first", Make<cloudpb::GetRetentionPluginInfoResponse>([](auto& m) {
         // The entries are inserted b then a. The source form prints a first and escapes the
         // newline in its value.
         m.Configs.emplace();
         (*m.Configs)["b"] = "2"s;
         (*m.Configs)["a"] = "1\n";
       }),
       "&cloudpb.GetRetentionPluginInfoResponse{Configs: map[string]string{\"a\": \"1\\n\",\"b\": \"2\",},\n" + infoTail},
      {"update request with nothing set", Make<cloudpb::UpdateRetentionPluginConfigRequest>(),
       "&cloudpb.UpdateRetentionPluginConfigRequest{PluginId: \"\",\n}"},
      {"Enabled holding false", Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) { m.Enabled = BoolW(false); }),
       "&cloudpb.UpdateRetentionPluginConfigRequest{PluginId: \"\",\nEnabled: &types.BoolValue{Value: false,\n},\n}"},
      {"wrappers with kept bytes", Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) {
         m.Version = StrW("1", Kept("18 01"));
         m.InsecureTLS = BoolW(true, Kept("10 05"));
       }),
       "&cloudpb.UpdateRetentionPluginConfigRequest{PluginId: \"\",\n"
       "Version: &types.StringValue{Value: \"1\",\nXXX_unrecognized:[]byte{0x18, 0x1},\n},\n"
       "InsecureTLS: &types.BoolValue{Value: true,\nXXX_unrecognized:[]byte{0x10, 0x5},\n},\n}"},
      {"every update line", Make<cloudpb::UpdateRetentionPluginConfigRequest>([](auto& m) {
         m.PluginId = "p"s;
         m.Configs = StringMap{{"k", "v"}};
         m.Enabled = BoolW(true);
         m.Version = StrW("");
         m.CustomExportUrl = StrW("u");
         m.InsecureTLS = BoolW(false);
         m.DisablePresets = BoolW(false);
       }),
       "&cloudpb.UpdateRetentionPluginConfigRequest{PluginId: \"p\",\nConfigs: map[string]string{\"k\": \"v\",},\n"
       "Enabled: &types.BoolValue{Value: true,\n},\nVersion: &types.StringValue{Value: \"\",\n},\n"
       "CustomExportUrl: &types.StringValue{Value: \"u\",\n},\nInsecureTLS: &types.BoolValue{Value: false,\n},\n"
       "DisablePresets: &types.BoolValue{Value: false,\n},\n}"},
      {"plugin", Make<cloudpb::Plugin>(), plugin},
      {"plugin list with a null element", Make<cloudpb::GetPluginsResponse>([](auto& m) {
         // The null first element prints as nil followed by a comma and a space; the second prints
         // as a full empty Plugin.
         m.Plugins = std::vector<std::shared_ptr<cloudpb::Plugin>>{nullptr, std::make_shared<cloudpb::Plugin>()};
       }),
       "&cloudpb.GetPluginsResponse{Plugins: []*cloudpb.Plugin{nil, " + plugin + "},\n}"},
      {"no plugin list", Make<cloudpb::GetPluginsResponse>(), "&cloudpb.GetPluginsResponse{}"},
      {"org config request", Make<cloudpb::GetOrgRetentionPluginConfigRequest>([](auto& m) { m.PluginId = "p"s; }),
       "&cloudpb.GetOrgRetentionPluginConfigRequest{PluginId: \"p\",\n}"},
      {"org config", Make<cloudpb::GetOrgRetentionPluginConfigResponse>([](auto& m) { m.InsecureTLS = true; }),
       "&cloudpb.GetOrgRetentionPluginConfigResponse{CustomExportUrl: \"\",\nInsecureTLS: true,\n}"},
      {"plugin info request", Make<cloudpb::GetRetentionPluginInfoRequest>(),
       "&cloudpb.GetRetentionPluginInfoRequest{PluginId: \"\",\nVersion: \"\",\n}"},
  };
  for (const auto& c : cases) CheckSourceString(c);
  // A typed null Plugin pointer given to SourceString prints nil.
  EXPECT_EQ(cloudpb::SourceString(static_cast<const cloudpb::Plugin*>(nullptr)), "nil");
}

TEST(CloudPluginMessages, Equality) {
  // aEmpty and bEmpty each hold one key with an empty value, so only which key is present differs.
  // none leaves Configs null, while emptyMap holds a present empty map.
  cloudpb::GetOrgRetentionPluginConfigResponse aEmpty, bEmpty, ax, none, emptyMap, ax2;
  aEmpty.Configs = StringMap{{"a", ""}};
  bEmpty.Configs = StringMap{{"b", ""}};
  ax.Configs = StringMap{{"a", "x"}};
  ax2.Configs = StringMap{{"a", "x"}};
  emptyMap.Configs.emplace();

  // noEnabled has a null Enabled. falseEnabled and falseEnabled2 hold false with no kept bytes.
  // falseKept and falseKept2 hold false with the same kept bytes 10 01.
  cloudpb::UpdateRetentionPluginConfigRequest noEnabled, falseEnabled, falseEnabled2, falseKept, falseKept2, v1, v2;
  falseEnabled.Enabled = BoolW(false);
  falseEnabled2.Enabled = BoolW(false);
  falseKept.Enabled = BoolW(false, Kept("10 01"));
  falseKept2.Enabled = BoolW(false, Kept("10 01"));
  v1.Version = StrW("1");
  v2.Version = StrW("2");

  // nullElem holds a list with one null pointer, and emptyElem holds one pointer to an empty
  // Plugin. noList is null, while emptyList is present and empty.
  cloudpb::GetPluginsResponse nullElem, nullElem2, emptyElem, noList, emptyList;
  nullElem.Plugins = std::vector<std::shared_ptr<cloudpb::Plugin>>{nullptr};
  nullElem2.Plugins = std::vector<std::shared_ptr<cloudpb::Plugin>>{nullptr};
  emptyElem.Plugins.emplace({std::make_shared<cloudpb::Plugin>()});
  emptyList.Plugins.emplace();

  cloudpb::GetPluginsRequest retention, unknown;
  retention.Kind = cloudpb::PluginKind::PK_RETENTION;
  cloudpb::UpdateRetentionPluginConfigResponse r1, r2;
  // A typed null argument: Equal gives false for a real receiver, even one with no fields.
  const cloudpb::UpdateRetentionPluginConfigResponse* nullResp = nullptr;

  struct Case {
    const char* name;
    bool got, want;
  };
  // Maps compare keys as well as values, in both directions, and a null map equals an empty one. A
  // null wrapper never equals a present one, even one holding false, and kept bytes take part in
  // the comparison. A null list element differs from an empty message while two nulls match. A
  // message of another type is never equal.
  const std::vector<Case> cases = {
      // A key that the other map lacks makes the maps unequal, whatever the value.
      {"{a: empty} vs {b: empty}", aEmpty.Equal(&bEmpty), false},
      {"{b: empty} vs {a: empty}", bEmpty.Equal(&aEmpty), false},
      {"{a: x} vs an empty map", ax.Equal(&emptyMap), false},
      {"{a: x} vs {a: x}", ax.Equal(&ax2), true},
      {"null map vs empty map", none.Equal(&emptyMap), true},
      {"empty map vs null map", emptyMap.Equal(&none), true},
      {"Enabled absent vs holding false", noEnabled.Equal(&falseEnabled), false},
      {"Enabled holding false vs absent", falseEnabled.Equal(&noEnabled), false},
      {"both Enabled holding false", falseEnabled.Equal(&falseEnabled2), true},
      {"kept bytes differ", falseEnabled.Equal(&falseKept), false},
      {"same kept bytes", falseKept.Equal(&falseKept2), true},
      {"Version values differ", v1.Equal(&v2), false},
      {"one null plugin vs one empty plugin", nullElem.Equal(&emptyElem), false},
      {"one empty plugin vs one null plugin", emptyElem.Equal(&nullElem), false},
      {"a null plugin on both sides", nullElem.Equal(&nullElem2), true},
      {"no list vs empty list", noList.Equal(&emptyList), true},
      {"Kind differs", retention.Equal(&unknown), false},
      {"two update responses", r1.Equal(&r2), true},
      {"update response vs typed null", r1.Equal(nullResp), false},
      {"update response vs another type", r1.Equal(&retention), false},
  };
  // Each mismatch reports the case name through the streamed message.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CloudPluginMessages, GettersOnNull) {
  // Each free getter accepts a null message pointer and returns the field's zero value: PK_UNKNOWN
  // for the enum, an empty optional for maps and lists, an empty string, false, or a null wrapper
  // pointer. GetVersion returns a wrapper pointer for the update request but a string for the info
  // request; the overload is picked by the pointer's type.
  EXPECT_EQ(cloudpb::GetKind(static_cast<const cloudpb::GetPluginsRequest*>(nullptr)), cloudpb::PluginKind::PK_UNKNOWN);
  EXPECT_FALSE(cloudpb::GetPlugins(static_cast<const cloudpb::GetPluginsResponse*>(nullptr)).has_value());
  EXPECT_EQ(cloudpb::GetId(static_cast<const cloudpb::Plugin*>(nullptr)), "");
  EXPECT_FALSE(cloudpb::GetRetentionSupported(static_cast<const cloudpb::Plugin*>(nullptr)));
  EXPECT_FALSE(cloudpb::GetConfigs(static_cast<const cloudpb::GetRetentionPluginInfoResponse*>(nullptr)).has_value());
  EXPECT_EQ(cloudpb::GetEnabled(static_cast<const cloudpb::UpdateRetentionPluginConfigRequest*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetVersion(static_cast<const cloudpb::UpdateRetentionPluginConfigRequest*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetVersion(static_cast<const cloudpb::GetRetentionPluginInfoRequest*>(nullptr)), "");
  EXPECT_FALSE(cloudpb::GetInsecureTLS(static_cast<const cloudpb::GetOrgRetentionPluginConfigResponse*>(nullptr)));

  cloudpb::UpdateRetentionPluginConfigRequest u;
  u.Configs = StringMap{{"a", "b"}};
  u.Enabled = BoolW(true);
  // Comparing addresses shows that GetConfigs hands back the stored map itself, not a copy.
  EXPECT_EQ(&*cloudpb::GetConfigs(&u), &*u.Configs);
  // Reset returns fields to the unset state, leaving the map without a value and the wrapper null,
  // not merely empty or false.
  u.Reset();
  EXPECT_FALSE(u.Configs.has_value());
  EXPECT_EQ(u.Enabled, nullptr);
}

TEST(CloudPluginMessages, PluginKindNames) {
  // Names exist for 0 and 1 only. Any other value, negative ones included, prints as a decimal
  // number.
  EXPECT_EQ(cloudpb::String(cloudpb::PluginKind::PK_RETENTION), "PK_RETENTION");
  EXPECT_EQ(cloudpb::String(cloudpb::PluginKind::PK_UNKNOWN), "PK_UNKNOWN");
  EXPECT_EQ(cloudpb::String(static_cast<cloudpb::PluginKind>(2)), "2");
  EXPECT_EQ(cloudpb::String(static_cast<cloudpb::PluginKind>(-1)), "-1");
  // The name table has exactly these two entries. The same table is found in the registry under
  // the full enum name, and the reverse table there maps names back to numbers.
  const ovrt::EnumValueToName want = {{0, "PK_UNKNOWN"}, {1, "PK_RETENTION"}};
  EXPECT_EQ(cloudpb::PluginKind_name, want);
  const ovrt::EnumValueToName* registered = ovrt::FindEnumNames("ov.cloudapi.PluginKind");
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(*registered, want);
  const ovrt::EnumNameToValue* values = ovrt::FindEnumValues("ov.cloudapi.PluginKind");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->at("PK_RETENTION"), 1);
}

// ================================================================================================
// Retention script messages (last five calls of PluginService)
// ================================================================================================

std::shared_ptr<cloudpb::RetentionScript> ExampleScript() {
  // A fresh object is returned on each call, so cases that place it in lists or responses never
  // share an instance. Its 20 encoded bytes: 0a 04 10 01 18 02 is ScriptID (UUID field 2, HighBits
  // 1; field 3, LowBits 2), 12 02 61 62 is the name "ab", 20 3c is FrequencyS 60 (0x3c), 2a 04 10
  // 03 18 04 is one ClusterIDs element, and 38 01 is Enabled. That is 6+4+2+6+2 = 20 bytes, the
  // 0x14 prefix used below.
  auto s = std::make_shared<cloudpb::RetentionScript>();
  s->ScriptID = U(1, 2);
  s->ScriptName = "ab";
  s->FrequencyS = 60;
  s->ClusterIDs.emplace({U(3, 4)});
  s->Enabled = true;
  return s;
}

TEST(CloudRetentionScripts, EncodesToExactBytes) {
  const ovrt::Bytes script = Hex("0a 04 10 01 18 02 12 02 61 62 20 3c 2a 04 10 03 18 04 38 01");
  // minus1 is the ten-byte varint of -1 as a 64-bit value, reused for every negative number below.
  const ovrt::Bytes minus1 = Cat({Rep(0xff, 9), Hex("01")});
  // In RetentionScript, FrequencyS is field 4 (key 20) and ClusterIDs is field 5 (2a). A UUID with
  // both halves zero is still written as an element, 2a 00, while a present empty list writes
  // nothing at all.
  const std::vector<EncodeCase> cases = {
      {"script of the worked example", Make<cloudpb::RetentionScript>([](auto& m) { m = *ExampleScript(); }), script},
      {"as the Script of a response",
       Make<cloudpb::GetRetentionScriptResponse>([](auto& m) { m.Script = ExampleScript(); }),
       Cat({Hex("0a 14"), script})},
      {"as the only element of the list",
       Make<cloudpb::GetRetentionScriptsResponse>([](auto& m) { m.Scripts.emplace({ExampleScript()}); }),
       Cat({Hex("0a 14"), script})},
      {"two scripts, the second empty", Make<cloudpb::GetRetentionScriptsResponse>([](auto& m) {
         m.Scripts.emplace({ExampleScript(), std::make_shared<cloudpb::RetentionScript>()});
       }),
       Cat({Hex("0a 14"), script, Hex("0a 00")})},
      {"update request of the worked example", Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) {
         // In the update script request, ScriptName is field 2, Enabled field 4 and FrequencyS
         // field 5, an Int64Value. Holding 0, FrequencyS is written as the empty body 2a 00, just
         // as Enabled false is written as 22 00.
         m.ScriptName = StrW("x");
         m.Enabled = BoolW(false);
         m.FrequencyS = IntW(0);
       }),
       Hex("12 03 0a 01 78 22 00 2a 00")},
      {"FrequencyS -1 takes ten bytes", Make<cloudpb::RetentionScript>([](auto& m) { m.FrequencyS = -1; }),
       Cat({Hex("20"), minus1})},
      {"a zero UUID in ClusterIDs", Make<cloudpb::RetentionScript>([](auto& m) { m.ClusterIDs.emplace({U(0, 0)}); }),
       Hex("2a 00")},
      {"present empty ClusterIDs write nothing", Make<cloudpb::RetentionScript>([](auto& m) { m.ClusterIDs.emplace(); }),
       {}},
      {"PluginId and IsPreset", Make<cloudpb::RetentionScript>([](auto& m) {
         // Description is field 3, PluginId field 6 (key 32) and IsPreset field 8 (key 40).
         m.Description = "d"s;
         m.PluginId = "p"s;
         m.IsPreset = true;
       }),
       Hex("1a 01 64 32 01 70 40 01")},
      {"a zero UUID in the update request's ClusterIDs",
       Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) { m.ClusterIDs.emplace({U(0, 0)}); }), Hex("42 00")},
      {"every field of the update request", Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) {
         // ID U(1,0) is 0a 02 10 01, with the zero LowBits omitted. ScriptName "" is 12 00.
         // FrequencyS -1 has the body 08 plus ten varint bytes, eleven in all, hence 2a 0b.
         // ClusterIDs is field 8 (key 42), and each UUID is a separate element: U(0,3) is 42 02 18
         // 03 and U(0,0) is 42 00.
         m.ID = U(1, 0);
         m.ScriptName = StrW("");
         m.Description = StrW("d");
         m.Enabled = BoolW(true);
         m.FrequencyS = IntW(-1);
         m.Contents = StrW("c");
         m.ExportUrl = StrW("u");
         m.ClusterIDs.emplace({U(0, 3), U(0, 0)});
       }),
       Cat({Hex("0a 02 10 01 12 00 1a 03 0a 01 64 22 02 08 01 2a 0b 08"), minus1,
            Hex("32 03 0a 01 63 3a 03 0a 01 75 42 02 18 03 42 00")})},
      {"update wrappers write their kept bytes", Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) {
         // Kept bytes follow the value. FrequencyS 7 with kept 10 01 gives the body 08 07 10 01,
         // length 4. Enabled false writes only its kept 18 02.
         m.Enabled = BoolW(false, Kept("18 02"));
         m.FrequencyS = IntW(7, Kept("10 01"));
         m.ExportUrl = StrW("u", Kept("10 00"));
       }),
       Hex("22 02 18 02 2a 04 08 07 10 01 3a 05 0a 01 75 10 00")},
      {"every field of the create request", Make<cloudpb::CreateRetentionScriptRequest>([](auto& m) {
         // The create request numbers its fields 2, 3, 5, 6, 7, 8 and 9 (keys 12, 1a, 28, 32, 3a,
         // 42, 4a), leaving 1 and 4 unused. That is why 0a 00 and 20 3c decode below as skipped
         // fields.
         m.ScriptName = "a"s;
         m.Description = "d"s;
         m.FrequencyS = 5;
         m.Contents = "c"s;
         m.ExportUrl = "u"s;
         m.ClusterIDs.emplace({U(1, 2)});
         m.PluginId = "p"s;
       }),
       Hex("12 01 61 1a 01 64 28 05 32 01 63 3a 01 75 42 04 10 01 18 02 4a 01 70")},
      {"a zero UUID in the create request's ClusterIDs",
       Make<cloudpb::CreateRetentionScriptRequest>([](auto& m) { m.ClusterIDs.emplace({U(0, 0)}); }), Hex("42 00")},
      {"create FrequencyS -1", Make<cloudpb::CreateRetentionScriptRequest>([](auto& m) { m.FrequencyS = -1; }),
       Cat({Hex("28"), minus1})},
      {"get request with a zero ID",
       Make<cloudpb::GetRetentionScriptRequest>([](auto& m) { m.ID = U(0, 0); }), Hex("0a 00")},
      {"get request with a full-width ID", Make<cloudpb::GetRetentionScriptRequest>([](auto& m) {
         // Each half is a full 64-bit value needing ten bytes. With the keys 10 and 18 the body is
         // 1 + 10 + 1 + 10 = 22 bytes, 0x16.
         m.ID = U(~uint64_t{0}, ~uint64_t{0});
       }),
       Cat({Hex("0a 16 10"), minus1, Hex("18"), minus1})},
      {"get response strings",
       Make<cloudpb::GetRetentionScriptResponse>([](auto& m) {
         // Contents is field 2 and ExportURL field 3 of the get response; the Script pointer,
         // field 1, is left null and writes nothing.
         m.Contents = "c"s;
         m.ExportURL = "u"s;
       }),
       Hex("12 01 63 1a 01 75")},
      {"create response", Make<cloudpb::CreateRetentionScriptResponse>([](auto& m) { m.ID = U(1, 2); }),
       Hex("0a 04 10 01 18 02")},
      {"delete request", Make<cloudpb::DeleteRetentionScriptRequest>([](auto& m) { m.ID = U(0, 1); }), Hex("0a 02 18 01")},
      {"list request has no fields", Make<cloudpb::GetRetentionScriptsRequest>(), {}},
      {"update response has no fields", Make<cloudpb::UpdateRetentionScriptResponse>(), {}},
      {"delete response has no fields", Make<cloudpb::DeleteRetentionScriptResponse>(), {}},
      {"strings that are not UTF-8", Make<cloudpb::CreateRetentionScriptRequest>([](auto& m) { m.PluginId = "\xff"s; }),
       Hex("4a 01 ff"), false},
  };
  for (const auto& c : cases) CheckEncodes(c);
}

TEST(CloudRetentionScripts, Decodes) {
  // This is the compact text of a UUID present with both halves zero, as produced when a
  // zero-length element is decoded.
  const std::string zeroUUID = "&uuidpb.UUID{HighBits:0,LowBits:0,}";
  // 38 00 clears an Enabled already true, because a decoded scalar replaces the previous value. 20
  // 3c means FrequencyS in a script but is an unknown field to the create request. Repeated
  // singular messages merge: 0a 02 10 01 then 0a 02 18 02 gives one ID with HighBits 1 and LowBits
  // 2. 2a 00 is a UUID element in RetentionScript but a present Int64Value in the update request.
  const std::vector<DecodeCase> cases = {
      {"FrequencyS -1 back from ten bytes", Make<cloudpb::RetentionScript>(), Cat({Hex("20"), Rep(0xff, 9), Hex("01")}),
       With(kScript, "FrequencyS:0", "FrequencyS:-1")},
      {"38 00 makes Enabled false", Make<cloudpb::RetentionScript>([](auto& m) { m.Enabled = true; }), Hex("38 00"), kScript},
      {"Enabled from a varint with only bit 32", Make<cloudpb::RetentionScript>(), Hex("38 80 80 80 80 10"),
       With(kScript, "Enabled:false", "Enabled:true")},
      {"IsPreset", Make<cloudpb::RetentionScript>(), Hex("40 01"), With(kScript, "IsPreset:false", "IsPreset:true")},
      {"22 00 gives a present Enabled holding false", Make<cloudpb::UpdateRetentionScriptRequest>(), Hex("22 00"),
       With(kUpdateScript, "Enabled:nil", "Enabled:&types.BoolValue{Value:false,XXX_unrecognized:[],}")},
      {"42 00 42 00 gives two zero UUIDs", Make<cloudpb::CreateRetentionScriptRequest>(), Hex("42 00 42 00"),
       With(kCreateScript, "[]*UUID{}", "[]*UUID{" + zeroUUID + "," + zeroUUID + ",}")},
      {"20 3c is FrequencyS 60 in a script", Make<cloudpb::RetentionScript>(), Hex("20 3c"),
       With(kScript, "FrequencyS:0", "FrequencyS:60")},
      {"20 3c is skipped by the create request", Make<cloudpb::CreateRetentionScriptRequest>(), Hex("20 3c"), kCreateScript},
      {"0a 00 is skipped by the create request", Make<cloudpb::CreateRetentionScriptRequest>(), Hex("0a 00"), kCreateScript},
      {"2a 00 is a UUID element in a script", Make<cloudpb::RetentionScript>(), Hex("2a 00"),
       With(kScript, "[]*UUID{}", "[]*UUID{" + zeroUUID + ",}")},
      {"2a 00 is a present Int64Value in the update request", Make<cloudpb::UpdateRetentionScriptRequest>(), Hex("2a 00"),
       With(kUpdateScript, "FrequencyS:nil", "FrequencyS:&types.Int64Value{Value:0,XXX_unrecognized:[],}")},
      {"the two halves of a repeated ID merge", Make<cloudpb::GetRetentionScriptRequest>(), Hex("0a 02 10 01 0a 02 18 02"),
       "&GetRetentionScriptRequest{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},}"},
      {"the Script merges over two occurrences", Make<cloudpb::GetRetentionScriptResponse>(),
       Hex("0a 04 12 02 61 62 0a 04 1a 02 63 64"),
       With(kGetScriptResp, "Script:nil", "Script:" + With(With(kScript, "ScriptName:", "ScriptName:ab"), "Description:",
                                                          "Description:cd"))},
      {"Int64Value kept bytes add up", Make<cloudpb::UpdateRetentionScriptRequest>(), Hex("2a 04 08 07 10 01 2a 02 10 02"),
       With(kUpdateScript, "FrequencyS:nil", "FrequencyS:&types.Int64Value{Value:7,XXX_unrecognized:[16 1 16 2],}")},
      {"the worked example", Make<cloudpb::RetentionScript>(),
       Hex("0a 04 10 01 18 02 12 02 61 62 20 3c 2a 04 10 03 18 04 38 01"),
       "&RetentionScript{ScriptID:&uuidpb.UUID{HighBits:1,LowBits:2,},ScriptName:ab,Description:,FrequencyS:60,"
       "ClusterIDs:[]*UUID{&uuidpb.UUID{HighBits:3,LowBits:4,},},PluginId:,Enabled:true,IsPreset:false,}"},
      {"the list request skips well-formed fields", Make<cloudpb::GetRetentionScriptsRequest>(),
       Hex("08 01 12 00 19 00 00 00 00 00 00 00 00"), "&GetRetentionScriptsRequest{}"},
      {"strings that are not UTF-8", Make<cloudpb::CreateRetentionScriptRequest>(), Hex("4a 02 ff fe"),
       With(kCreateScript, "PluginId:", "PluginId:\xff\xfe")},
      // Failures.
      {"2a 00 in the create request", Make<cloudpb::CreateRetentionScriptRequest>(), Hex("2a 00"), kCreateScript,
       "proto: wrong wireType = 2 for field FrequencyS"},
      {"key 04 in a script", Make<cloudpb::RetentionScript>(), Hex("04"), kScript,
       "proto: RetentionScript: wiretype end group for non-group"},
      {"end group in the update request", Make<cloudpb::UpdateRetentionScriptRequest>(), Hex("0c"), kUpdateScript,
       "proto: UpdateRetentionScriptRequest: wiretype end group for non-group"},
      {"field number 0", Make<cloudpb::DeleteRetentionScriptRequest>(), Hex("00 00"), "&DeleteRetentionScriptRequest{ID:nil,}",
       "proto: DeleteRetentionScriptRequest: illegal tag 0 (wire type 0)"},
      {"18 01 in the get response", Make<cloudpb::GetRetentionScriptResponse>(), Hex("18 01"), kGetScriptResp,
       "proto: wrong wireType = 0 for field ExportURL"},
      {"18 01 in the update request", Make<cloudpb::UpdateRetentionScriptRequest>(), Hex("18 01"), kUpdateScript,
       "proto: wrong wireType = 0 for field Description"},
      {"ExportUrl with wire type 0", Make<cloudpb::CreateRetentionScriptRequest>(), Hex("38 00"), kCreateScript,
       "proto: wrong wireType = 0 for field ExportUrl"},
      {"ClusterIDs with wire type 0", Make<cloudpb::RetentionScript>(), Hex("28 00"), kScript,
       "proto: wrong wireType = 0 for field ClusterIDs"},
      {"end group in the list request", Make<cloudpb::GetRetentionScriptsRequest>(), Hex("0c"), "&GetRetentionScriptsRequest{}",
       "proto: GetRetentionScriptsRequest: wiretype end group for non-group"},
      {"field number 0 in the update response", Make<cloudpb::UpdateRetentionScriptResponse>(), Hex("00 00"),
       "&UpdateRetentionScriptResponse{}", "proto: UpdateRetentionScriptResponse: illegal tag 0 (wire type 0)"},
      {"a skipped field past the end in the delete response", Make<cloudpb::DeleteRetentionScriptResponse>(),
       Hex("0a 05 00"), "&DeleteRetentionScriptResponse{}", "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a group closed under another number is skipped whole", Make<cloudpb::DeleteRetentionScriptResponse>(),
       Hex("0b 08 01 14"), "&DeleteRetentionScriptResponse{}"},
      {"a UUID error passes unchanged and the UUID stays", Make<cloudpb::GetRetentionScriptRequest>(), Hex("0a 02 12 00"),
       "&GetRetentionScriptRequest{ID:" + zeroUUID + ",}", "proto: wrong wireType = 2 for field HighBits"},
      {"a UUID cut short", Make<cloudpb::CreateRetentionScriptResponse>(), Hex("0a 02 10 80"),
       "&CreateRetentionScriptResponse{ID:" + zeroUUID + ",}", "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"an Int64Value error passes unchanged", Make<cloudpb::UpdateRetentionScriptRequest>(), Hex("2a 02 0a 00"),
       With(kUpdateScript, "FrequencyS:nil", "FrequencyS:&types.Int64Value{Value:0,XXX_unrecognized:[],}"),
       "proto: wrong wireType = 2 for field Value"},
      {"FrequencyS of eleven bytes", Make<cloudpb::RetentionScript>(), Cat({Hex("20"), Rep(0xff, 10), Hex("01")}),
       With(kScript, "FrequencyS:0", "FrequencyS:-1"), "proto: integer overflow", cloudpb::ErrIntegerOverflow},
      {"a length whose end overflows", Make<cloudpb::RetentionScript>(), Hex("12 ff ff ff ff ff ff ff ff 7f"), kScript,
       "proto: negative length found during unmarshaling", cloudpb::ErrNegativeLength},
      {"a string past the end", Make<cloudpb::RetentionScript>(), Hex("32 05 61"), kScript, "unexpected EOF",
       ovrt::ErrUnexpectedEnd},
      {"a failing script stays on the list", Make<cloudpb::GetRetentionScriptsResponse>(), Hex("0a 01 20"),
       "&GetRetentionScriptsResponse{Scripts:[]*RetentionScript{" + kScript + ",},}", "unexpected EOF",
       ovrt::ErrUnexpectedEnd},
  };
  // 12 ff ff ff ff ff ff ff ff 7f is a length varint of 63 one-bits, 2^63 - 1, whose end position
  // overflows; it is reported as a negative length. 0b 08 01 14 opens a group as field 1 and
  // closes it with field 2's end-group key 14, and the skipper accepts it as one skipped field. 0a
  // 02 10 80 ends inside a varint whose continuation bit is set, leaving ID present at zero.
  for (const auto& c : cases) CheckDecodes(c);

  // A later empty occurrence of a wrapper leaves its value as it was.
  cloudpb::UpdateRetentionScriptRequest u;
  ASSERT_EQ(u.Unmarshal(Hex("12 03 0a 01 78")), nullptr);
  // The second call reads 12 00, an empty ScriptName body.
  ASSERT_EQ(u.Unmarshal(Hex("12 00")), nullptr);
  ASSERT_NE(u.ScriptName, nullptr);
  EXPECT_EQ(u.ScriptName->Value, "x");
  // The wrapper keeps "x" and gains no kept bytes; XXX_unrecognized stays without a value rather
  // than becoming an empty list.
  EXPECT_FALSE(u.ScriptName->XXX_unrecognized.has_value());

  // Two inputs in turn: lists receive the elements of both.
  cloudpb::RetentionScript s;
  ASSERT_EQ(s.Unmarshal(Hex("2a 02 10 01 12 01 61")), nullptr);
  // Unmarshal does not reset the message first. The second call replaces ScriptName with "b" but
  // appends its UUID, so ClusterIDs ends with (1,0) then (0,2).
  ASSERT_EQ(s.Unmarshal(Hex("2a 02 18 02 12 01 62")), nullptr);
  EXPECT_EQ(s.String(), With(With(kScript, "ScriptName:", "ScriptName:b"), "[]*UUID{}",
                             "[]*UUID{&uuidpb.UUID{HighBits:1,LowBits:0,},&uuidpb.UUID{HighBits:0,LowBits:2,},}"));
}

TEST(CloudRetentionScripts, CompactText) {
  // Int64Value kept bytes print in decimal like the other wrappers' (10 01 shows as 16 1), and a
  // negative value prints with its sign. A null and a present empty ClusterIDs both print as the
  // empty list literal.
  const std::vector<TextCase> cases = {
      {"script of the worked example", Make<cloudpb::RetentionScript>([](auto& m) { m = *ExampleScript(); }),
       "&RetentionScript{ScriptID:&uuidpb.UUID{HighBits:1,LowBits:2,},ScriptName:ab,Description:,FrequencyS:60,"
       "ClusterIDs:[]*UUID{&uuidpb.UUID{HighBits:3,LowBits:4,},},PluginId:,Enabled:true,IsPreset:false,}"},
      {"update request of the worked example", Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) {
         m.ScriptName = StrW("x");
         m.Enabled = BoolW(false);
         m.FrequencyS = IntW(0);
       }),
       "&UpdateRetentionScriptRequest{ID:nil,ScriptName:&types.StringValue{Value:x,XXX_unrecognized:[],},"
       "Description:nil,Enabled:&types.BoolValue{Value:false,XXX_unrecognized:[],},FrequencyS:&types.Int64Value{"
       "Value:0,XXX_unrecognized:[],},Contents:nil,ExportUrl:nil,ClusterIDs:[]*UUID{},}"},
      {"wrappers with kept bytes and a negative value", Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) {
         m.FrequencyS = IntW(-5, Kept("10 01"));
         m.Contents = StrW("c", Kept("18 00"));
       }),
       With(With(kUpdateScript, "FrequencyS:nil", "FrequencyS:&types.Int64Value{Value:-5,XXX_unrecognized:[16 1],}"),
            "Contents:nil", "Contents:&types.StringValue{Value:c,XXX_unrecognized:[24 0],}")},
      {"FrequencyS -1", Make<cloudpb::RetentionScript>([](auto& m) { m.FrequencyS = -1; }),
       With(kScript, "FrequencyS:0", "FrequencyS:-1")},
      {"a script with nothing set", Make<cloudpb::RetentionScript>(), kScript},
      {"an empty ClusterIDs list prints as a null one",
       Make<cloudpb::RetentionScript>([](auto& m) { m.ClusterIDs.emplace(); }), kScript},
      {"a null or empty Scripts", Make<cloudpb::GetRetentionScriptsResponse>(),
       "&GetRetentionScriptsResponse{Scripts:[]*RetentionScript{},}"},
      {"a null Script", Make<cloudpb::GetRetentionScriptResponse>(), kGetScriptResp},
      {"ExportURL and ExportUrl", Make<cloudpb::GetRetentionScriptResponse>([](auto& m) { m.ExportURL = "u"s; }),
       "&GetRetentionScriptResponse{Script:nil,Contents:,ExportURL:u,}"},
      {"create request", Make<cloudpb::CreateRetentionScriptRequest>([](auto& m) { m.ExportUrl = "u"s; }),
       With(kCreateScript, "ExportUrl:", "ExportUrl:u")},
      {"get request", Make<cloudpb::GetRetentionScriptRequest>([](auto& m) { m.ID = U(1, 2); }),
       "&GetRetentionScriptRequest{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},}"},
      {"create response", Make<cloudpb::CreateRetentionScriptResponse>(), "&CreateRetentionScriptResponse{ID:nil,}"},
      {"list request", Make<cloudpb::GetRetentionScriptsRequest>(), "&GetRetentionScriptsRequest{}"},
      {"update response", Make<cloudpb::UpdateRetentionScriptResponse>(), "&UpdateRetentionScriptResponse{}"},
      {"delete response", Make<cloudpb::DeleteRetentionScriptResponse>(), "&DeleteRetentionScriptResponse{}"},
  };
  for (const auto& c : cases) CheckString(c);
  // A typed null RetentionScript pointer prints nil.
  EXPECT_EQ(cloudpb::String(static_cast<const cloudpb::RetentionScript*>(nullptr)), "nil");
}

TEST(CloudRetentionScripts, SourceText) {
  const std::string scriptTail = "PluginId: \"\",\nEnabled: false,\nIsPreset: false,\n}";
  // The head and tail of the source form of an empty script. ScriptID and ClusterIDs lines go
  // between them only when present.
  const std::string scriptHead = "&cloudpb.RetentionScript{ScriptName: \"\",\nDescription: \"\",\nFrequencyS: 0,\n";
  // UUID halves print in hex (255 as 0xff, 16 as 0x10) while FrequencyS prints in decimal. A
  // wrapper holding 0 still prints, and an update request with nothing set prints no lines at all.
  // A present empty ClusterIDs prints its empty literal.
  const std::vector<TextCase> cases = {
      {"a script with nothing set", Make<cloudpb::RetentionScript>(), scriptHead + scriptTail},
      {"a present empty ClusterIDs", Make<cloudpb::RetentionScript>([](auto& m) { m.ClusterIDs.emplace(); }),
       scriptHead + "ClusterIDs: []*uuidpb.UUID{},\n" + scriptTail},
      {"IDs and a null list element", Make<cloudpb::RetentionScript>([](auto& m) {
         m.ScriptID = U(1, 2);
         // The null UUID element prints nil after the first element's full form.
         m.ClusterIDs = std::vector<std::shared_ptr<uuidpb::UUID>>{U(0, 255), nullptr};
         m.FrequencyS = -1;
       }),
       "&cloudpb.RetentionScript{ScriptID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\nScriptName: \"\",\n"
       "Description: \"\",\nFrequencyS: -1,\nClusterIDs: []*uuidpb.UUID{&uuidpb.UUID{HighBits: 0x0,\nLowBits: 0xff,\n}, "
       "nil},\n" +
           scriptTail},
      {"update request with nothing set", Make<cloudpb::UpdateRetentionScriptRequest>(),
       "&cloudpb.UpdateRetentionScriptRequest{}"},
      {"update request with FrequencyS holding 0",
       Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) { m.FrequencyS = IntW(0); }),
       "&cloudpb.UpdateRetentionScriptRequest{FrequencyS: &types.Int64Value{Value: 0,\n},\n}"},
      {"update request wrappers in declaration order", Make<cloudpb::UpdateRetentionScriptRequest>([](auto& m) {
         m.ID = U(0, 0);
         m.ScriptName = StrW("x");
         m.Enabled = BoolW(true, Kept("10 05"));
         m.ExportUrl = StrW("u");
         m.ClusterIDs.emplace();
       }),
       "&cloudpb.UpdateRetentionScriptRequest{ID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x0,\n},\n"
       "ScriptName: &types.StringValue{Value: \"x\",\n},\n"
       "Enabled: &types.BoolValue{Value: true,\nXXX_unrecognized:[]byte{0x10, 0x5},\n},\n"
       "ExportUrl: &types.StringValue{Value: \"u\",\n},\nClusterIDs: []*uuidpb.UUID{},\n}"},
      {"get response prints ExportURL", Make<cloudpb::GetRetentionScriptResponse>(),
       "&cloudpb.GetRetentionScriptResponse{Contents: \"\",\nExportURL: \"\",\n}"},
      {"get response with a Script", Make<cloudpb::GetRetentionScriptResponse>([](auto& m) {
         // A present empty Script prints the whole empty-script form, nested where the field's
         // value goes.
         m.Script = std::make_shared<cloudpb::RetentionScript>();
       }),
       "&cloudpb.GetRetentionScriptResponse{Script: " + scriptHead + scriptTail + ",\nContents: \"\",\nExportURL: \"\",\n}"},
      {"create request prints ExportUrl", Make<cloudpb::CreateRetentionScriptRequest>(),
       "&cloudpb.CreateRetentionScriptRequest{ScriptName: \"\",\nDescription: \"\",\nFrequencyS: 0,\nContents: \"\",\n"
       "ExportUrl: \"\",\nPluginId: \"\",\n}"},
      {"get request without ID", Make<cloudpb::GetRetentionScriptRequest>(), "&cloudpb.GetRetentionScriptRequest{}"},
      {"delete request with ID", Make<cloudpb::DeleteRetentionScriptRequest>([](auto& m) { m.ID = U(16, 0); }),
       "&cloudpb.DeleteRetentionScriptRequest{ID: &uuidpb.UUID{HighBits: 0x10,\nLowBits: 0x0,\n},\n}"},
      {"create response without ID", Make<cloudpb::CreateRetentionScriptResponse>(),
       "&cloudpb.CreateRetentionScriptResponse{}"},
      {"scripts with a null element", Make<cloudpb::GetRetentionScriptsResponse>([](auto& m) {
         // A list holding only a null pointer prints as a one-element literal, {nil}.
         m.Scripts = std::vector<std::shared_ptr<cloudpb::RetentionScript>>{nullptr};
       }),
       "&cloudpb.GetRetentionScriptsResponse{Scripts: []*cloudpb.RetentionScript{nil},\n}"},
      {"no scripts list", Make<cloudpb::GetRetentionScriptsResponse>(), "&cloudpb.GetRetentionScriptsResponse{}"},
      {"list request", Make<cloudpb::GetRetentionScriptsRequest>(), "&cloudpb.GetRetentionScriptsRequest{}"},
      {"update response", Make<cloudpb::UpdateRetentionScriptResponse>(), "&cloudpb.UpdateRetentionScriptResponse{}"},
      {"delete response", Make<cloudpb::DeleteRetentionScriptResponse>(), "&cloudpb.DeleteRetentionScriptResponse{}"},
  };
  for (const auto& c : cases) CheckSourceString(c);
  EXPECT_EQ(cloudpb::SourceString(static_cast<const cloudpb::UpdateRetentionScriptRequest*>(nullptr)), "nil");
}

TEST(CloudRetentionScripts, Equality) {
  // nullID and zeroID differ only in whether the pointer is set. lowDiffers and lowDiffers2 differ
  // only in LowBits.
  cloudpb::GetRetentionScriptRequest nullID, nullID2, zeroID, lowDiffers, lowDiffers2;
  zeroID.ID = U(0, 0);
  lowDiffers.ID = U(1, 2);
  lowDiffers2.ID = U(1, 3);

  // freqKept and freqKept2 hold the same value 5 with different kept bytes, while freq holds 5
  // with none.
  cloudpb::UpdateRetentionScriptRequest noEnabled, falseEnabled, freqKept, freqKept2, freq, names, names2;
  falseEnabled.Enabled = BoolW(false);
  freqKept.FrequencyS = IntW(5, Kept("10 01"));
  freqKept2.FrequencyS = IntW(5, Kept("10 02"));
  freq.FrequencyS = IntW(5);
  names.ScriptName = StrW("a");
  names2.ScriptName = StrW("b");

  cloudpb::RetentionScript f1, f2, nullList, emptyList, zeroElem, nullElem, otherElem;
  f1.FrequencyS = 1;
  // f2 is 1 + 2^32 = 4294967297, which matches f1 in its low 32 bits. The pair compares unequal
  // only if all 64 bits are compared.
  f2.FrequencyS = 1 + (int64_t{1} << 32);
  emptyList.ClusterIDs.emplace();
  zeroElem.ClusterIDs.emplace({U(0, 0)});
  // nullElem holds one null UUID pointer and zeroElem one present zero UUID. They compare unequal,
  // like the null and empty plugin pair.
  nullElem.ClusterIDs = std::vector<std::shared_ptr<uuidpb::UUID>>{nullptr};
  otherElem.ClusterIDs.emplace({U(0, 1)});

  cloudpb::GetRetentionScriptsResponse sNull, sNull2, sEmpty;
  // sNull and sNull2 each hold one null script pointer, and sEmpty one pointer to an empty
  // RetentionScript.
  sNull.Scripts = std::vector<std::shared_ptr<cloudpb::RetentionScript>>{nullptr};
  sNull2.Scripts = std::vector<std::shared_ptr<cloudpb::RetentionScript>>{nullptr};
  sEmpty.Scripts.emplace({std::make_shared<cloudpb::RetentionScript>()});

  cloudpb::GetRetentionScriptResponse noScript, noScript2, emptyScript;
  // emptyScript holds a present Script with nothing set, which is not equal to a null Script.
  emptyScript.Script = std::make_shared<cloudpb::RetentionScript>();

  cloudpb::DeleteRetentionScriptResponse d1, d2;
  cloudpb::UpdateRetentionScriptResponse u1;

  struct Case {
    const char* name;
    bool got, want;
  };
  // A null pointer and a present zero UUID are unequal in both directions. Kept bytes alone make
  // wrappers unequal, and two field-less messages of different types are unequal. The last case
  // shows that Equal also accepts an object rather than a pointer.
  const std::vector<Case> cases = {
      {"two null IDs", nullID.Equal(&nullID2), true},
      {"a null ID vs a zero UUID", nullID.Equal(&zeroID), false},
      {"a zero UUID vs a null ID", zeroID.Equal(&nullID), false},
      {"LowBits differ", lowDiffers.Equal(&lowDiffers2), false},
      {"Enabled absent vs holding false", noEnabled.Equal(&falseEnabled), false},
      {"FrequencyS kept bytes differ", freqKept.Equal(&freqKept2), false},
      {"FrequencyS kept bytes vs none", freqKept.Equal(&freq), false},
      {"ScriptName values differ", names.Equal(&names2), false},
      {"FrequencyS differs in the upper 32 bits", f1.Equal(&f2), false},
      {"null ClusterIDs vs empty", nullList.Equal(&emptyList), true},
      {"a zero UUID element vs another", zeroElem.Equal(&otherElem), false},
      {"a null element vs a zero UUID element", nullElem.Equal(&zeroElem), false},
      {"a null script vs an empty script", sNull.Equal(&sEmpty), false},
      {"null scripts on both sides", sNull.Equal(&sNull2), true},
      {"two null Scripts", noScript.Equal(&noScript2), true},
      {"a null Script vs an empty one", noScript.Equal(&emptyScript), false},
      {"two field-less responses", d1.Equal(&d2), true},
      {"field-less responses of two types", d1.Equal(&u1), false},
      {"a field-less response by value", d1.Equal(d2), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CloudRetentionScripts, GettersOnNull) {
  // The plain int64 FrequencyS gives 0 while the Int64Value one gives nullptr. Likewise the
  // script's Enabled gives false while the update request's gives a null wrapper. ExportURL and
  // ExportUrl getters follow each message's own spelling.
  EXPECT_EQ(cloudpb::GetFrequencyS(static_cast<const cloudpb::RetentionScript*>(nullptr)), 0);
  EXPECT_EQ(cloudpb::GetFrequencyS(static_cast<const cloudpb::UpdateRetentionScriptRequest*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetFrequencyS(static_cast<const cloudpb::CreateRetentionScriptRequest*>(nullptr)), 0);
  EXPECT_EQ(cloudpb::GetScriptID(static_cast<const cloudpb::RetentionScript*>(nullptr)), nullptr);
  EXPECT_FALSE(cloudpb::GetClusterIDs(static_cast<const cloudpb::RetentionScript*>(nullptr)).has_value());
  EXPECT_FALSE(cloudpb::GetEnabled(static_cast<const cloudpb::RetentionScript*>(nullptr)));
  EXPECT_EQ(cloudpb::GetEnabled(static_cast<const cloudpb::UpdateRetentionScriptRequest*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetScript(static_cast<const cloudpb::GetRetentionScriptResponse*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetExportURL(static_cast<const cloudpb::GetRetentionScriptResponse*>(nullptr)), "");
  EXPECT_EQ(cloudpb::GetExportUrl(static_cast<const cloudpb::UpdateRetentionScriptRequest*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetExportUrl(static_cast<const cloudpb::CreateRetentionScriptRequest*>(nullptr)), "");
  EXPECT_EQ(cloudpb::GetPluginId(static_cast<const cloudpb::CreateRetentionScriptRequest*>(nullptr)), "");
  EXPECT_EQ(cloudpb::GetID(static_cast<const cloudpb::DeleteRetentionScriptRequest*>(nullptr)), nullptr);
}

TEST(CloudRetentionScripts, FieldlessMessages) {
  cloudpb::GetRetentionScriptsRequest a;
  cloudpb::UpdateRetentionScriptResponse b;
  cloudpb::DeleteRetentionScriptResponse c;
  cloudpb::UpdateRetentionPluginConfigResponse d;
  // The four field-less messages are driven through the ovrt::Message base. Size is 0, Marshal
  // returns empty bytes without error, and MarshalTo succeeds into an empty span, writing 0 bytes.
  for (ovrt::Message* m : std::initializer_list<ovrt::Message*>{&a, &b, &c, &d}) {
    SCOPED_TRACE(m->ProtoName());
    EXPECT_EQ(m->Size(), 0);
    auto [bytes, err] = m->Marshal();
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(bytes.empty());
    auto [n, err2] = m->MarshalTo(std::span<uint8_t>());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err2, nullptr);
  }
  // XXX_Size and XXX_Marshal give the same empty results as the plain entry points.
  EXPECT_EQ(a.XXX_Size(), 0);
  EXPECT_EQ(d.XXX_Size(), 0);
  auto [x, xerr] = b.XXX_Marshal({}, false);
  EXPECT_EQ(xerr, nullptr);
  EXPECT_TRUE(x.empty());
}

TEST(CloudRetentionScripts, ShortBufferIsRefusedAndLeftUntouched) {
  // The example script needs 20 bytes. A 19-byte buffer filled with 0xee shows whether anything
  // gets written.
  cloudpb::RetentionScript s = *ExampleScript();
  ovrt::Bytes buf(19, 0xee);  // Size is 20
  auto [n, err] = s.MarshalTo(buf);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(ovrt::Is(err, ovrt::ErrShortBuffer));
  auto [n2, err2] = s.MarshalToSizedBuffer(buf);
  EXPECT_EQ(n2, 0);
  EXPECT_TRUE(ovrt::Is(err2, ovrt::ErrShortBuffer));
  // Both MarshalTo and MarshalToSizedBuffer refuse with ErrShortBuffer and report 0 bytes. Every
  // byte still holds 0xee, so the size check comes before any write.
  EXPECT_EQ(buf, Rep(0xee, 19));
}

// ================================================================================================
// Run-time hooks: dropping kept bytes, generic merge, field tags
// ================================================================================================

TEST(CloudPluginMessages, DiscardUnknownEmptiesTheWrappersKeptBytes) {
  cloudpb::UpdateRetentionPluginConfigRequest u;
  u.Version = StrW("1", Kept("18 01"));
  u.InsecureTLS = BoolW(true, Kept("10 05"));
  // XXX_DiscardUnknown clears the kept bytes inside each wrapper and keeps their values.
  u.XXX_DiscardUnknown();
  // Version "1" shrinks to 22 03 0a 01 31, and InsecureTLS true to 32 02 08 01.
  EXPECT_EQ(ToHex(u.Marshal().first), "22 03 0a 01 31 32 02 08 01");

  cloudpb::UpdateRetentionScriptRequest s;
  s.FrequencyS = IntW(7, Kept("10 01"));
  s.Enabled = BoolW(false, Kept("18 02"));
  ovrt::DiscardUnknown(&s);
  // The free ovrt::DiscardUnknown does the same through the message. Enabled false returns to the
  // empty body 22 00, and FrequencyS 7 to 2a 02 08 07.
  EXPECT_EQ(ToHex(s.Marshal().first), "22 00 2a 02 08 07");
}

TEST(CloudPluginMessages, MergeAsDecodingWould) {
  cloudpb::UpdateRetentionPluginConfigRequest dst, src;
  dst.PluginId = "p"s;
  dst.Configs = StringMap{{"a", "1"}};
  dst.Enabled = BoolW(false, Kept("10 01"));
  src.Configs = StringMap{{"a", "2"}, {"b", "3"}};
  src.Enabled = BoolW(true, Kept("10 02"));
  src.Version = StrW("v");
  // Merge follows decoding rules. src's empty PluginId leaves "p". Map entries from src replace
  // a's value and add b. Enabled takes src's true with kept bytes appended (10 01 then 10 02,
  // printed as 16 1 16 2), and Version is created from src.
  EXPECT_EQ(ovrt::Merge(&dst, src), nullptr);
  EXPECT_EQ(dst.String(),
            "&UpdateRetentionPluginConfigRequest{PluginId:p,Configs:map[string]string{a: 2,b: 3,},"
            "Enabled:&types.BoolValue{Value:true,XXX_unrecognized:[16 1 16 2],},"
            "Version:&types.StringValue{Value:v,XXX_unrecognized:[],},CustomExportUrl:nil,InsecureTLS:nil,"
            "DisablePresets:nil,}");

  cloudpb::RetentionScript a = *ExampleScript(), b;
  b.ScriptID = U(0, 9);
  b.ClusterIDs.emplace({U(5, 6)});
  b.FrequencyS = -1;
  // The script merges field by field too. ScriptID merges inside the UUID: HighBits 1 stays
  // because src's is 0, while LowBits becomes 9. FrequencyS -1 replaces 60 because it is nonzero.
  // ClusterIDs appends (5,6). ScriptName "ab" and Enabled true stay because src leaves them empty
  // and false.
  EXPECT_EQ(ovrt::Merge(&a, b), nullptr);
  EXPECT_EQ(a.String(),
            "&RetentionScript{ScriptID:&uuidpb.UUID{HighBits:1,LowBits:9,},ScriptName:ab,Description:,FrequencyS:-1,"
            "ClusterIDs:[]*UUID{&uuidpb.UUID{HighBits:3,LowBits:4,},&uuidpb.UUID{HighBits:5,LowBits:6,},},PluginId:,"
            "Enabled:true,IsPreset:false,}");
}

TEST(CloudPluginMessages, FieldTags) {
  struct Case {
    const char* name;
    std::span<const ovrt::FieldTag> tags;
    size_t i;
    ovrt::FieldTag want;
  };
  // Each FieldTag carries six strings: the field name, the protobuf tag (wire kind, number,
  // cardinality, names, syntax, enum type), the JSON tag, the oneof tag, and for maps the key and
  // value tags. The index is the field's position in declaration order, not its number: PluginId
  // of the create request sits at index 6 with number 9.
  const std::vector<Case> cases = {
      {"enum Kind", cloudpb::GetPluginsRequest::XXX_FieldTags(), 0,
       {"Kind", "varint,1,opt,name=kind,proto3,enum=ov.cloudapi.PluginKind", "kind,omitempty", "", "", ""}},
      {"list of plugins", cloudpb::GetPluginsResponse::XXX_FieldTags(), 0,
       {"Plugins", "bytes,1,rep,name=plugins,proto3", "plugins,omitempty", "", "", ""}},
      {"plugin Id", cloudpb::Plugin::XXX_FieldTags(), 1, {"Id", "bytes,2,opt,name=id,proto3", "id,omitempty", "", "", ""}},
      {"map with key and value tags", cloudpb::GetOrgRetentionPluginConfigResponse::XXX_FieldTags(), 0,
       {"Configs", "bytes,1,rep,name=configs,proto3", "configs,omitempty", "", "bytes,1,opt,name=key,proto3",
        "bytes,2,opt,name=value,proto3"}},
      {"json name where it differs", cloudpb::GetOrgRetentionPluginConfigResponse::XXX_FieldTags(), 2,
       {"InsecureTLS", "varint,3,opt,name=insecure_tls,json=insecureTls,proto3", "insecure_tls,omitempty", "", "", ""}},
      {"map of the update request", cloudpb::UpdateRetentionPluginConfigRequest::XXX_FieldTags(), 1,
       {"Configs", "bytes,2,rep,name=configs,proto3", "configs,omitempty", "", "bytes,1,opt,name=key,proto3",
        "bytes,2,opt,name=value,proto3"}},
      {"a wrapper", cloudpb::UpdateRetentionPluginConfigRequest::XXX_FieldTags(), 6,
       {"DisablePresets", "bytes,7,opt,name=disable_presets,json=disablePresets,proto3", "disable_presets,omitempty",
        "", "", ""}},
      {"AllowCustomExportURL", cloudpb::GetRetentionPluginInfoResponse::XXX_FieldTags(), 1,
       {"AllowCustomExportURL", "varint,2,opt,name=allow_custom_export_url,json=allowCustomExportUrl,proto3",
        "allow_custom_export_url,omitempty", "", "", ""}},
      {"int64 FrequencyS", cloudpb::RetentionScript::XXX_FieldTags(), 3,
       {"FrequencyS", "varint,4,opt,name=frequency_s,json=frequencyS,proto3", "frequency_s,omitempty", "", "", ""}},
      {"list of UUIDs", cloudpb::RetentionScript::XXX_FieldTags(), 4,
       {"ClusterIDs", "bytes,5,rep,name=cluster_ids,json=clusterIds,proto3", "cluster_ids,omitempty", "", "", ""}},
      {"Int64Value FrequencyS", cloudpb::UpdateRetentionScriptRequest::XXX_FieldTags(), 4,
       {"FrequencyS", "bytes,5,opt,name=frequency_s,json=frequencyS,proto3", "frequency_s,omitempty", "", "", ""}},
      {"ExportURL of the get response", cloudpb::GetRetentionScriptResponse::XXX_FieldTags(), 2,
       {"ExportURL", "bytes,3,opt,name=export_url,json=exportUrl,proto3", "export_url,omitempty", "", "", ""}},
      {"PluginId of the create request", cloudpb::CreateRetentionScriptRequest::XXX_FieldTags(), 6,
       {"PluginId", "bytes,9,opt,name=plugin_id,json=pluginId,proto3", "plugin_id,omitempty", "", "", ""}},
  };
  // Null and empty tag strings are taken as equal, so cases need not say which one an unused tag
  // holds.
  auto str = [](const char* s) { return std::string(s == nullptr ? "" : s); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the case before indexing past the span.
    ASSERT_LT(c.i, c.tags.size());
    const ovrt::FieldTag& t = c.tags[c.i];
    EXPECT_EQ(str(t.field), str(c.want.field));
    EXPECT_EQ(str(t.protobuf), str(c.want.protobuf));
    EXPECT_EQ(str(t.json), str(c.want.json));
    EXPECT_EQ(str(t.protobuf_oneof), str(c.want.protobuf_oneof));
    EXPECT_EQ(str(t.protobuf_key), str(c.want.protobuf_key));
    EXPECT_EQ(str(t.protobuf_val), str(c.want.protobuf_val));
  }
  // The create request has seven declared fields, and the delete response none.
  EXPECT_EQ(cloudpb::CreateRetentionScriptRequest::XXX_FieldTags().size(), 7u);
  EXPECT_TRUE(cloudpb::DeleteRetentionScriptResponse::XXX_FieldTags().empty());
}

// ================================================================================================
// Descriptors and registration of the plugin and retention messages
// ================================================================================================

TEST(CloudPluginMessages, DescriptorsAndRegistration) {
  google::protobuf::FileDescriptorProto fd;
  {
    // The file descriptor is held compressed. InflateFileDescriptor returns its raw bytes, which
    // parse as a FileDescriptorProto for checking names and nesting.
    auto [raw, err] = ovrt::InflateFileDescriptor(cloudpb::compressedFileDescriptor);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    ASSERT_TRUE(fd.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  }
// ROW pairs a message type's name with its descriptor accessor, its typeid and its index in the
// file's message list. The macro is undefined right after the table.
#define ROW(T, i) {#T, cloudpb::T::Descriptor(), &typeid(cloudpb::T), i}
  // Indexes 90 to 109 follow the file's declaration order, which places RetentionScript (98)
  // before GetRetentionPluginInfoResponse (99).
  const std::vector<RegCase> cases = {
      ROW(GetPluginsRequest, 90),
      ROW(GetPluginsResponse, 91),
      ROW(Plugin, 92),
      ROW(GetOrgRetentionPluginConfigRequest, 93),
      ROW(GetOrgRetentionPluginConfigResponse, 94),
      ROW(UpdateRetentionPluginConfigRequest, 95),
      ROW(UpdateRetentionPluginConfigResponse, 96),
      ROW(GetRetentionPluginInfoRequest, 97),
      ROW(RetentionScript, 98),
      ROW(GetRetentionPluginInfoResponse, 99),
      ROW(GetRetentionScriptsRequest, 100),
      ROW(GetRetentionScriptsResponse, 101),
      ROW(GetRetentionScriptRequest, 102),
      ROW(GetRetentionScriptResponse, 103),
      ROW(UpdateRetentionScriptRequest, 104),
      ROW(UpdateRetentionScriptResponse, 105),
      ROW(CreateRetentionScriptRequest, 106),
      ROW(CreateRetentionScriptResponse, 107),
      ROW(DeleteRetentionScriptRequest, 108),
      ROW(DeleteRetentionScriptResponse, 109),
  };
#undef ROW
  // The file declares 110 message types, so these 20 are its last.
  EXPECT_EQ(fd.message_type_size(), 110);
  // CheckRegistered gets each row along with the parsed file, the compressed bytes and the package
  // prefix of the full names.
  for (const auto& c : cases) CheckRegistered(c, fd, cloudpb::compressedFileDescriptor, "ov.cloudapi.");

  // The three map entries: nested at [i, 0], registered as maps from text to text.
  for (int parent : {94, 95, 99}) {
    const auto& msg = fd.message_type(parent);
    SCOPED_TRACE(msg.name());
    ASSERT_GE(msg.nested_type_size(), 1);
    EXPECT_EQ(msg.nested_type(0).name(), "ConfigsEntry");
    EXPECT_TRUE(msg.nested_type(0).options().map_entry());
    // The registry knows each entry under the parent's full name plus ".ConfigsEntry", with a
    // string value kind.
    const ovrt::MapType* mt = ovrt::FindMapType("ov.cloudapi." + msg.name() + ".ConfigsEntry");
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(mt->value_kind, ovrt::MapValueKind::kString);
  }

  const ovrt::DescriptorRef kind = cloudpb::EnumDescriptor(cloudpb::PluginKind{});
  EXPECT_EQ(kind.file.data(), cloudpb::compressedFileDescriptor.data());
  // EnumDescriptor points into the same compressed bytes (the same data pointer), with path {7},
  // the eighth top-level enum of the file.
  EXPECT_EQ(kind.path, std::vector<int>{7});
  ASSERT_GT(fd.enum_type_size(), 7);
  EXPECT_EQ(fd.enum_type(7).name(), "PluginKind");
  // The file is registered under its proto path, and the lookup hands back the very bytes cloudpb
  // holds.
  const std::span<const uint8_t>* file = ovrt::FindFile("src/api/proto/cloudpb/cloudapi.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->data(), cloudpb::compressedFileDescriptor.data());
}

}  // namespace
