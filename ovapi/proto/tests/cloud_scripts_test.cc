// The cloud API's script library (ScriptMgr) and autocomplete (AutocompleteService) messages:
// exact wire bytes both ways, sizes, decoder errors and partial state, equality, the two text
// forms, enum names, descriptors and registration. Every worked encoding is also read and
// re-encoded by the stock protobuf code of the same schema, as an independent judge of the bytes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/register.h"
#include "ovapi/proto/tests/schema_cases.h"
#include "ovapi/proto/vispb/vis.ov.h"
#include "runtime/registry.h"
#include "runtime/wire.h"

namespace {

using cloudpb::AutocompleteActionType;
using cloudpb::AutocompleteEntityKind;
using cloudpb::AutocompleteEntityState;

using namespace schema_cases;
using namespace schema_cases::cases;

// gtest takes ownership of the environment passed to AddGlobalTestEnvironment and runs its SetUp
// once before the first test of the binary; the constant exists only so that the call happens
// during static initialization, hence [[maybe_unused]].
[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new RegisterAllEnv);

// Builds a shared LiveViewMetadata for list and Metadata fields. The parameters follow field
// numbers 1 to 3 (ID, Desc, Name), which is the order the encoder writes them in. So LiveView("a",
// "", "b") encodes as 0a 01 61 1a 01 62, and the empty Desc is left out.
std::shared_ptr<cloudpb::LiveViewMetadata> LiveView(std::string id, std::string desc, std::string name) {
  auto m = std::make_shared<cloudpb::LiveViewMetadata>();
  m->ID = std::move(id);
  m->Desc = std::move(desc);
  m->Name = std::move(name);
  return m;
}

// Builds a shared ScriptMetadata and leaves Desc empty. The second parameter is Name, which is
// field 3. So Script("", "n", false) encodes as 1a 01 6e and writes neither the empty ID nor the
// false HasLiveView.
std::shared_ptr<cloudpb::ScriptMetadata> Script(std::string id, std::string name, bool live) {
  auto m = std::make_shared<cloudpb::ScriptMetadata>();
  m->ID = std::move(id);
  m->Name = std::move(name);
  m->HasLiveView = live;
  return m;
}

// Builds a shared AutocompleteSuggestion and leaves Description empty. MatchedIndexes is assigned
// a vector, so even an empty {} argument makes the list present rather than absent.
std::shared_ptr<cloudpb::AutocompleteSuggestion> Suggestion(AutocompleteEntityKind kind, std::string name,
                                                             std::vector<int64_t> matched,
                                                             AutocompleteEntityState state) {
  auto m = std::make_shared<cloudpb::AutocompleteSuggestion>();
  m->Kind = kind;
  m->Name = std::move(name);
  m->MatchedIndexes = std::move(matched);
  m->State = state;
  return m;
}

// A present Vis with no content. As a field of GetLiveViewContentsResp it still encodes as 1a 00
// and compares unequal to a null Vis, because the pointer, not the contents, decides whether a
// record field is there.
std::shared_ptr<vispb::Vis> EmptyVis() { return std::make_shared<vispb::Vis>(); }

// Vis holding one Vis_Variable with the given Name. For "v" the Vis alone is 0a 03 0a 01 76, since
// Variables is field 1 of Vis and Name is field 1 of the variable. A GetLiveViewContentsResp wraps
// those five bytes as 1a 05.
std::shared_ptr<vispb::Vis> VisWithVariable(std::string name) {
  auto v = std::make_shared<vispb::Vis_Variable>();
  v->Name = std::move(name);
  auto vis = std::make_shared<vispb::Vis>();
  // Variables is an optional list; emplace with a braced list makes it present, holding the one
  // shared variable.
  vis->Variables.emplace({v});
  return vis;
}

// ================================================================================================
// Script library (ScriptMgr)
// ================================================================================================

TEST(CloudScriptLibrary, EncodesToExactBytes) {
  // LiveViewMetadata{ID "a", Name "b"}. Key 0a is field 1 with wire type 2, followed by length 1
  // and the byte; key 1a is field 3. The record is 6 bytes long, which is why the list case wraps
  // it as 0a 06.
  const ovrt::Bytes a = Hex("0a 01 61 1a 01 62");
  // Key 20 is field 4 with wire type 0, so 20 01 is HasLiveView true. With the ID this makes 6
  // bytes, wrapped as 0a 06 in the scripts list case.
  const ovrt::Bytes scriptA = Hex("0a 02 73 31 20 01");  // ID "s1", HasLiveView
  // The second script carries only Name; its empty ID and false HasLiveView are skipped, which
  // leaves 3 bytes under 0a 03.
  const ovrt::Bytes scriptB = Hex("1a 01 6e");           // Name "n"
  // Each case pairs a record built by Make with the bytes it must encode to; {} means zero bytes.
  // The 200-byte ID needs a two-byte length because 200 is above 127: its low seven bits, 0x48,
  // with the continue bit set make c8, and 200 >> 7 = 1 gives 01.
  const std::vector<EncodeCase> cases = {
      {"live views request has no fields", Make<cloudpb::GetLiveViewsReq>(), {}},
      {"scripts request has no fields", Make<cloudpb::GetScriptsReq>(), {}},
      {"live view metadata with ID and Name", Make<cloudpb::LiveViewMetadata>([](auto& m) {
         m.ID = "a"s;
         m.Name = "b"s;
       }),
       a},
      {"live view metadata with every string empty", Make<cloudpb::LiveViewMetadata>(), {}},
      {"live view metadata with Desc only", Make<cloudpb::LiveViewMetadata>([](auto& m) { m.Desc = "d"s; }),
       Hex("12 01 64")},
      {"one live view in the list",
       Make<cloudpb::GetLiveViewsResp>([](auto& m) { m.LiveViews.emplace({LiveView("a", "", "b")}); }),
       Cat({Hex("0a 06"), a})},
      {"present empty live view list writes nothing",
       Make<cloudpb::GetLiveViewsResp>([](auto& m) { m.LiveViews.emplace(); }), {}},
      {"all-empty list element takes 0a 00",
       Make<cloudpb::GetLiveViewsResp>([](auto& m) { m.LiveViews.emplace({LiveView("", "", "")}); }),
       Hex("0a 00")},
      {"contents response with empty Metadata",
       Make<cloudpb::GetLiveViewContentsResp>([](auto& m) { m.Metadata = LiveView("", "", ""); }), Hex("0a 00")},
      {"contents response without Metadata", Make<cloudpb::GetLiveViewContentsResp>(), {}},
      {"contents response with Ovl script and empty Vis",
       Make<cloudpb::GetLiveViewContentsResp>([](auto& m) {
         // OvlContents is field 2 (12 02 61 62). The Vis is empty yet non-null, so it is still
         // written after OvlContents as the empty record 1a 00.
         m.OvlContents = "ab";
         m.Vis = EmptyVis();
       }),
       Hex("12 02 61 62 1a 00")},
      {"contents response with a Vis variable sized by Vis",
       Make<cloudpb::GetLiveViewContentsResp>([](auto& m) {
         // Metadata with ID "i" becomes 0a 03 0a 01 69. The Vis that follows is sized from the
         // Vis's own encoding, 5 bytes, hence 1a 05.
         m.Metadata = LiveView("i", "", "");
         m.Vis = VisWithVariable("v");
       }),
       Hex("0a 03 0a 01 69 1a 05 0a 03 0a 01 76")},
      {"script metadata with only HasLiveView", Make<cloudpb::ScriptMetadata>([](auto& m) { m.HasLiveView = true; }),
       Hex("20 01")},
      {"script metadata all empty", Make<cloudpb::ScriptMetadata>(), {}},
      {"script metadata every field", Make<cloudpb::ScriptMetadata>([](auto& m) {
         // With every ScriptMetadata field set, the output runs in field-number order 1 to 4,
         // giving the keys 0a, 12, 1a and 20.
         m.ID = "i"s;
         m.Desc = "d"s;
         m.Name = "n"s;
         m.HasLiveView = true;
       }),
       Hex("0a 01 69 12 01 64 1a 01 6e 20 01")},
      {"live view request with ID x",
       Make<cloudpb::GetLiveViewContentsReq>([](auto& m) { m.LiveViewID = "x"s; }), Hex("0a 01 78")},
      {"live view request with a 200-byte ID takes a two-byte length",
       Make<cloudpb::GetLiveViewContentsReq>([](auto& m) { m.LiveViewID = std::string(200, 'x'); }),
       Cat({Hex("0a c8 01"), Rep('x', 200)})},
      {"scripts in list order",
       Make<cloudpb::GetScriptsResp>([](auto& m) { m.Scripts.emplace({Script("s1", "", true), Script("", "n", false)}); }),
       Cat({Hex("0a 06"), scriptA, Hex("0a 03"), scriptB})},
      {"script request", Make<cloudpb::GetScriptContentsReq>([](auto& m) { m.ScriptID = "s"s; }), Hex("0a 01 73")},
      {"script contents with empty Metadata",
       Make<cloudpb::GetScriptContentsResp>([](auto& m) { m.Metadata = std::make_shared<cloudpb::ScriptMetadata>(); }),
       Hex("0a 00")},
      {"script contents with text", Make<cloudpb::GetScriptContentsResp>([](auto& m) {
         // Metadata is field 1, so its 0a 03 1a 01 6e comes before Contents (field 2, 12 02 70
         // 78), even though Name inside Metadata is field 3.
         m.Metadata = Script("", "n", false);
         m.Contents = "px";
       }),
       Hex("0a 03 1a 01 6e 12 02 70 78")},
      {"bytes that are not UTF-8 travel unchanged",
       Make<cloudpb::LiveViewMetadata>([](auto& m) { m.Desc = "\xff\xfe"; }), Hex("12 02 ff fe"), false},
  };
  for (const auto& c : cases) CheckEncodes(c);
}

// Both field-less requests must produce no bytes through every encoding entry point: Marshal,
// MarshalToSizedBuffer, XXX_Size, the free Size and XXX_Marshal.
TEST(CloudScriptLibrary, FieldlessRequestsEncodeToNothing) {
  cloudpb::GetLiveViewsReq lv;
  cloudpb::GetScriptsReq sc;
  // The loop calls through the ovrt::Message base pointer, so each type is reached through the
  // base interface and not through its concrete type.
  for (ovrt::Message* m : std::initializer_list<ovrt::Message*>{&lv, &sc}) {
    // Failures inside this iteration are tagged with the proto name of the record being checked.
    SCOPED_TRACE(m->ProtoName());
    auto [b, err] = m->Marshal();
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(b.empty());
    // none has one byte, but the span handed over has length 0. The 0xee sentinel staying in place
    // shows that encoding an empty record writes nothing outside the span.
    uint8_t none[1] = {0xee};
    auto [n, e2] = m->MarshalToSizedBuffer(std::span<uint8_t>(none, 0));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(e2, nullptr);
    EXPECT_EQ(none[0], 0xee);
  }
  EXPECT_EQ(lv.XXX_Size(), 0);
  // The free Size takes a typed pointer and reports 0 for a null record.
  EXPECT_EQ(cloudpb::Size(static_cast<const cloudpb::GetScriptsReq*>(nullptr)), 0);
  // XXX_Marshal starts from an empty buffer; the result staying empty shows that nothing is
  // appended for a record without fields.
  auto [x, xerr] = sc.XXX_Marshal({}, false);
  EXPECT_EQ(xerr, nullptr);
  EXPECT_TRUE(x.empty());
}

// ID "abc" sizes to 5 bytes: key 0a, length 03 and three bytes. A 4-byte buffer is one byte short,
// so both entry points must refuse with ErrShortBuffer and report 0 bytes written.
TEST(CloudScriptLibrary, ShortBufferIsRefusedAndLeftUntouched) {
  cloudpb::LiveViewMetadata m;
  m.ID = "abc";
  ovrt::Bytes buf(4, 0xee);  // Size is 5
  auto [n, err] = m.MarshalTo(buf);
  EXPECT_EQ(n, 0);
  // ovrt::Is matches the error's identity rather than its text.
  EXPECT_TRUE(ovrt::Is(err, ovrt::ErrShortBuffer));
  auto [n2, err2] = m.MarshalToSizedBuffer(buf);
  EXPECT_EQ(n2, 0);
  EXPECT_TRUE(ovrt::Is(err2, ovrt::ErrShortBuffer));
  // This is checked after both calls, so neither of them may have written any part of the record
  // before refusing.
  EXPECT_EQ(ToHex(buf), "ee ee ee ee");
}

TEST(CloudScriptLibrary, Decodes) {
  // Compact text of a present Vis that holds nothing. Its three lists print as empty, and the type
  // carries the vispb qualifier because it belongs to the other package.
  const std::string emptyVis = "&vispb.Vis{Variables:[]*Vis_Variable{},Widgets:[]*Widget{},GlobalFuncs:[]*Vis_GlobalFunc{},}";
  // Each case decodes its input into the record from Make, which may already hold data. It then
  // compares the compact text and, for failures, the error text and optionally the error identity.
  // Worked keys: 20 80 80 80 80 10 gives field 4 the value 2^32, which the bool reads as true
  // because any nonzero value counts. 0a followed by nine ff and 01 is a length of 2^64 - 1, read
  // as -1 and refused. Ten ff bytes before 01 make an eleven-byte key, one byte more than a 64-bit
  // varint can use.
  const std::vector<DecodeCase> cases = {
      {"empty input leaves the record as it was",
       Make<cloudpb::GetLiveViewContentsResp>([](auto& m) { m.OvlContents = "keep"; }), {},
       "&GetLiveViewContentsResp{Metadata:nil,OvlContents:keep,Vis:nil,}"},
      {"0a 00 gives one all-empty live view", Make<cloudpb::GetLiveViewsResp>(), Hex("0a 00"),
       "&GetLiveViewsResp{LiveViews:[]*LiveViewMetadata{&LiveViewMetadata{ID:,Desc:,Name:,},},}"},
      {"0a 00 gives a present empty script Metadata", Make<cloudpb::GetScriptContentsResp>(), Hex("0a 00"),
       "&GetScriptContentsResp{Metadata:&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:false,},Contents:,}"},
      {"a repeated Metadata merges into one record", Make<cloudpb::GetLiveViewContentsResp>(),
       Hex("0a 03 0a 01 61 0a 03 1a 01 62"),
       "&GetLiveViewContentsResp{Metadata:&LiveViewMetadata{ID:a,Desc:,Name:b,},OvlContents:,Vis:nil,}"},
      {"the same bytes give two list elements", Make<cloudpb::GetLiveViewsResp>(), Hex("0a 03 0a 01 61 0a 03 1a 01 62"),
       "&GetLiveViewsResp{LiveViews:[]*LiveViewMetadata{&LiveViewMetadata{ID:a,Desc:,Name:,},"
       "&LiveViewMetadata{ID:,Desc:,Name:b,},},}"},
      {"the last string wins", Make<cloudpb::ScriptMetadata>(), Hex("1a 01 61 1a 01 62"),
       "&ScriptMetadata{ID:,Desc:,Name:b,HasLiveView:false,}"},
      {"HasLiveView from 20 02", Make<cloudpb::ScriptMetadata>(), Hex("20 02"),
       "&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:true,}"},
      {"HasLiveView from a long varint with only bit 32", Make<cloudpb::ScriptMetadata>(), Hex("20 80 80 80 80 10"),
       "&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:true,}"},
      {"HasLiveView 20 00 is false again",
       Make<cloudpb::ScriptMetadata>([](auto& m) { m.HasLiveView = true; }), Hex("20 00"),
       "&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:false,}"},
      {"field 5 of every well-formed kind is skipped", Make<cloudpb::ScriptMetadata>(),
       Hex("28 96 01 29 01 02 03 04 05 06 07 08 2a 02 61 62 2d 01 02 03 04 2b 08 01 2c"),
       "&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:false,}"},
      {"field-less request skips well-formed fields", Make<cloudpb::GetScriptsReq>(), Hex("08 01 12 01 61 1d 00 00 00 00"),
       "&GetScriptsReq{}"},
      {"strings that are not UTF-8", Make<cloudpb::LiveViewMetadata>(), Hex("12 02 ff fe"),
       "&LiveViewMetadata{ID:,Desc:\xff\xfe,Name:,}"},
      // Failures.
      {"HasLiveView with wire type 2", Make<cloudpb::ScriptMetadata>(), Hex("22 01 61"),
       "&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:false,}", "proto: wrong wireType = 2 for field HasLiveView"},
      {"ID with wire type 0", Make<cloudpb::ScriptMetadata>(), Hex("08 01"),
       "&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:false,}", "proto: wrong wireType = 0 for field ID"},
      {"LiveViews with wire type 0", Make<cloudpb::GetLiveViewsResp>(), Hex("08 01"),
       "&GetLiveViewsResp{LiveViews:[]*LiveViewMetadata{},}", "proto: wrong wireType = 0 for field LiveViews"},
      {"OvlContents with wire type 5", Make<cloudpb::GetLiveViewContentsResp>(), Hex("15 00 00 00 00"),
       "&GetLiveViewContentsResp{Metadata:nil,OvlContents:,Vis:nil,}",
       "proto: wrong wireType = 5 for field OvlContents"},
      {"end group in a field-less request", Make<cloudpb::GetScriptsReq>(), Hex("0c"), "&GetScriptsReq{}",
       "proto: GetScriptsReq: wiretype end group for non-group"},
      {"field number 0 in a field-less request", Make<cloudpb::GetLiveViewsReq>(), Hex("00 00"), "&GetLiveViewsReq{}",
       "proto: GetLiveViewsReq: illegal tag 0 (wire type 0)"},
      {"key 04: the wire type is tested before the number", Make<cloudpb::GetLiveViewsReq>(), Hex("04"),
       "&GetLiveViewsReq{}", "proto: GetLiveViewsReq: wiretype end group for non-group"},
      {"wire type 7 rejected by the skip routine", Make<cloudpb::GetScriptsReq>(), Hex("0f"), "&GetScriptsReq{}",
       "proto: illegal wireType 7"},
      {"an unclosed group", Make<cloudpb::GetScriptsReq>(), Hex("0b 08 01"), "&GetScriptsReq{}", "unexpected EOF",
       ovrt::ErrUnexpectedEnd},
      {"a skipped group, then an end of group outside any group", Make<cloudpb::LiveViewMetadata>(),
       Hex("23 08 01 24 24"), "&LiveViewMetadata{ID:,Desc:,Name:,}",
       "proto: LiveViewMetadata: wiretype end group for non-group"},
      {"a string running past the end", Make<cloudpb::LiveViewMetadata>(), Hex("0a 05 61"),
       "&LiveViewMetadata{ID:,Desc:,Name:,}", "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a key cut short", Make<cloudpb::LiveViewMetadata>(), Hex("8a"), "&LiveViewMetadata{ID:,Desc:,Name:,}",
       "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a negative length", Make<cloudpb::LiveViewMetadata>(), Cat({Hex("0a"), Rep(0xff, 9), Hex("01")}),
       "&LiveViewMetadata{ID:,Desc:,Name:,}", "proto: negative length found during unmarshaling",
       cloudpb::ErrNegativeLength},
      {"a key of eleven bytes", Make<cloudpb::LiveViewMetadata>(), Cat({Rep(0xff, 10), Hex("01")}),
       "&LiveViewMetadata{ID:,Desc:,Name:,}", "proto: integer overflow", cloudpb::ErrIntegerOverflow},
      {"a skipped field running past the end", Make<cloudpb::ScriptMetadata>(), Hex("2a 05 61"),
       "&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:false,}", "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a failing element stays on the list", Make<cloudpb::GetLiveViewsResp>(), Hex("0a 02 08 01"),
       "&GetLiveViewsResp{LiveViews:[]*LiveViewMetadata{&LiveViewMetadata{ID:,Desc:,Name:,},},}",
       "proto: wrong wireType = 0 for field ID"},
      {"a Vis error passes unchanged and the Vis stays", Make<cloudpb::GetLiveViewContentsResp>(), Hex("1a 01 0c"),
       "&GetLiveViewContentsResp{Metadata:nil,OvlContents:,Vis:" + emptyVis + ",}",
       "proto: Vis: wiretype end group for non-group"},
      {"a Vis length error is the Vis package's own value", Make<cloudpb::GetLiveViewContentsResp>(),
       Cat({Hex("1a 0b 0a"), Rep(0xff, 9), Hex("01")}),
       "&GetLiveViewContentsResp{Metadata:nil,OvlContents:,Vis:" + emptyVis + ",}",
       "proto: negative length found during unmarshaling", vispb::ErrNegativeLength},
  };
  // Group cases worked through. Key 0b is field 1 with wire type 3 (start group); with no closing
  // 0c, the skip runs out of input. 23 opens a group for field 4 that 24 closes, so the second 24
  // is an end of group outside any group. Key 04 is field 0 with wire type 4, and the end-group
  // error wins because the wire type is tested first.
  for (const auto& c : cases) CheckDecodes(c);

  // A Vis met twice: the second occurrence appends to the Variables of the first.
  cloudpb::GetLiveViewContentsResp r;
  // Each 1a 05 carries a Vis with one variable, "v" and then "w". The second Vis is decoded into
  // the Vis the first one created, so the variable list grows instead of being replaced.
  ASSERT_EQ(r.Unmarshal(Hex("1a 05 0a 03 0a 01 76 1a 05 0a 03 0a 01 77")), nullptr);
  ASSERT_NE(r.Vis, nullptr);
  // Variables is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(r.Vis->Variables.has_value());
  ASSERT_EQ(r.Vis->Variables->size(), 2u);
  EXPECT_EQ((*r.Vis->Variables)[0]->Name, "v");
  EXPECT_EQ((*r.Vis->Variables)[1]->Name, "w");

  // The Vis package's error value, not the cloud package's.
  cloudpb::GetLiveViewContentsResp bad;
  // Length 0b (11) covers 0a, nine ff bytes and 01 inside the Vis, so the negative length is found
  // by the Vis decoder.
  ovrt::Error err = bad.Unmarshal(Cat({Hex("1a 0b 0a"), Rep(0xff, 9), Hex("01")}));
  // The two packages keep separate error values, so the Vis error must not match
  // cloudpb::ErrNegativeLength even though its text is the same.
  EXPECT_FALSE(ovrt::Is(err, cloudpb::ErrNegativeLength));
}

// Unmarshal does not reset the record first. List fields gain elements, and a singular record
// field is decoded into the record already there.
TEST(CloudScriptLibrary, DecodingTwiceMerges) {
  cloudpb::GetScriptsResp s;
  // 0a 02 0a 00 is one script element holding a zero-length ID, which adds an all-empty element;
  // the second call appends a script with Name "n" after it.
  ASSERT_EQ(s.Unmarshal(Hex("0a 02 0a 00")), nullptr);
  ASSERT_EQ(s.Unmarshal(Hex("0a 03 1a 01 6e")), nullptr);
  EXPECT_EQ(s.String(),
            "&GetScriptsResp{Scripts:[]*ScriptMetadata{&ScriptMetadata{ID:,Desc:,Name:,HasLiveView:false,},"
            "&ScriptMetadata{ID:,Desc:,Name:n,HasLiveView:false,},},}");

  cloudpb::GetScriptContentsResp c;
  // Metadata 0a 02 20 01 sets HasLiveView, and 12 01 61 sets Contents to "a". The second call's 0a
  // 03 0a 01 69 merges ID "i" into that same Metadata, so HasLiveView stays true and Contents is
  // kept.
  ASSERT_EQ(c.Unmarshal(Hex("0a 02 20 01 12 01 61")), nullptr);
  ASSERT_EQ(c.Unmarshal(Hex("0a 03 0a 01 69")), nullptr);
  EXPECT_EQ(c.String(), "&GetScriptContentsResp{Metadata:&ScriptMetadata{ID:i,Desc:,Name:,HasLiveView:true,},Contents:a,}");
}

// Compact text names nested types without their package, prints absent and empty lists alike,
// prints a null record field as nil and writes strings unquoted.
TEST(CloudScriptLibrary, CompactText) {
  const std::vector<TextCase> cases = {
      {"live view list of the worked example",
       Make<cloudpb::GetLiveViewsResp>([](auto& m) { m.LiveViews.emplace({LiveView("a", "", "b")}); }),
       "&GetLiveViewsResp{LiveViews:[]*LiveViewMetadata{&LiveViewMetadata{ID:a,Desc:,Name:b,},},}"},
      {"absent and empty lists print alike", Make<cloudpb::GetLiveViewsResp>(),
       "&GetLiveViewsResp{LiveViews:[]*LiveViewMetadata{},}"},
      {"contents with an empty Vis qualified as vispb.Vis", Make<cloudpb::GetLiveViewContentsResp>([](auto& m) {
         m.OvlContents = "ab";
         m.Vis = EmptyVis();
       }),
       "&GetLiveViewContentsResp{Metadata:nil,OvlContents:ab,Vis:&vispb.Vis{Variables:[]*Vis_Variable{},"
       "Widgets:[]*Widget{},GlobalFuncs:[]*Vis_GlobalFunc{},},}"},
      {"scripts request", Make<cloudpb::GetScriptsReq>(), "&GetScriptsReq{}"},
      {"live views request", Make<cloudpb::GetLiveViewsReq>(), "&GetLiveViewsReq{}"},
      {"live view request", Make<cloudpb::GetLiveViewContentsReq>([](auto& m) { m.LiveViewID = "x"s; }),
       "&GetLiveViewContentsReq{LiveViewID:x,}"},
      {"script request", Make<cloudpb::GetScriptContentsReq>([](auto& m) { m.ScriptID = "s"s; }),
       "&GetScriptContentsReq{ScriptID:s,}"},
      {"script contents with null Metadata", Make<cloudpb::GetScriptContentsResp>([](auto& m) { m.Contents = "c"s; }),
       "&GetScriptContentsResp{Metadata:nil,Contents:c,}"},
      {"scripts list", Make<cloudpb::GetScriptsResp>([](auto& m) { m.Scripts.emplace({Script("i", "n", true)}); }),
       "&GetScriptsResp{Scripts:[]*ScriptMetadata{&ScriptMetadata{ID:i,Desc:,Name:n,HasLiveView:true,},},}"},
  };
  for (const auto& c : cases) CheckString(c);
  // The free String reports a null record as nil.
  EXPECT_EQ(cloudpb::String(static_cast<const cloudpb::GetLiveViewContentsResp*>(nullptr)), "nil");

  // Only the outermost Vis is qualified; the names inside stay as Vis prints them.
  cloudpb::GetLiveViewContentsResp r;
  // Only the start is compared. rfind at position 0 can match only at 0, so it acts as a
  // starts-with test, and the rest of the output is left to what Vis prints for itself.
  r.Vis = VisWithVariable("v");
  EXPECT_EQ(r.String().rfind("&GetLiveViewContentsResp{Metadata:nil,OvlContents:,Vis:&vispb.Vis{Variables:"
                             "[]*Vis_Variable{&Vis_Variable{Name:v,",
                             0),
            0u)
      << r.String();
}

// Source text quotes and escapes strings and qualifies types with their package. Each field ends
// with a comma and a newline. Absent lists and null record fields are left out, but present empty
// lists and empty scalars are still printed.
TEST(CloudScriptLibrary, SourceText) {
  // In the escaping case the quote, the newline and the byte 0xff of a"b, newline, 0xff come out
  // as \", \n and \xff inside the quotes.
  const std::vector<TextCase> cases = {
      {"live views request", Make<cloudpb::GetLiveViewsReq>(), "&cloudpb.GetLiveViewsReq{}"},
      {"scripts request", Make<cloudpb::GetScriptsReq>(), "&cloudpb.GetScriptsReq{}"},
      {"absent list: no line", Make<cloudpb::GetLiveViewsResp>(), "&cloudpb.GetLiveViewsResp{}"},
      {"present empty list", Make<cloudpb::GetLiveViewsResp>([](auto& m) { m.LiveViews.emplace(); }),
       "&cloudpb.GetLiveViewsResp{LiveViews: []*cloudpb.LiveViewMetadata{},\n}"},
      {"list of two", Make<cloudpb::GetLiveViewsResp>([](auto& m) {
         // Two elements are joined by ", " inside one literal, and each nested record ends with
         // its own closing brace.
         m.LiveViews.emplace({LiveView("a", "", ""), LiveView("", "", "b")});
       }),
       "&cloudpb.GetLiveViewsResp{LiveViews: []*cloudpb.LiveViewMetadata{&cloudpb.LiveViewMetadata{ID: \"a\",\n"
       "Desc: \"\",\nName: \"\",\n}, &cloudpb.LiveViewMetadata{ID: \"\",\nDesc: \"\",\nName: \"b\",\n}},\n}"},
      {"only OvlContents set", Make<cloudpb::GetLiveViewContentsResp>([](auto& m) { m.OvlContents = "px.display()"; }),
       "&cloudpb.GetLiveViewContentsResp{OvlContents: \"px.display()\",\n}"},
      {"empty OvlContents still printed", Make<cloudpb::GetLiveViewContentsResp>(),
       "&cloudpb.GetLiveViewContentsResp{OvlContents: \"\",\n}"},
      {"Metadata present", Make<cloudpb::GetLiveViewContentsResp>([](auto& m) { m.Metadata = LiveView("", "", ""); }),
       "&cloudpb.GetLiveViewContentsResp{Metadata: &cloudpb.LiveViewMetadata{ID: \"\",\nDesc: \"\",\nName: \"\",\n},\n"
       "OvlContents: \"\",\n}"},
      {"quoted strings escape", Make<cloudpb::GetLiveViewContentsReq>([](auto& m) { m.LiveViewID = "a\"b\n\xff"; }),
       "&cloudpb.GetLiveViewContentsReq{LiveViewID: \"a\\\"b\\n\\xff\",\n}"},
      {"script metadata", Make<cloudpb::ScriptMetadata>([](auto& m) { m.HasLiveView = true; }),
       "&cloudpb.ScriptMetadata{ID: \"\",\nDesc: \"\",\nName: \"\",\nHasLiveView: true,\n}"},
      {"scripts: absent list", Make<cloudpb::GetScriptsResp>(), "&cloudpb.GetScriptsResp{}"},
      {"scripts: present empty list", Make<cloudpb::GetScriptsResp>([](auto& m) { m.Scripts.emplace(); }),
       "&cloudpb.GetScriptsResp{Scripts: []*cloudpb.ScriptMetadata{},\n}"},
      {"script request", Make<cloudpb::GetScriptContentsReq>(), "&cloudpb.GetScriptContentsReq{ScriptID: \"\",\n}"},
      {"script contents", Make<cloudpb::GetScriptContentsResp>([](auto& m) {
         // A present but empty Metadata prints every field of ScriptMetadata, HasLiveView false
         // included.
         m.Metadata = std::make_shared<cloudpb::ScriptMetadata>();
         m.Contents = "c"s;
       }),
       "&cloudpb.GetScriptContentsResp{Metadata: &cloudpb.ScriptMetadata{ID: \"\",\nDesc: \"\",\nName: \"\",\n"
       "HasLiveView: false,\n},\nContents: \"c\",\n}"},
  };
  for (const auto& c : cases) CheckSourceString(c);
  // The free SourceString also reports a null record as nil.
  EXPECT_EQ(cloudpb::SourceString(static_cast<const cloudpb::GetScriptsResp*>(nullptr)), "nil");

  // A present Vis prints its own source-like dump, headed "&vispb.Vis{".
  cloudpb::GetLiveViewContentsResp r;
  r.Vis = VisWithVariable("v");
  // vispb::SourceString gives the Vis's own dump, which the outer record must embed unchanged
  // after "Vis: ". Metadata is null and is left out, while the empty OvlContents is still printed.
  const std::string vis = vispb::SourceString(r.Vis.get());
  EXPECT_EQ(vis.rfind("&vispb.Vis{", 0), 0u) << vis;
  EXPECT_EQ(r.SourceString(), "&cloudpb.GetLiveViewContentsResp{OvlContents: \"\",\nVis: " + vis + ",\n}");
}

// Equal accepts nullptr, a typed null pointer, a pointer, a value or a shared_ptr. Records compare
// by content, so two separate LiveView objects with the same ID are equal. A null Vis and a
// present empty Vis are not equal, and a record never equals one of another type.
TEST(CloudScriptLibrary, Equality) {
  cloudpb::GetScriptsReq req, other;
  // A typed null pointer; against a real request it compares unequal, like no argument at all.
  const cloudpb::GetScriptsReq* nullReq = nullptr;
  cloudpb::GetLiveViewsReq liveReq;

  cloudpb::GetLiveViewContentsResp nullVis, emptyVis;
  emptyVis.Vis = EmptyVis();
  cloudpb::GetLiveViewContentsResp visV, visW;
  visV.Vis = VisWithVariable("v");
  visW.Vis = VisWithVariable("w");
  cloudpb::GetLiveViewContentsResp metaA, metaB;
  metaA.Metadata = LiveView("a", "", "");
  metaB.Metadata = LiveView("a", "", "");

  // absent has no LiveViews list, empty has a present list with no elements, and one has a single
  // all-empty element. The first two compare equal.
  cloudpb::GetLiveViewsResp absent, empty, one;
  empty.LiveViews.emplace();
  one.LiveViews.emplace({LiveView("", "", "")});

  // The same two scripts in opposite order; lists compare element by element in order.
  cloudpb::GetScriptsResp ab, ba;
  ab.Scripts.emplace({Script("a", "", false), Script("b", "", false)});
  ba.Scripts.emplace({Script("b", "", false), Script("a", "", false)});

  cloudpb::ScriptMetadata live, notLive;
  live.HasLiveView = true;

  // got is computed when the vector is built, so every Equal call has already run before the first
  // check.
  struct Case {
    const char* name;
    bool got, want;
  };
  // Two nulls are equal whether the second is a typed null or an empty EqualArg; a null against a
  // real request is not.
  const std::vector<Case> cases = {
      {"request vs empty argument", req.Equal(nullptr), false},
      {"request vs typed null", req.Equal(nullReq), false},
      {"request vs another request", req.Equal(&other), true},
      {"request vs a request by value", req.Equal(other), true},
      {"request vs shared pointer", req.Equal(std::make_shared<cloudpb::GetScriptsReq>()), true},
      {"request vs live views request", req.Equal(&liveReq), false},
      {"null vs typed null", cloudpb::Equal(nullReq, ovrt::EqualArg(nullReq)), true},
      {"null vs empty argument", cloudpb::Equal(nullReq, ovrt::EqualArg()), true},
      {"null vs a request", cloudpb::Equal(nullReq, ovrt::EqualArg(&req)), false},
      {"null Vis vs present empty Vis", nullVis.Equal(&emptyVis), false},
      {"present empty Vis vs null Vis", emptyVis.Equal(&nullVis), false},
      {"Vis compared by its contents", visV.Equal(&visW), false},
      {"equal Metadata", metaA.Equal(&metaB), true},
      {"Metadata vs none", metaA.Equal(&nullVis), false},
      {"absent vs present empty list", absent.Equal(&empty), true},
      {"empty list vs one element", empty.Equal(&one), false},
      {"scripts in another order", ab.Equal(&ba), false},
      {"HasLiveView differs", live.Equal(&notLive), false},
      {"a record vs a record of another type", live.Equal(LiveView("", "", "").get()), false},
  };
  // Each mismatch is reported with the case name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The free getters accept null and return the zero value of each field: an absent list, a null
// pointer, an empty string and false.
TEST(CloudScriptLibrary, GettersOnNull) {
  EXPECT_FALSE(cloudpb::GetLiveViews(static_cast<const cloudpb::GetLiveViewsResp*>(nullptr)).has_value());
  EXPECT_EQ(cloudpb::GetVis(static_cast<const cloudpb::GetLiveViewContentsResp*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetMetadata(static_cast<const cloudpb::GetScriptContentsResp*>(nullptr)), nullptr);
  EXPECT_EQ(cloudpb::GetOvlContents(static_cast<const cloudpb::GetLiveViewContentsResp*>(nullptr)), "");
  EXPECT_FALSE(cloudpb::GetHasLiveView(static_cast<const cloudpb::ScriptMetadata*>(nullptr)));
  cloudpb::GetLiveViewContentsResp r;
  r.Vis = EmptyVis();
  // GetVis hands back the same shared Vis, as the equal raw pointers show.
  EXPECT_EQ(cloudpb::GetVis(&r).get(), r.Vis.get());
  // Reset drops the Vis pointer back to null.
  r.Reset();
  EXPECT_EQ(r.Vis, nullptr);
}

// ================================================================================================
// Autocomplete (AutocompleteService)
// ================================================================================================

TEST(CloudAutocomplete, EncodesToExactBytes) {
  // -1 as a 64-bit varint is the value 2^64 - 1. Nine ff bytes carry 63 bits with the continue bit
  // set, and the final 01 carries the 64th bit, so each negative int64 or sign-extended enum here
  // takes ten bytes.
  const ovrt::Bytes minus1 = Cat({Rep(0xff, 9), Hex("01")});
  // Key 18 is field 3 as a varint, and AAT_SELECT is 2. Key 10 is CursorPos, field 2. The packed
  // run 22 03 for MatchedIndexes 1 and 300 counts one byte for 1 and two for 300; with -1 and 0
  // the length is 0b, ten bytes plus one.
  const std::vector<EncodeCase> cases = {
      {"Action AAT_SELECT",
       Make<cloudpb::AutocompleteRequest>([](auto& m) { m.Action = AutocompleteActionType::AAT_SELECT; }),
       Hex("18 02")},
      {"CursorPos -1 takes ten bytes", Make<cloudpb::AutocompleteRequest>([](auto& m) { m.CursorPos = -1; }),
       Cat({Hex("10"), minus1})},
      {"CursorPos -1 and Action AAT_EDIT", Make<cloudpb::AutocompleteRequest>([](auto& m) {
         // The ten bytes of CursorPos come first and Action's 18 01 after them, in field-number
         // order.
         m.CursorPos = -1;
         m.Action = AutocompleteActionType::AAT_EDIT;
       }),
       Cat({Hex("10"), minus1, Hex("18 01")})},
      {"every request field", Make<cloudpb::AutocompleteRequest>([](auto& m) {
         m.Input = "i"s;
         // 300 is 0x12c. Its low seven bits, 0x2c, with the continue bit set make ac, and 300 >> 7
         // = 2 gives 02, hence 10 ac 02.
         m.CursorPos = 300;
         m.Action = AutocompleteActionType::AAT_EDIT;
         m.ClusterUID = "c"s;
       }),
       Hex("0a 01 69 10 ac 02 18 01 22 01 63")},
      {"MatchedIndexes 1 and 300 packed",
       Make<cloudpb::AutocompleteSuggestion>([](auto& m) { m.MatchedIndexes = std::vector<int64_t>{1, 300}; }),
       Hex("22 03 01 ac 02")},
      {"present empty MatchedIndexes writes nothing",
       Make<cloudpb::AutocompleteSuggestion>([](auto& m) { m.MatchedIndexes.emplace(); }), {}},
      {"MatchedIndexes -1 counts ten bytes in the run",
       Make<cloudpb::AutocompleteSuggestion>([](auto& m) { m.MatchedIndexes = std::vector<int64_t>{-1, 0}; }),
       Cat({Hex("22 0b"), minus1, Hex("00")})},
      {"suggestion of the worked example", Make<cloudpb::AutocompleteSuggestion>([](auto& m) {
         // The whole record is copy-assigned from the helper's shared object. Kind AEK_POD is 1
         // and State AES_RUNNING is 2, which gives 08 01 and 28 02 around Name and the packed run
         // 22 03 00 ac 02.
         m = *Suggestion(AutocompleteEntityKind::AEK_POD, "a", {0, 300}, AutocompleteEntityState::AES_RUNNING);
       }),
       Hex("08 01 12 01 61 22 03 00 ac 02 28 02")},
      {"Kind -1 takes ten bytes",
       Make<cloudpb::AutocompleteSuggestion>([](auto& m) { m.Kind = static_cast<AutocompleteEntityKind>(-1); }),
       Cat({Hex("08"), minus1})},
      {"Description", Make<cloudpb::AutocompleteSuggestion>([](auto& m) { m.Description = "d"s; }), Hex("1a 01 64")},
      {"RequiredArgTypes AEK_POD and AEK_NODE", Make<cloudpb::AutocompleteFieldRequest>([](auto& m) {
         // AEK_POD is 1 and AEK_NODE is 5; they are written as one packed run under field 3: 1a 02
         // 01 05.
         m.RequiredArgTypes = std::vector{AutocompleteEntityKind::AEK_POD, AutocompleteEntityKind::AEK_NODE};
       }),
       Hex("1a 02 01 05")},
      {"field request of the worked example", Make<cloudpb::AutocompleteFieldRequest>([](auto& m) {
         m.Input = "ab";
         // FieldType is field 2, so AEK_SVC, which is 2, becomes 10 02 between Input and the run.
         m.FieldType = AutocompleteEntityKind::AEK_SVC;
         m.RequiredArgTypes = std::vector{AutocompleteEntityKind::AEK_POD, AutocompleteEntityKind::AEK_NODE};
       }),
       Hex("0a 02 61 62 10 02 1a 02 01 05")},
      {"RequiredArgTypes -1 sign-extended to ten bytes", Make<cloudpb::AutocompleteFieldRequest>([](auto& m) {
         // The enum's -1 is sign-extended to 64 bits before encoding, so the run is ten bytes
         // long, 1a 0a.
         m.RequiredArgTypes = std::vector{static_cast<AutocompleteEntityKind>(-1)};
       }),
       Cat({Hex("1a 0a"), minus1})},
      {"ClusterUID of the field request",
       Make<cloudpb::AutocompleteFieldRequest>([](auto& m) { m.ClusterUID = "u"s; }), Hex("22 01 75")},
      {"HasAdditionalMatches and no suggestions",
       Make<cloudpb::AutocompleteFieldResponse>([](auto& m) { m.HasAdditionalMatches = true; }), Hex("10 01")},
      {"two all-empty suggestions", Make<cloudpb::AutocompleteFieldResponse>([](auto& m) {
         // Each empty suggestion is still present, so each writes its key and a zero length, 0a
         // 00.
         m.Suggestions.emplace({std::make_shared<cloudpb::AutocompleteSuggestion>(),
                                std::make_shared<cloudpb::AutocompleteSuggestion>()});
       }),
       Hex("0a 00 0a 00")},
      {"tab suggestion of the worked example", Make<cloudpb::TabSuggestion>([](auto& m) {
         // TabIndex 2 becomes 08 02, ExecutableAfterSelect becomes 10 01, and one empty suggestion
         // under field 3 becomes 1a 00: six bytes in all.
         m.TabIndex = 2;
         m.ExecutableAfterSelect = true;
         m.Suggestions.emplace({std::make_shared<cloudpb::AutocompleteSuggestion>()});
       }),
       Hex("08 02 10 01 1a 00")},
      {"TabIndex -1", Make<cloudpb::TabSuggestion>([](auto& m) { m.TabIndex = -1; }), Cat({Hex("08"), minus1})},
      {"response of the worked example", Make<cloudpb::AutocompleteResponse>([](auto& m) {
         auto tab = std::make_shared<cloudpb::TabSuggestion>();
         tab->TabIndex = 2;
         tab->ExecutableAfterSelect = true;
         tab->Suggestions.emplace({std::make_shared<cloudpb::AutocompleteSuggestion>()});
         m.FormattedInput = "x"s;
         // The six-byte tab suggestion sits under field 3 of the response as 1a 06, after
         // FormattedInput "x" as 0a 01 78.
         m.TabSuggestions.emplace({tab});
       }),
       Hex("0a 01 78 1a 06 08 02 10 01 1a 00")},
      {"IsExecutable", Make<cloudpb::AutocompleteResponse>([](auto& m) { m.IsExecutable = true; }), Hex("10 01")},
  };
  for (const auto& c : cases) CheckEncodes(c);
}

TEST(CloudAutocomplete, Decodes) {
  // Compact text of a suggestion with nothing set: enum fields print the name of 0, and number
  // lists print as [].
  const std::string emptySuggestion =
      "&AutocompleteSuggestion{Kind:AEK_UNKNOWN,Name:,Description:,MatchedIndexes:[],State:AES_UNKNOWN,}";
  const std::string emptyFieldRequest = "&AutocompleteFieldRequest{Input:,FieldType:AEK_UNKNOWN,RequiredArgTypes:[],ClusterUID:,}";
  // 18 01 18 05 gives one RequiredArgTypes element per key, 1a 02 01 05 gives the same pair
  // packed, and the two forms may be mixed. 08 80 80 80 80 10 carries 2^32 for Kind; its low 32
  // bits are 0, so Kind is AEK_UNKNOWN, while the same varint makes the bool IsExecutable true.
  // Key 18 01 sets Action in a request but appends AEK_POD in a field request, because field 3
  // differs between the two types.
  const std::vector<DecodeCase> cases = {
      {"RequiredArgTypes as single elements", Make<cloudpb::AutocompleteFieldRequest>(), Hex("18 01 18 05"),
       "&AutocompleteFieldRequest{Input:,FieldType:AEK_UNKNOWN,RequiredArgTypes:[AEK_POD AEK_NODE],ClusterUID:,}"},
      {"RequiredArgTypes packed", Make<cloudpb::AutocompleteFieldRequest>(), Hex("1a 02 01 05"),
       "&AutocompleteFieldRequest{Input:,FieldType:AEK_UNKNOWN,RequiredArgTypes:[AEK_POD AEK_NODE],ClusterUID:,}"},
      {"RequiredArgTypes mixed", Make<cloudpb::AutocompleteFieldRequest>(), Hex("18 01 1a 01 05"),
       "&AutocompleteFieldRequest{Input:,FieldType:AEK_UNKNOWN,RequiredArgTypes:[AEK_POD AEK_NODE],ClusterUID:,}"},
      {"RequiredArgTypes -1 and unnamed 7", Make<cloudpb::AutocompleteFieldRequest>(),
       Cat({Hex("1a 0b"), Rep(0xff, 9), Hex("01 07")}),
       "&AutocompleteFieldRequest{Input:,FieldType:AEK_UNKNOWN,RequiredArgTypes:[-1 7],ClusterUID:,}"},
      {"MatchedIndexes runs and single elements append in order", Make<cloudpb::AutocompleteSuggestion>(),
       Hex("22 02 01 02 20 03 22 01 04"),
       "&AutocompleteSuggestion{Kind:AEK_UNKNOWN,Name:,Description:,MatchedIndexes:[1 2 3 4],State:AES_UNKNOWN,}"},
      {"MatchedIndexes -1 back from ten bytes", Make<cloudpb::AutocompleteSuggestion>(),
       Cat({Hex("22 0a"), Rep(0xff, 9), Hex("01")}),
       "&AutocompleteSuggestion{Kind:AEK_UNKNOWN,Name:,Description:,MatchedIndexes:[-1],State:AES_UNKNOWN,}"},
      {"a run of length 0 adds nothing",
       Make<cloudpb::AutocompleteSuggestion>([](auto& m) { m.MatchedIndexes = std::vector<int64_t>{5}; }), Hex("22 00"),
       "&AutocompleteSuggestion{Kind:AEK_UNKNOWN,Name:,Description:,MatchedIndexes:[5],State:AES_UNKNOWN,}"},
      {"Kind -1 back from ten bytes", Make<cloudpb::AutocompleteSuggestion>(), Cat({Hex("08"), Rep(0xff, 9), Hex("01")}),
       "&AutocompleteSuggestion{Kind:-1,Name:,Description:,MatchedIndexes:[],State:AES_UNKNOWN,}"},
      {"Kind keeps the low 32 bits only", Make<cloudpb::AutocompleteSuggestion>(), Hex("08 80 80 80 80 10"),
       emptySuggestion},
      {"Kind 9 has no name", Make<cloudpb::AutocompleteSuggestion>(), Hex("08 09"),
       "&AutocompleteSuggestion{Kind:9,Name:,Description:,MatchedIndexes:[],State:AES_UNKNOWN,}"},
      {"CursorPos -1 back from ten bytes", Make<cloudpb::AutocompleteRequest>(), Cat({Hex("10"), Rep(0xff, 9), Hex("01")}),
       "&AutocompleteRequest{Input:,CursorPos:-1,Action:AAT_UNKNOWN,ClusterUID:,}"},
      {"IsExecutable from 10 02", Make<cloudpb::AutocompleteResponse>(), Hex("10 02"),
       "&AutocompleteResponse{FormattedInput:,IsExecutable:true,TabSuggestions:[]*TabSuggestion{},}"},
      {"IsExecutable from a long varint", Make<cloudpb::AutocompleteResponse>(), Hex("10 80 80 80 80 10"),
       "&AutocompleteResponse{FormattedInput:,IsExecutable:true,TabSuggestions:[]*TabSuggestion{},}"},
      {"18 01 sets Action of a request", Make<cloudpb::AutocompleteRequest>(), Hex("18 01"),
       "&AutocompleteRequest{Input:,CursorPos:0,Action:AAT_EDIT,ClusterUID:,}"},
      {"18 01 appends AEK_POD in a field request", Make<cloudpb::AutocompleteFieldRequest>(), Hex("18 01"),
       "&AutocompleteFieldRequest{Input:,FieldType:AEK_UNKNOWN,RequiredArgTypes:[AEK_POD],ClusterUID:,}"},
      {"0a 00 gives one empty suggestion", Make<cloudpb::AutocompleteFieldResponse>(), Hex("0a 00"),
       "&AutocompleteFieldResponse{Suggestions:[]*AutocompleteSuggestion{" + emptySuggestion +
           ",},HasAdditionalMatches:false,}"},
      {"nested tab suggestions", Make<cloudpb::AutocompleteResponse>(), Hex("0a 01 78 1a 06 08 02 10 01 1a 00"),
       "&AutocompleteResponse{FormattedInput:x,IsExecutable:false,TabSuggestions:[]*TabSuggestion{&TabSuggestion{"
       "TabIndex:2,ExecutableAfterSelect:true,Suggestions:[]*AutocompleteSuggestion{" +
           emptySuggestion + ",},},},}"},
      // Failures.
      {"18 01 in a response", Make<cloudpb::AutocompleteResponse>(), Hex("18 01"),
       "&AutocompleteResponse{FormattedInput:,IsExecutable:false,TabSuggestions:[]*TabSuggestion{},}",
       "proto: wrong wireType = 0 for field TabSuggestions"},
      {"MatchedIndexes with wire type 1", Make<cloudpb::AutocompleteSuggestion>(), Hex("21 00 00 00 00 00 00 00 00"),
       emptySuggestion, "proto: wrong wireType = 1 for field MatchedIndexes"},
      {"RequiredArgTypes with wire type 5", Make<cloudpb::AutocompleteFieldRequest>(), Hex("1d 00 00 00 00"),
       emptyFieldRequest, "proto: wrong wireType = 5 for field RequiredArgTypes"},
      {"State with wire type 2", Make<cloudpb::AutocompleteSuggestion>(), Hex("2a 00"), emptySuggestion,
       "proto: wrong wireType = 2 for field State"},
      {"end group in a tab suggestion", Make<cloudpb::TabSuggestion>(), Hex("0c"),
       "&TabSuggestion{TabIndex:0,ExecutableAfterSelect:false,Suggestions:[]*AutocompleteSuggestion{},}",
       "proto: TabSuggestion: wiretype end group for non-group"},
      {"field number 0", Make<cloudpb::AutocompleteRequest>(), Hex("02 00"),
       "&AutocompleteRequest{Input:,CursorPos:0,Action:AAT_UNKNOWN,ClusterUID:,}",
       "proto: AutocompleteRequest: illegal tag 0 (wire type 2)"},
      {"a run element cut by the end of the input", Make<cloudpb::AutocompleteSuggestion>(), Hex("22 01 80"),
       emptySuggestion, "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a run longer than the input", Make<cloudpb::AutocompleteSuggestion>(), Hex("22 05 00"), emptySuggestion,
       "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a run with a negative length", Make<cloudpb::AutocompleteFieldRequest>(), Cat({Hex("1a"), Rep(0xff, 9), Hex("01")}),
       emptyFieldRequest, "proto: negative length found during unmarshaling", cloudpb::ErrNegativeLength},
      {"CursorPos of eleven bytes", Make<cloudpb::AutocompleteRequest>(), Cat({Hex("10"), Rep(0xff, 10), Hex("01")}),
       "&AutocompleteRequest{Input:,CursorPos:-1,Action:AAT_UNKNOWN,ClusterUID:,}", "proto: integer overflow",
       cloudpb::ErrIntegerOverflow},
      {"a cut CursorPos holds the bits read", Make<cloudpb::AutocompleteRequest>(), Hex("10 ff"),
       "&AutocompleteRequest{Input:,CursorPos:127,Action:AAT_UNKNOWN,ClusterUID:,}", "unexpected EOF",
       ovrt::ErrUnexpectedEnd},
      {"run elements before a failure stay", Make<cloudpb::AutocompleteSuggestion>(), Hex("22 03 01 02 80"),
       "&AutocompleteSuggestion{Kind:AEK_UNKNOWN,Name:,Description:,MatchedIndexes:[1 2],State:AES_UNKNOWN,}",
       "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"a failing suggestion stays on the list", Make<cloudpb::TabSuggestion>(), Hex("1a 02 10 01"),
       "&TabSuggestion{TabIndex:0,ExecutableAfterSelect:false,Suggestions:[]*AutocompleteSuggestion{" +
           emptySuggestion + ",},}",
       "proto: wrong wireType = 0 for field Name"},
      // A read inside a packed run stays within the run: an element that begins inside the run and
      // would end behind it is refused instead of taking the bytes that follow the run.
      {"a run element crossing the run's end", Make<cloudpb::AutocompleteSuggestion>(), Hex("22 01 80 01 28 02"),
       emptySuggestion, "unexpected EOF", ovrt::ErrUnexpectedEnd},
      {"an enum run element crossing the run's end", Make<cloudpb::AutocompleteFieldRequest>(), Hex("1a 01 80 01"),
       emptyFieldRequest, "unexpected EOF", ovrt::ErrUnexpectedEnd},
  };
  // The failure texts show partial state. A varint cut after ff keeps the 127 read so far, and an
  // eleven-byte CursorPos keeps the -1 built from its first ten bytes. Run elements read before a
  // failure stay, and a suggestion that fails remains on its list.
  for (const auto& c : cases) CheckDecodes(c);

  // The stock code refuses a run element that crosses the run's end, too.
  bool parsed = true;
  // parsed is set to true before each call, so a false result proves that the stock parser itself
  // refused the bytes. In 22 01 80 01 the one-byte run holds 80, whose continue bit points at the
  // 01 outside the run.
  StockReencode("ov.cloudapi.AutocompleteSuggestion", Hex("22 01 80 01 28 02"), &parsed);
  EXPECT_FALSE(parsed);
  parsed = true;
  StockReencode("ov.cloudapi.AutocompleteFieldRequest", Hex("1a 01 80 01"), &parsed);
  EXPECT_FALSE(parsed);

  // A run of length 0 leaves an absent list absent.
  cloudpb::AutocompleteSuggestion s;
  // A packed run of length 0 adds no element and does not make the absent MatchedIndexes present.
  ASSERT_EQ(s.Unmarshal(Hex("22 00")), nullptr);
  EXPECT_FALSE(s.MatchedIndexes.has_value());

  // A bool read from a long varint is written back as 01; mixed enum input is written packed.
  cloudpb::AutocompleteResponse r;
  // The six-byte varint decodes to true, which encodes back as 10 01 rather than as the six input
  // bytes.
  ASSERT_EQ(r.Unmarshal(Hex("10 80 80 80 80 10")), nullptr);
  EXPECT_EQ(ToHex(r.Marshal().first), "10 01");
  cloudpb::AutocompleteFieldRequest f;
  // One unpacked and one packed element decode to [AEK_POD AEK_NODE], which then encodes as a
  // single packed run.
  ASSERT_EQ(f.Unmarshal(Hex("18 01 1a 01 05")), nullptr);
  EXPECT_EQ(ToHex(f.Marshal().first), "1a 02 01 05");
}

// The first call sets Kind 1, Name "a" and MatchedIndexes [1]. In the second call, Name "b"
// replaces "a", 20 02 is an unpacked element 2 appended to the list, and 28 03 sets State to 3,
// which is AES_FAILED. Kind keeps its first value.
TEST(CloudAutocomplete, DecodingTwiceMerges) {
  cloudpb::AutocompleteSuggestion s;
  ASSERT_EQ(s.Unmarshal(Hex("08 01 12 01 61 22 01 01")), nullptr);
  ASSERT_EQ(s.Unmarshal(Hex("12 01 62 20 02 28 03")), nullptr);
  EXPECT_EQ(s.String(), "&AutocompleteSuggestion{Kind:AEK_POD,Name:b,Description:,MatchedIndexes:[1 2],State:AES_FAILED,}");
}

// Compact text prints enum names where they are known and the plain number otherwise, such as
// Action 5 and State -3. Number lists print space-separated in brackets.
TEST(CloudAutocomplete, CompactText) {
  const std::vector<TextCase> cases = {
      {"suggestion of the worked example", Make<cloudpb::AutocompleteSuggestion>([](auto& m) {
         m = *Suggestion(AutocompleteEntityKind::AEK_POD, "a", {0, 300}, AutocompleteEntityState::AES_RUNNING);
       }),
       "&AutocompleteSuggestion{Kind:AEK_POD,Name:a,Description:,MatchedIndexes:[0 300],State:AES_RUNNING,}"},
      {"field request of the worked example", Make<cloudpb::AutocompleteFieldRequest>([](auto& m) {
         m.Input = "ab";
         m.FieldType = AutocompleteEntityKind::AEK_SVC;
         m.RequiredArgTypes = std::vector{AutocompleteEntityKind::AEK_POD, AutocompleteEntityKind::AEK_NODE};
       }),
       "&AutocompleteFieldRequest{Input:ab,FieldType:AEK_SVC,RequiredArgTypes:[AEK_POD AEK_NODE],ClusterUID:,}"},
      {"field request with -1", Make<cloudpb::AutocompleteFieldRequest>([](auto& m) {
         m.Input = "ab";
         m.FieldType = AutocompleteEntityKind::AEK_SVC;
         m.RequiredArgTypes = std::vector{static_cast<AutocompleteEntityKind>(-1)};
       }),
       "&AutocompleteFieldRequest{Input:ab,FieldType:AEK_SVC,RequiredArgTypes:[-1],ClusterUID:,}"},
      {"present empty lists print as absent ones", Make<cloudpb::AutocompleteFieldRequest>([](auto& m) {
         // A present empty list prints as [], just as an absent one does.
         m.RequiredArgTypes.emplace();
       }),
       "&AutocompleteFieldRequest{Input:,FieldType:AEK_UNKNOWN,RequiredArgTypes:[],ClusterUID:,}"},
      {"request with negative CursorPos", Make<cloudpb::AutocompleteRequest>([](auto& m) {
         // Action 5 has no name, so it prints as the number 5, next to the signed CursorPos -1.
         m.CursorPos = -1;
         m.Action = static_cast<AutocompleteActionType>(5);
         m.ClusterUID = "c"s;
       }),
       "&AutocompleteRequest{Input:,CursorPos:-1,Action:5,ClusterUID:c,}"},
      {"unnamed State", Make<cloudpb::AutocompleteSuggestion>([](auto& m) {
         m.State = static_cast<AutocompleteEntityState>(-3);
       }),
       "&AutocompleteSuggestion{Kind:AEK_UNKNOWN,Name:,Description:,MatchedIndexes:[],State:-3,}"},
      {"field response", Make<cloudpb::AutocompleteFieldResponse>([](auto& m) { m.HasAdditionalMatches = true; }),
       "&AutocompleteFieldResponse{Suggestions:[]*AutocompleteSuggestion{},HasAdditionalMatches:true,}"},
  };
  for (const auto& c : cases) CheckString(c);
  // A null TabSuggestion prints as nil, as other record types do.
  EXPECT_EQ(cloudpb::String(static_cast<const cloudpb::TabSuggestion*>(nullptr)), "nil");
}

TEST(CloudAutocomplete, SourceText) {
  // In source text, enums print as numbers, not names. suggestionHead holds the part of an empty
  // suggestion before MatchedIndexes that every suggestion case here shares.
  const std::string suggestionHead = "&cloudpb.AutocompleteSuggestion{Kind: 0,\nName: \"\",\nDescription: \"\",\n";
  // An absent number list prints as a typed nil such as []int64(nil), and a present empty one as
  // []int64{}. Absent record lists such as Suggestions are left out entirely.
  const std::vector<TextCase> cases = {
      {"Action prints as its number", Make<cloudpb::AutocompleteRequest>([](auto& m) {
         m.Action = AutocompleteActionType::AAT_EDIT;
       }),
       "&cloudpb.AutocompleteRequest{Input: \"\",\nCursorPos: 0,\nAction: 1,\nClusterUID: \"\",\n}"},
      {"absent MatchedIndexes", Make<cloudpb::AutocompleteSuggestion>(),
       suggestionHead + "MatchedIndexes: []int64(nil),\nState: 0,\n}"},
      {"present empty MatchedIndexes", Make<cloudpb::AutocompleteSuggestion>([](auto& m) { m.MatchedIndexes.emplace(); }),
       suggestionHead + "MatchedIndexes: []int64{},\nState: 0,\n}"},
      {"MatchedIndexes 1 and 2", Make<cloudpb::AutocompleteSuggestion>([](auto& m) {
         m.MatchedIndexes = std::vector<int64_t>{1, 2};
         // State AES_RUNNING prints as 2 here, where the compact form gives its name.
         m.State = AutocompleteEntityState::AES_RUNNING;
       }),
       suggestionHead + "MatchedIndexes: []int64{1, 2},\nState: 2,\n}"},
      {"absent RequiredArgTypes", Make<cloudpb::AutocompleteFieldRequest>(),
       "&cloudpb.AutocompleteFieldRequest{Input: \"\",\nFieldType: 0,\n"
       "RequiredArgTypes: []cloudpb.AutocompleteEntityKind(nil),\nClusterUID: \"\",\n}"},
      {"RequiredArgTypes as numbers", Make<cloudpb::AutocompleteFieldRequest>([](auto& m) {
         m.FieldType = AutocompleteEntityKind::AEK_SVC;
         // FieldType AEK_SVC prints as 2, and the list as {1, -1}, the unnamed -1 included.
         m.RequiredArgTypes = std::vector{AutocompleteEntityKind::AEK_POD, static_cast<AutocompleteEntityKind>(-1)};
       }),
       "&cloudpb.AutocompleteFieldRequest{Input: \"\",\nFieldType: 2,\n"
       "RequiredArgTypes: []cloudpb.AutocompleteEntityKind{1, -1},\nClusterUID: \"\",\n}"},
      {"tab suggestion without list", Make<cloudpb::TabSuggestion>([](auto& m) { m.TabIndex = -2; }),
       "&cloudpb.TabSuggestion{TabIndex: -2,\nExecutableAfterSelect: false,\n}"},
      {"tab suggestion with one suggestion", Make<cloudpb::TabSuggestion>([](auto& m) {
         m.Suggestions.emplace({std::make_shared<cloudpb::AutocompleteSuggestion>()});
       }),
       "&cloudpb.TabSuggestion{TabIndex: 0,\nExecutableAfterSelect: false,\n"
       "Suggestions: []*cloudpb.AutocompleteSuggestion{" +
           suggestionHead + "MatchedIndexes: []int64(nil),\nState: 0,\n}},\n}"},
      {"response with present empty list", Make<cloudpb::AutocompleteResponse>([](auto& m) {
         // TabSuggestions is present but empty and prints an empty literal, while FormattedInput
         // and IsExecutable print even at their zero values.
         m.TabSuggestions.emplace();
       }),
       "&cloudpb.AutocompleteResponse{FormattedInput: \"\",\nIsExecutable: false,\n"
       "TabSuggestions: []*cloudpb.TabSuggestion{},\n}"},
      {"field response without list", Make<cloudpb::AutocompleteFieldResponse>(),
       "&cloudpb.AutocompleteFieldResponse{HasAdditionalMatches: false,\n}"},
  };
  for (const auto& c : cases) CheckSourceString(c);
  // A null AutocompleteFieldRequest gives nil in source text as well.
  EXPECT_EQ(cloudpb::SourceString(static_cast<const cloudpb::AutocompleteFieldRequest*>(nullptr)), "nil");
}

TEST(CloudAutocomplete, Equality) {
  // podNode and nodePod hold the same two kinds in opposite order; absent has no list and empty
  // has a present list with no elements.
  cloudpb::AutocompleteFieldRequest podNode, nodePod, absent, empty;
  podNode.RequiredArgTypes = std::vector{AutocompleteEntityKind::AEK_POD, AutocompleteEntityKind::AEK_NODE};
  nodePod.RequiredArgTypes = std::vector{AutocompleteEntityKind::AEK_NODE, AutocompleteEntityKind::AEK_POD};
  empty.RequiredArgTypes.emplace();

  cloudpb::AutocompleteSuggestion s1, s2, s3;
  s1.MatchedIndexes = std::vector<int64_t>{1, 2};
  s2.MatchedIndexes = std::vector<int64_t>{1, 2};
  s3.MatchedIndexes = std::vector<int64_t>{1, 3};

  cloudpb::TabSuggestion t1, t2;
  // t1 and t2 differ only in the Kind of their nested suggestion, so the comparison must reach
  // into the list elements.
  t1.Suggestions.emplace({Suggestion(AutocompleteEntityKind::AEK_POD, "a", {}, AutocompleteEntityState::AES_UNKNOWN)});
  t2.Suggestions.emplace({Suggestion(AutocompleteEntityKind::AEK_SVC, "a", {}, AutocompleteEntityState::AES_UNKNOWN)});

  cloudpb::AutocompleteRequest r1, r2;
  r1.CursorPos = 1;
  // 1 + 2^32 matches r1's CursorPos of 1 in the low 32 bits, so the pair comes out unequal only if
  // all 64 bits are compared.
  r2.CursorPos = 1 + (int64_t{1} << 32);

  struct Case {
    const char* name;
    bool got, want;
  };
  // Lists compare in order and element by element, while an absent RequiredArgTypes equals a
  // present empty one.
  const std::vector<Case> cases = {
      {"RequiredArgTypes in another order", podNode.Equal(&nodePod), false},
      {"absent vs present empty RequiredArgTypes", absent.Equal(&empty), true},
      {"same MatchedIndexes", s1.Equal(&s2), true},
      {"MatchedIndexes differ", s1.Equal(&s3), false},
      {"nested suggestions differ in Kind", t1.Equal(&t2), false},
      {"CursorPos differs in the upper bits", r1.Equal(&r2), false},
      {"a request vs a field request", r1.Equal(&podNode), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The free String maps a known enum value to its name and any other value, negative ones included,
// to its decimal number.
TEST(CloudAutocomplete, EnumNames) {
  EXPECT_EQ(cloudpb::String(AutocompleteEntityKind::AEK_SCRIPT), "AEK_SCRIPT");
  EXPECT_EQ(cloudpb::String(static_cast<AutocompleteEntityKind>(3)), "AEK_SCRIPT");
  EXPECT_EQ(cloudpb::String(static_cast<AutocompleteEntityKind>(9)), "9");
  EXPECT_EQ(cloudpb::String(static_cast<AutocompleteEntityKind>(-2)), "-2");
  EXPECT_EQ(cloudpb::String(AutocompleteActionType::AAT_SELECT), "AAT_SELECT");
  EXPECT_EQ(cloudpb::String(AutocompleteEntityState::AES_TERMINATED), "AES_TERMINATED");

  struct Case {
    const char* name;
    const ovrt::EnumValueToName* table;
    ovrt::EnumValueToName want;
  };
  // Each row gives the full proto name, the generated value-to-name table and the exact pairs that
  // table must hold.
  const std::vector<Case> cases = {
      {"ov.cloudapi.AutocompleteActionType", &cloudpb::AutocompleteActionType_name,
       {{0, "AAT_UNKNOWN"}, {1, "AAT_EDIT"}, {2, "AAT_SELECT"}}},
      {"ov.cloudapi.AutocompleteEntityKind", &cloudpb::AutocompleteEntityKind_name,
       {{0, "AEK_UNKNOWN"}, {1, "AEK_POD"}, {2, "AEK_SVC"}, {3, "AEK_SCRIPT"}, {4, "AEK_NAMESPACE"}, {5, "AEK_NODE"}}},
      {"ov.cloudapi.AutocompleteEntityState", &cloudpb::AutocompleteEntityState_name,
       {{0, "AES_UNKNOWN"}, {1, "AES_PENDING"}, {2, "AES_RUNNING"}, {3, "AES_FAILED"}, {4, "AES_TERMINATED"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Map equality requires exactly these pairs, with no extra values.
    EXPECT_EQ(*c.table, c.want);
    // The registry is searched by the full name under ov.cloudapi; the ASSERT ends this iteration
    // rather than dereferencing a null result.
    const ovrt::EnumValueToName* registered = ovrt::FindEnumNames(c.name);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(*registered, c.want);
    const ovrt::EnumNameToValue* values = ovrt::FindEnumValues(c.name);
    ASSERT_NE(values, nullptr);
    // at throws for a name missing from the reverse map, which fails the test; each name must map
    // back to its own value.
    for (const auto& [v, n] : c.want) EXPECT_EQ(values->at(n), v);
  }
}

// ================================================================================================
// Descriptors and registration of both services' messages and enums
// ================================================================================================

google::protobuf::FileDescriptorProto CloudFile() {
  // Inflates the embedded compressed descriptor and parses it with the protobuf
  // FileDescriptorProto. EXPECT is used rather than ASSERT because gtest's ASSERT macros return
  // void and cannot stand in a function that returns a value. After a failure, the caller gets
  // whatever was parsed.
  google::protobuf::FileDescriptorProto fd;
  auto [raw, err] = ovrt::InflateFileDescriptor(cloudpb::compressedFileDescriptor);
  EXPECT_EQ(err, nullptr) << ovrt::Text(err);
  // ParseFromArray takes an int size, hence the cast from the buffer's size.
  EXPECT_TRUE(fd.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  return fd;
}

TEST(CloudScriptLibrary, DescriptorsAndRegistration) {
// ROW stringizes the type name and pairs it with the type's descriptor, its typeid and the index
// expected for it. The sixteen indexes run from 54 to 69 in row order.
#define ROW(T, i) {#T, cloudpb::T::Descriptor(), &typeid(cloudpb::T), i}
  const std::vector<RegCase> cases = {
      ROW(GetLiveViewsReq, 54),      ROW(LiveViewMetadata, 55),       ROW(GetLiveViewsResp, 56),
      ROW(GetLiveViewContentsReq, 57), ROW(GetLiveViewContentsResp, 58), ROW(GetScriptsReq, 59),
      ROW(ScriptMetadata, 60),       ROW(GetScriptsResp, 61),         ROW(GetScriptContentsReq, 62),
      ROW(GetScriptContentsResp, 63), ROW(AutocompleteRequest, 64),   ROW(TabSuggestion, 65),
      ROW(AutocompleteSuggestion, 66), ROW(AutocompleteResponse, 67), ROW(AutocompleteFieldRequest, 68),
      ROW(AutocompleteFieldResponse, 69),
  };
#undef ROW
  // One parse of the descriptor serves every message row and every enum row below.
  const google::protobuf::FileDescriptorProto fd = CloudFile();
  // The file name recorded inside the compressed descriptor.
  EXPECT_EQ(fd.name(), "src/api/proto/cloudpb/cloudapi.proto");
  // Message names are checked under the ov.cloudapi. prefix, the same package the enum lookups
  // use.
  for (const auto& c : cases) CheckRegistered(c, fd, cloudpb::compressedFileDescriptor, "ov.cloudapi.");

  struct EnumCase {
    const char* name;
    ovrt::DescriptorRef ref;
    int index;
  };
  const std::vector<EnumCase> enums = {
      {"AutocompleteActionType", cloudpb::EnumDescriptor(AutocompleteActionType{}), 4},
      {"AutocompleteEntityKind", cloudpb::EnumDescriptor(AutocompleteEntityKind{}), 5},
      {"AutocompleteEntityState", cloudpb::EnumDescriptor(AutocompleteEntityState{}), 6},
  };
  for (const auto& c : enums) {
    SCOPED_TRACE(c.name);
    // Comparing data pointers checks that the enum descriptor refers to the very buffer cloudpb
    // holds, not to a copy of it.
    EXPECT_EQ(c.ref.file.data(), cloudpb::compressedFileDescriptor.data());
    // A one-element path names a top-level enum at that position in the file.
    EXPECT_EQ(c.ref.path, std::vector<int>{c.index});
    // The bound is asserted before enum_type is indexed, so an out-of-range index stops the
    // iteration instead of reading past the end.
    ASSERT_LT(c.index, fd.enum_type_size());
    EXPECT_EQ(fd.enum_type(c.index).name(), c.name);
  }
}

}  // namespace
