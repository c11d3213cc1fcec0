// Cloud account messages: users, user settings and attributes, login, organisations and
// membership, invite tokens and IDE configurations.
//
// Every table row names its case first. Worked encodings are checked both ways (our encoder gives
// the bytes, our decoder gives the record back) and against the stock protobuf code generated from
// the same schema, which must read the bytes and write exactly the same ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tests/schema_cases.h"

namespace {

using namespace cloudpb;
using namespace schema_cases;
using namespace schema_cases::rows;

// Adding the environment during static initialisation has gtest run its set-up before any test in
// this binary; gtest owns the object, and the pointer is kept only so the call is made.
[[maybe_unused]] ::testing::Environment* const kAccountsEnv =
    ::testing::AddGlobalTestEnvironment(new RegisterAllEnv);

// Registration of a cloud API message: its descriptor index and its full name.
template <class T>
Row Registered(int index, std::string name) {
  // Every cloud message is checked against the same compressed file descriptor and under the
  // "ov.cloudapi." prefix, so a row only names its index and short name.
  return RegisteredIn<T>(compressedFileDescriptor, "ov.cloudapi.", index, std::move(name));
}

// ==== user messages ========================================================================

std::shared_ptr<UpdateUserRequest> UpdateUserExample() {
  // Sets all three fields of UpdateUserRequest, an ID with both halves nonzero and both wrappers
  // present, so each field appears on the wire.
  return Make<UpdateUserRequest>([](auto& m) {
    m.ID = U(1, 2);
    m.DisplayPicture = SV("a.png");
    m.IsApproved = BV(true);
  });
}
// Leaves OrgID null and LastName, Email and ProfilePicture empty, so only fields 1, 4 and 8 are
// written: 0a 04 ..., 22 02 61 62 and 40 01.
std::shared_ptr<UserInfo> UserInfoExample() {
  return Make<UserInfo>([](auto& m) {
    m.ID = U(1, 2);
    m.FirstName = "ab";
    m.IsApproved = true;
  });
}

// Read the worked example as protobuf keys: 0a is field 1 of wire kind 2 with length 4, holding
// the UUID halves 10 01 (HighBits, number 2) and 18 02 (LowBits, number 3); 12 07 holds the
// StringValue, whose own field 1 carries the five text bytes; 1a 02 holds the BoolValue with 08
// 01. A wrapper holding false or empty text, or a zero UUID, still writes its key and length 00,
// which is how presence survives the wire. Kept bytes of a wrapper follow its value inside the
// wrapper's body.
TEST(CloudUserMessages, Encodings) {
  RunRows({
      Wire("UpdateUserRequest worked example", UpdateUserExample(),
           "0a 04 10 01 18 02 12 07 0a 05 61 2e 70 6e 67 1a 02 08 01"),
      Wire("UpdateUserRequest wrapper holding false", Make<UpdateUserRequest>([](auto& m) { m.IsApproved = BV(false); }),
           "1a 00"),
      Wire("UpdateUserRequest present empty DisplayPicture", Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV(""); }),
           "12 00"),
      Wire("UpdateUserRequest DisplayPicture with kept bytes",
           Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV("x", "18 01"); }), "12 05 0a 01 78 18 01"),
      Wire("UpdateUserRequest present zero ID", Make<UpdateUserRequest>([](auto& m) { m.ID = U(0, 0); }), "0a 00"),
      Wire("UpdateUserSettingsRequest skips number 2",
           Make<UpdateUserSettingsRequest>([](auto& m) {
             // AnalyticsOptout is number 3 here, key 1a; number 2 is not declared in this message.
             m.ID = U(1, 2);
             m.AnalyticsOptout = BV(true);
           }),
           "0a 04 10 01 18 02 1a 02 08 01"),
      Wire("UpdateUserSettingsRequest wrapper false", Make<UpdateUserSettingsRequest>([](auto& m) { m.AnalyticsOptout = BV(false); }),
           "1a 00"),
      Wire("GetUserSettingsRequest", Make<GetUserSettingsRequest>([](auto& m) { m.ID = U(0, 7); }), "0a 02 18 07"),
      Wire("GetUserSettingsResponse true (field 2)", Make<GetUserSettingsResponse>([](auto& m) { m.AnalyticsOptout = true; }),
           "10 01"),
      Wire("GetUserAttributesRequest", Make<GetUserAttributesRequest>([](auto& m) { m.ID = U(5, 0); }), "0a 02 10 05"),
      Wire("GetUserAttributesResponse true", Make<GetUserAttributesResponse>([](auto& m) { m.TourSeen = true; }), "08 01"),
      Wire("SetUserAttributesRequest TourSeen false", Make<SetUserAttributesRequest>([](auto& m) { m.TourSeen = BV(false); }),
           "12 00"),
      Wire("SetUserAttributesRequest TourSeen true", Make<SetUserAttributesRequest>([](auto& m) { m.TourSeen = BV(true); }),
           "12 02 08 01"),
      Wire("SetUserAttributesRequest TourSeen with kept bytes",
           Make<SetUserAttributesRequest>([](auto& m) { m.TourSeen = BV(true, "28 07"); }), "12 04 08 01 28 07"),
      Wire("SetUserAttributesRequest false with only kept bytes",
           Make<SetUserAttributesRequest>([](auto& m) {
             // A false Value writes nothing inside the wrapper, so the kept bytes 28 07 form its
             // whole body, length 02.
             m.ID = U(1, 0);
             m.TourSeen = BV(false, "28 07");
           }),
           "0a 02 10 01 12 02 28 07"),
      Wire("UserInfo worked example", UserInfoExample(), "0a 04 10 01 18 02 22 02 61 62 40 01"),
      Wire("UserInfo every field (skips number 3)",
           Make<UserInfo>([](auto& m) {
             // The fields take keys 0a, 12, 22, 2a, 32, 3a and 40 for numbers 1, 2, 4, 5, 6, 7 and
             // 8; number 3 is never written. In the next row each all-ones half takes ten varint
             // bytes plus its key, 22 bytes in all, hence length 16 hex.
             m.ID = U(1, 2);
             m.OrgID = U(0, 3);
             m.FirstName = "a";
             m.LastName = "b";
             m.Email = "c";
             m.ProfilePicture = "d";
             m.IsApproved = true;
           }),
           "0a 04 10 01 18 02 12 02 18 03 22 01 61 2a 01 62 32 01 63 3a 01 64 40 01"),
      Wire("UserInfo large halves", Make<UserInfo>([](auto& m) { m.OrgID = U(~0ull, ~0ull); }),
           "12 16 10 ff ff ff ff ff ff ff ff ff 01 18 ff ff ff ff ff ff ff ff ff 01"),
  });
}

// A default record has every pointer null, every string empty and every bool false, and none of
// these are written, so each row expects no bytes.
TEST(CloudUserMessages, EmptyRecordsEncodeToNothing) {
  RunRows({
      Wire("UpdateUserRequest", std::make_shared<UpdateUserRequest>(), ""),
      Wire("UpdateUserSettingsRequest", std::make_shared<UpdateUserSettingsRequest>(), ""),
      Wire("UpdateUserSettingsResponse", std::make_shared<UpdateUserSettingsResponse>(), ""),
      Wire("GetUserSettingsRequest", std::make_shared<GetUserSettingsRequest>(), ""),
      Wire("GetUserSettingsResponse", std::make_shared<GetUserSettingsResponse>(), ""),
      Wire("GetUserAttributesRequest", std::make_shared<GetUserAttributesRequest>(), ""),
      Wire("GetUserAttributesResponse", std::make_shared<GetUserAttributesResponse>(), ""),
      Wire("SetUserAttributesRequest", std::make_shared<SetUserAttributesRequest>(), ""),
      Wire("SetUserAttributesResponse", std::make_shared<SetUserAttributesResponse>(), ""),
      Wire("UserInfo", std::make_shared<UserInfo>(), ""),
  });
  // Size accepts a null record pointer and counts it as zero bytes.
  EXPECT_EQ(Size(static_cast<const UserInfo*>(nullptr)), 0);
  EXPECT_EQ(Size(static_cast<const SetUserAttributesResponse*>(nullptr)), 0);

  // Decoding no bytes leaves a record that holds values as it was.
  auto m = UpdateUserExample();
  // Unmarshal merges into the record, so empty input changes nothing and returns a null error.
  ASSERT_EQ(m->Unmarshal({}), nullptr);
  EXPECT_TRUE(m->Equal(UpdateUserExample()));
}

// Each Decodes row gives the input, the record it must give and that record's re-encoding, which
// shows what decoding normalises. A present wrapper, empty StringValue or zero UUID comes from a
// bare key and length 00. The flag is a plain bool at number 2 in GetUserSettingsResponse and a
// wrapper at number 3 in UpdateUserSettingsRequest, so each form is an undeclared number in the
// other message and is skipped.
TEST(CloudUserMessages, DecodingEdgeCases) {
  // A bool is true when its varint is nonzero in any of its 64 bits, so 80 80 80 80 10 (only bit
  // 32) reads true, and it re-encodes as 01. A later occurrence replaces a plain string or bool,
  // and length 0 empties a string, while a repeated UUID or wrapper merges into the record already
  // there, so an empty StringValue entry keeps the earlier text and kept bytes pile up in arrival
  // order. Undeclared numbers of every wire kind, groups such as 1b ... 1c included, are skipped
  // and not kept.
  RunRows({
      Decodes("1a 00 gives a present wrapper holding false", "1a 00",
              Make<UpdateUserRequest>([](auto& m) { m.IsApproved = BV(false); }), "1a 00"),
      Decodes("12 00 gives a present empty StringValue", "12 00",
              Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV(""); }), "12 00"),
      Decodes("0a 00 gives a present zero ID", "0a 00", Make<GetUserAttributesRequest>([](auto& m) { m.ID = U(0, 0); }),
              "0a 00"),
      // One form of a flag does not decode into the other.
      Decodes("GetUserSettingsResponse bytes into UpdateUserSettingsRequest", "10 01",
              std::make_shared<UpdateUserSettingsRequest>(), ""),
      Decodes("UpdateUserSettingsRequest bytes into GetUserSettingsResponse", "1a 02 08 01",
              std::make_shared<GetUserSettingsResponse>(), ""),
      Decodes("number 1 is a gap of GetUserSettingsResponse", "08 01 0a 01 00 10 01",
              Make<GetUserSettingsResponse>([](auto& m) { m.AnalyticsOptout = true; }), "10 01"),
      Decodes("UserInfo number 3 of wire kind 0 is dropped", "18 05", std::make_shared<UserInfo>(), ""),
      Decodes("UserInfo number 3 of wire kind 2 is dropped", "1a 01 00", std::make_shared<UserInfo>(), ""),
      Decodes("UserInfo number 3 as a group is dropped", "1b 08 01 1c 40 01",
              Make<UserInfo>([](auto& m) { m.IsApproved = true; }), "40 01"),
      Decodes("bool 08 02 is true", "08 02", Make<GetUserAttributesResponse>([](auto& m) { m.TourSeen = true; }),
              "08 01"),
      Decodes("bool with only bit 32 set is true", "08 80 80 80 80 10",
              Make<GetUserAttributesResponse>([](auto& m) { m.TourSeen = true; }), "08 01"),
      Decodes("bool with only bit 28 set is true", "08 80 80 80 80 01",
              Make<GetUserAttributesResponse>([](auto& m) { m.TourSeen = true; }), "08 01"),
      Decodes("bool with only bit 63 set is true", "08 80 80 80 80 80 80 80 80 80 01",
              Make<GetUserAttributesResponse>([](auto& m) { m.TourSeen = true; }), "08 01"),
      Decodes("bool 08 00 is false", "08 00", std::make_shared<GetUserAttributesResponse>(), ""),
      Decodes("later bool occurrence wins", "40 01 40 00", std::make_shared<UserInfo>(), ""),
      Decodes("wrapper keeps an undeclared field in arrival order", "12 04 28 07 08 01",
              Make<SetUserAttributesRequest>([](auto& m) { m.TourSeen = BV(true, "28 07"); }), "12 04 08 01 28 07"),
      Decodes("two id fields merge into one UUID", "0a 02 10 01 0a 02 18 02",
              Make<UserInfo>([](auto& m) { m.ID = U(1, 2); }), "0a 04 10 01 18 02"),
      Decodes("a repeated wrapper merges, kept bytes accumulate", "12 04 08 01 28 07 12 02 28 08",
              Make<SetUserAttributesRequest>([](auto& m) { m.TourSeen = BV(true, "28 07 28 08"); }),
              "12 06 08 01 28 07 28 08"),
      Decodes("later StringValue text wins, an empty one keeps it", "12 03 0a 01 61 12 03 0a 01 62 12 00",
              Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV("b"); }), "12 03 0a 01 62"),
      Decodes("later string wins, length 0 empties", "22 01 61 2a 01 62 22 00",
              Make<UserInfo>([](auto& m) { m.LastName = "b"; }), "2a 01 62"),
      Decodes("invalid UTF-8 is kept unchanged", "22 03 ff fe 00", Make<UserInfo>([](auto& m) { m.FirstName = std::string("\xff\xfe\0", 3); }),
              "22 03 ff fe 00"),
      Decodes("messages without fields skip every well-formed field",
              "08 96 01 12 02 61 62 1d 01 02 03 04 19 01 02 03 04 05 06 07 08 1b 08 01 1c",
              std::make_shared<SetUserAttributesResponse>(), ""),
      Decodes("UpdateUserSettingsResponse skips a field too", "0a 00", std::make_shared<UpdateUserSettingsResponse>(), ""),
  });
}

// A declared field read with the wrong wire kind fails with the field's name, while structural
// faults name the message: a key of wire kind 4 outside a group or a field number 0. Wire kinds 6
// and 7 fail without a name. The end-group check comes first, so 04, whose number is also 0,
// reports end group. In 80 80 80 80 40 the key is 2^34, so the field number 2^31 shows as the
// signed 32-bit -2147483648. 08 01 fails in SetUserAttributesRequest because its number 1 is the
// ID record, not a bool.
TEST(CloudUserMessages, DecodingErrors) {
  // Varint and length faults come back as shared error values: input ending inside a key, length
  // or value gives ErrUnexpectedEnd, an eleventh varint byte gives ErrIntegerOverflow, and lengths
  // of 2^31 and 2^64-1 both read as negative and give ErrNegativeLength. A skipped field or group
  // that runs past the input fails with ErrUnexpectedEnd too.
  RunRows({
      FailsWith<UserInfo>("end group", "0c", "proto: UserInfo: wiretype end group for non-group"),
      FailsWith<UserInfo>("end group on number 0", "04", "proto: UserInfo: wiretype end group for non-group"),
      FailsWith<SetUserAttributesResponse>("end group in a message without fields", "04",
                                           "proto: SetUserAttributesResponse: wiretype end group for non-group"),
      FailsWith<UpdateUserSettingsResponse>("illegal tag in a message without fields", "00",
                                            "proto: UpdateUserSettingsResponse: illegal tag 0 (wire type 0)"),
      FailsWith<UserInfo>("illegal tag 0", "02 00", "proto: UserInfo: illegal tag 0 (wire type 2)"),
      FailsWith<UpdateUserRequest>("illegal negative tag", "80 80 80 80 40",
                                   "proto: UpdateUserRequest: illegal tag -2147483648 (wire type 0)"),
      FailsWith<SetUserAttributesRequest>("a GetUserAttributesResponse is not a SetUserAttributesRequest", "08 01",
                                          "proto: wrong wireType = 0 for field ID"),
      FailsWith<UpdateUserRequest>("DisplayPicture of wire kind 0", "10 00", "proto: wrong wireType = 0 for field DisplayPicture"),
      FailsWith<UpdateUserRequest>("is_approved of wire kind 0", "18 01", "proto: wrong wireType = 0 for field IsApproved"),
      FailsWith<UpdateUserSettingsRequest>("AnalyticsOptout wrapper of wire kind 0", "18 00",
                                           "proto: wrong wireType = 0 for field AnalyticsOptout"),
      FailsWith<GetUserSettingsResponse>("AnalyticsOptout bool of wire kind 2", "12 00",
                                         "proto: wrong wireType = 2 for field AnalyticsOptout"),
      FailsWith<GetUserAttributesResponse>("tour_seen of wire kind 2", "0a 00", "proto: wrong wireType = 2 for field TourSeen"),
      FailsWith<SetUserAttributesRequest>("TourSeen wrapper of wire kind 5", "15 00 00 00 00",
                                          "proto: wrong wireType = 5 for field TourSeen"),
      FailsWith<UserInfo>("OrgID of wire kind 0", "10 00", "proto: wrong wireType = 0 for field OrgID"),
      FailsWith<UserInfo>("FirstName of wire kind 0", "20 00", "proto: wrong wireType = 0 for field FirstName"),
      FailsWith<UserInfo>("LastName of wire kind 1", "29 00 00 00 00 00 00 00 00",
                          "proto: wrong wireType = 1 for field LastName"),
      FailsWith<UserInfo>("Email of wire kind 0", "30 00", "proto: wrong wireType = 0 for field Email"),
      FailsWith<UserInfo>("ProfilePicture of wire kind 0", "38 00", "proto: wrong wireType = 0 for field ProfilePicture"),
      FailsWith<UserInfo>("UserInfo IsApproved of wire kind 2", "42 00", "proto: wrong wireType = 2 for field IsApproved"),
      FailsWith<UserInfo>("undeclared number of wire kind 6", "1e", "proto: illegal wireType 6"),
      FailsWith<SetUserAttributesResponse>("wire kind 7 in a message without fields", "0f", "proto: illegal wireType 7"),
      Fails<UserInfo>("key ends", "c2", ovrt::ErrUnexpectedEnd),
      Fails<UserInfo>("key of eleven bytes", "ff ff ff ff ff ff ff ff ff ff 01", ErrIntegerOverflow),
      Fails<UserInfo>("string runs past the end", "22 05 61", ovrt::ErrUnexpectedEnd),
      Fails<UserInfo>("length missing", "22", ovrt::ErrUnexpectedEnd),
      Fails<UserInfo>("length of 2^31", "22 80 80 80 80 08", ErrNegativeLength),
      Fails<UserInfo>("length of 2^64-1", "22 ff ff ff ff ff ff ff ff ff 01", ErrNegativeLength),
      Fails<UserInfo>("length varint of eleven bytes", "22 ff ff ff ff ff ff ff ff ff ff 01", ErrIntegerOverflow),
      Fails<UserInfo>("bool varint ends", "40 80", ovrt::ErrUnexpectedEnd),
      Fails<UserInfo>("bool varint of eleven bytes", "40 ff ff ff ff ff ff ff ff ff ff 01", ErrIntegerOverflow),
      Fails<UserInfo>("skipped field runs past the end", "1a 05 00", ovrt::ErrUnexpectedEnd),
      Fails<UserInfo>("skipped group never closed", "1b 08 01", ovrt::ErrUnexpectedEnd),
      // Faults inside nested records come back unchanged, with the nested type's own names and values.
      FailsWith<UserInfo>("inside the UUID", "0a 01 0c", "proto: UUID: wiretype end group for non-group"),
      FailsWith<UserInfo>("UUID half of wire kind 2", "12 02 12 00", "proto: wrong wireType = 2 for field HighBits"),
      Fails<UserInfo>("UUID varint overflow is uuidpb's value", "0a 0b 10 ff ff ff ff ff ff ff ff ff ff",
                      uuidpb::ErrIntegerOverflow),
      FailsWith<UpdateUserRequest>("inside the BoolValue", "1a 02 0a 00", "proto: wrong wireType = 2 for field Value"),
      FailsWith<UpdateUserRequest>("inside the StringValue", "12 02 08 01", "proto: wrong wireType = 0 for field Value"),
      FailsWith<SetUserAttributesRequest>("end group inside the BoolValue", "12 01 0c",
                                          "proto: BoolValue: wiretype end group for non-group"),
      Fails<UpdateUserRequest>("BoolValue varint overflow is the wrapper package's value",
                               "1a 0b 08 ff ff ff ff ff ff ff ff ff ff", types::ErrIntegerOverflow),
  });
  // The nested UUID's overflow is not reported as the cloud package's value.
  UserInfo m;
  // Length 0b covers the UUID key 10 and ten continuation bytes ff, so the overflow is raised
  // while reading the UUID.
  ovrt::Error err = m.Unmarshal(Hex("0a 0b 10 ff ff ff ff ff ff ff ff ff ff"));
  EXPECT_FALSE(ovrt::Is(err, ErrIntegerOverflow));
}

// Decoding writes into the record as it goes and does not roll back, so a failure leaves every
// field set before it, and a nested record once attached stays with the part it read.
TEST(CloudUserMessages, FailedDecodeKeepsWhatWasRead) {
  {  // a plain bool whose varint fails keeps its earlier value
    GetUserAttributesResponse m;
    // The second 08 starts another TourSeen whose varint byte 80 says more follows, but the input
    // ends there.
    EXPECT_TRUE(ovrt::Is(m.Unmarshal(Hex("08 01 08 80")), ovrt::ErrUnexpectedEnd));
    EXPECT_TRUE(m.TourSeen);
  }
  {  // a UUID whose length runs past the input is never made
    UserInfo m;
    // 22 01 61 sets FirstName to "a"; 12 02 then claims two bytes of OrgID when only 10 is left,
    // so the length check fails before any UUID is made.
    EXPECT_TRUE(ovrt::Is(m.Unmarshal(Hex("22 01 61 12 02 10")), ovrt::ErrUnexpectedEnd));
    EXPECT_EQ(m.FirstName, "a");
    EXPECT_EQ(m.OrgID, nullptr);
  }
  {  // a UUID that fails inside stays attached with what it read
    UserInfo m;
    // The OrgID length 04 fits, HighBits reads 10 05, and LowBits' varint 80 is cut off inside the
    // UUID.
    EXPECT_TRUE(ovrt::Is(m.Unmarshal(Hex("12 04 10 05 18 80")), ovrt::ErrUnexpectedEnd));
    ASSERT_NE(m.OrgID, nullptr);
    EXPECT_EQ(m.OrgID->HighBits, 5u);
  }
  {  // a wrapper that fails inside stays attached
    SetUserAttributesRequest m;
    // 28 80 is an undeclared field inside the wrapper whose varint ends early; the Value read just
    // before it stays true.
    EXPECT_NE(m.Unmarshal(Hex("12 04 08 01 28 80")), nullptr);
    ASSERT_NE(m.TourSeen, nullptr);
    EXPECT_TRUE(m.TourSeen->Value);
  }
  {  // two inputs in turn merge: halves and wrapper values add up, later kept bytes follow
    // The ID halves come from different inputs, 10 01 then 18 02, and so end as U(1, 2); the
    // second wrapper holds only kept bytes, so Value stays true and 28 08 follows 28 07.
    SetUserAttributesRequest m;
    ASSERT_EQ(m.Unmarshal(Hex("0a 02 10 01 12 04 08 01 28 07")), nullptr);
    ASSERT_EQ(m.Unmarshal(Hex("0a 02 18 02 12 02 28 08")), nullptr);
    EXPECT_TRUE(m.Equal(Make<SetUserAttributesRequest>([](auto& r) {
      r.ID = U(1, 2);
      r.TourSeen = BV(true, "28 07 28 08");
    })));
  }
}

// Equal compares field by field and keeps presence apart: a null wrapper or UUID differs from a
// present false, empty or zero one, while absent and empty kept bytes count as the same.
TEST(CloudUserMessages, Equality) {
  // Each helper varies one wrapper field, so the rows differ in that wrapper alone.
  auto withApproved = [](std::shared_ptr<types::BoolValue> w) {
    return Make<UpdateUserRequest>([w](auto& m) { m.IsApproved = w; });
  };
  auto withTour = [](std::shared_ptr<types::BoolValue> w) {
    return Make<SetUserAttributesRequest>([w](auto& m) { m.TourSeen = w; });
  };
  RunRows({
      Eq("same example", UpdateUserExample(), UpdateUserExample(), true),
      Eq("present false wrapper vs null", withApproved(BV(false)), withApproved(nullptr), false),
      Eq("false vs true", withApproved(BV(false)), withApproved(BV(true)), false),
      Eq("absent kept bytes vs empty kept bytes", withApproved(BV(true)), withApproved(BV(true, "")), true),
      Eq("kept bytes differ", withTour(BV(true, "28 07")), withTour(BV(true)), false),
      Eq("kept bytes differ in value", withTour(BV(true, "28 07")), withTour(BV(true, "28 08")), false),
      Eq("StringValue texts differ",
         Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV("a"); }),
         Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV("b"); }), false),
      Eq("StringValue present empty vs null",
         Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV(""); }), std::make_shared<UpdateUserRequest>(), false),
      Eq("StringValue kept bytes differ",
         Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV("a", "18 01"); }),
         Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV("a"); }), false),
      Eq("zero ID vs null ID", Make<GetUserSettingsRequest>([](auto& m) { m.ID = U(0, 0); }),
         std::make_shared<GetUserSettingsRequest>(), false),
      Eq("ID halves differ", Make<UserInfo>([](auto& m) { m.ID = U(1, 2); }),
         Make<UserInfo>([](auto& m) { m.ID = U(1, 3); }), false),
      Eq("OrgID differs", Make<UserInfo>([](auto& m) { m.OrgID = U(1, 2); }), std::make_shared<UserInfo>(), false),
      Eq("ProfilePicture differs", Make<UserInfo>([](auto& m) { m.ProfilePicture = "p"; }), std::make_shared<UserInfo>(),
         false),
      Eq("IsApproved differs", UserInfoExample(), Make<UserInfo>([](auto& m) {
           // Same as UserInfoExample but without IsApproved, so only the bool differs.
           m.ID = U(1, 2);
           m.FirstName = "ab";
         }),
         false),
      Eq("plain bool differs", Make<GetUserSettingsResponse>([](auto& m) { m.AnalyticsOptout = true; }),
         std::make_shared<GetUserSettingsResponse>(), false),
      Eq("two messages without fields", std::make_shared<SetUserAttributesResponse>(),
         std::make_shared<SetUserAttributesResponse>(), true),
      Eq("record vs typed null", std::make_shared<UpdateUserSettingsResponse>(), std::shared_ptr<UpdateUserSettingsResponse>(),
         false),
  });
  // The untyped argument: empty, typed null, another type.
  UpdateUserSettingsResponse a;
  // Equal also takes an untyped argument: an empty one does not equal a record, a null record
  // equals both an empty argument and a typed null, and a record of another type does not match,
  // by pointer or by value.
  SetUserAttributesResponse other;
  EXPECT_FALSE(a.Equal(ovrt::EqualArg{}));
  // The free Equal accepts a null record as its first argument.
  EXPECT_TRUE(Equal(static_cast<const UpdateUserSettingsResponse*>(nullptr), ovrt::EqualArg{}));
  EXPECT_TRUE(Equal(static_cast<const UpdateUserSettingsResponse*>(nullptr),
                    ovrt::EqualArg(static_cast<const UpdateUserSettingsResponse*>(nullptr))));
  EXPECT_FALSE(a.Equal(&other));
  EXPECT_FALSE(a.Equal(other));
  EXPECT_TRUE(a.Equal(UpdateUserSettingsResponse{}));
}

// Each row gives two texts. The compact one prints every field, nulls as nil, strings raw, UUID
// halves in decimal and kept bytes as decimals such as [40 7]. The source-like one qualifies the
// type with its package, leaves out null pointers and empty kept bytes, writes UUID halves in hex,
// quotes and escapes strings, and shows kept bytes as []byte{0x28, 0x7}.
TEST(CloudUserMessages, Texts) {
  RunRows({
      Text("UpdateUserRequest worked example", UpdateUserExample(),
           "&UpdateUserRequest{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},"
           "DisplayPicture:&types.StringValue{Value:a.png,XXX_unrecognized:[],},"
           "IsApproved:&types.BoolValue{Value:true,XXX_unrecognized:[],},}",
           "&cloudpb.UpdateUserRequest{ID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\n"
           "DisplayPicture: &types.StringValue{Value: \"a.png\",\n},\n"
           "IsApproved: &types.BoolValue{Value: true,\n},\n}"),
      Text("UpdateUserRequest empty", std::make_shared<UpdateUserRequest>(),
           "&UpdateUserRequest{ID:nil,DisplayPicture:nil,IsApproved:nil,}", "&cloudpb.UpdateUserRequest{}"),
      Text("present wrapper holding false", Make<UpdateUserRequest>([](auto& m) { m.IsApproved = BV(false); }),
           "&UpdateUserRequest{ID:nil,DisplayPicture:nil,IsApproved:&types.BoolValue{Value:false,XXX_unrecognized:[],},}",
           "&cloudpb.UpdateUserRequest{IsApproved: &types.BoolValue{Value: false,\n},\n}"),
      Text("only the type name is qualified, never the text",
           Make<UpdateUserRequest>([](auto& m) { m.DisplayPicture = SV("StringValue BoolValue"); }),
           "&UpdateUserRequest{ID:nil,DisplayPicture:&types.StringValue{Value:StringValue BoolValue,XXX_unrecognized:[],},"
           "IsApproved:nil,}",
           "&cloudpb.UpdateUserRequest{DisplayPicture: &types.StringValue{Value: \"StringValue BoolValue\",\n},\n}"),
      Text("UpdateUserSettingsRequest", Make<UpdateUserSettingsRequest>([](auto& m) { m.AnalyticsOptout = BV(true); }),
           "&UpdateUserSettingsRequest{ID:nil,AnalyticsOptout:&types.BoolValue{Value:true,XXX_unrecognized:[],},}",
           "&cloudpb.UpdateUserSettingsRequest{AnalyticsOptout: &types.BoolValue{Value: true,\n},\n}"),
      Text("UpdateUserSettingsResponse", std::make_shared<UpdateUserSettingsResponse>(), "&UpdateUserSettingsResponse{}",
           "&cloudpb.UpdateUserSettingsResponse{}"),
      Text("SetUserAttributesResponse", std::make_shared<SetUserAttributesResponse>(), "&SetUserAttributesResponse{}",
           "&cloudpb.SetUserAttributesResponse{}"),
      Text("GetUserSettingsRequest with null ID", std::make_shared<GetUserSettingsRequest>(),
           "&GetUserSettingsRequest{ID:nil,}", "&cloudpb.GetUserSettingsRequest{}"),
      Text("GetUserAttributesRequest with zero ID", Make<GetUserAttributesRequest>([](auto& m) { m.ID = U(0, 0); }),
           "&GetUserAttributesRequest{ID:&uuidpb.UUID{HighBits:0,LowBits:0,},}",
           "&cloudpb.GetUserAttributesRequest{ID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x0,\n},\n}"),
      Text("GetUserSettingsResponse holding false", std::make_shared<GetUserSettingsResponse>(),
           "&GetUserSettingsResponse{AnalyticsOptout:false,}",
           "&cloudpb.GetUserSettingsResponse{AnalyticsOptout: false,\n}"),
      Text("GetUserAttributesResponse holding true", Make<GetUserAttributesResponse>([](auto& m) { m.TourSeen = true; }),
           "&GetUserAttributesResponse{TourSeen:true,}", "&cloudpb.GetUserAttributesResponse{TourSeen: true,\n}"),
      Text("SetUserAttributesRequest null ID, TourSeen true",
           Make<SetUserAttributesRequest>([](auto& m) { m.TourSeen = BV(true); }),
           "&SetUserAttributesRequest{ID:nil,TourSeen:&types.BoolValue{Value:true,XXX_unrecognized:[],},}",
           "&cloudpb.SetUserAttributesRequest{TourSeen: &types.BoolValue{Value: true,\n},\n}"),
      Text("wrapper kept bytes in both forms", Make<SetUserAttributesRequest>([](auto& m) { m.TourSeen = BV(true, "28 07"); }),
           "&SetUserAttributesRequest{ID:nil,TourSeen:&types.BoolValue{Value:true,XXX_unrecognized:[40 7],},}",
           "&cloudpb.SetUserAttributesRequest{TourSeen: &types.BoolValue{Value: true,\n"
           "XXX_unrecognized:[]byte{0x28, 0x7},\n},\n}"),
      Text("UserInfo worked example", UserInfoExample(),
           "&UserInfo{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},OrgID:nil,FirstName:ab,LastName:,Email:,"
           "ProfilePicture:,IsApproved:true,}",
           "&cloudpb.UserInfo{ID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\nFirstName: \"ab\",\n"
           "LastName: \"\",\nEmail: \"\",\nProfilePicture: \"\",\nIsApproved: true,\n}"),
      Text("UserInfo strings raw in the compact form, escaped in the source-like one",
           Make<UserInfo>([](auto& m) {
             // Email mixes a quote, a backslash, a newline, an invalid byte and control bytes,
             // each escaped in the source-like text, while the valid two-byte UTF-8 in
             // ProfilePicture stays raw even there.
             m.OrgID = U(255, 0);
             m.Email = "a\"b\\c\n\xff\x01\x7f";
             m.ProfilePicture = "\xc3\xbc";
           }),
           "&UserInfo{ID:nil,OrgID:&uuidpb.UUID{HighBits:255,LowBits:0,},FirstName:,LastName:,"
           "Email:a\"b\\c\n\xff\x01\x7f,ProfilePicture:\xc3\xbc,IsApproved:false,}",
           "&cloudpb.UserInfo{OrgID: &uuidpb.UUID{HighBits: 0xff,\nLowBits: 0x0,\n},\nFirstName: \"\",\n"
           "LastName: \"\",\nEmail: \"a\\\"b\\\\c\\n\\xff\\x01\\x7f\",\nProfilePicture: \"\xc3\xbc\",\n"
           "IsApproved: false,\n}"),
      Text("null record", std::shared_ptr<UserInfo>(), "nil", "nil"),
      Text("null message without fields", std::shared_ptr<SetUserAttributesResponse>(), "nil", "nil"),
  });
}

// Getters accept a null record and return the field's zero value: null for records and wrappers,
// false for bools, an empty string for text.
TEST(CloudUserMessages, GettersAndReset) {
  const UpdateUserRequest* nu = nullptr;
  const UserInfo* ni = nullptr;
  EXPECT_EQ(GetID(nu), nullptr);
  EXPECT_EQ(GetDisplayPicture(nu), nullptr);
  EXPECT_EQ(GetIsApproved(nu), nullptr);
  EXPECT_EQ(GetAnalyticsOptout(static_cast<const UpdateUserSettingsRequest*>(nullptr)), nullptr);
  // The two AnalyticsOptout getters differ by record type: the wrapper form returns a null
  // pointer, the plain bool form false.
  EXPECT_FALSE(GetAnalyticsOptout(static_cast<const GetUserSettingsResponse*>(nullptr)));
  EXPECT_EQ(GetTourSeen(static_cast<const SetUserAttributesRequest*>(nullptr)), nullptr);
  EXPECT_FALSE(GetTourSeen(static_cast<const GetUserAttributesResponse*>(nullptr)));
  EXPECT_FALSE(GetIsApproved(ni));
  EXPECT_EQ(GetOrgID(ni), nullptr);
  EXPECT_EQ(GetFirstName(ni), "");
  EXPECT_EQ(GetLastName(ni), "");
  EXPECT_EQ(GetEmail(ni), "");
  EXPECT_EQ(GetProfilePicture(ni), "");

  auto m = UpdateUserExample();
  // The getter returns the held pointer, not a copy of the UUID.
  EXPECT_EQ(GetID(m.get()).get(), m->ID.get());  // the held record itself
  EXPECT_EQ(GetDisplayPicture(m.get())->Value, "a.png");
  EXPECT_TRUE(GetIsApproved(m.get())->Value);
  auto u = UserInfoExample();
  EXPECT_TRUE(GetIsApproved(u.get()));
  EXPECT_EQ(GetFirstName(u.get()), "ab");

  // Reset returns the record to its default state: every pointer null and, for UserInfo, nothing
  // left to encode.
  m->Reset();
  EXPECT_TRUE(m->Equal(UpdateUserRequest{}));
  EXPECT_EQ(m->ID, nullptr);
  u->Reset();
  EXPECT_TRUE(u->Equal(UserInfo{}));
  // Size after Reset is 0, the same as the empty-record encoding.
  EXPECT_EQ(u->Size(), 0);
}

// ==== login messages =======================================================================

std::shared_ptr<LoginReply> Reply(std::string token, int64_t expires) {
  // A zero ExpiresAt or an empty token is simply not written.
  return Make<LoginReply>([&](auto& m) {
    m.Token = token;
    m.ExpiresAt = expires;
  });
}
std::shared_ptr<LoginRequest> Login(std::string token) {
  // LoginRequest declares only AccessToken, number 1.
  return Make<LoginRequest>([&](auto& m) { m.AccessToken = token; });
}

// ExpiresAt is a signed 64-bit varint without zigzag, so every negative value shown takes the full
// ten bytes: -1 is nine ff then 01, INT64_MIN nine 80 then 01. 1600000000 takes five bytes, 80 a0
// f8 fa 05. A string length moves from one varint byte to two at 128, written 80 01.
TEST(CloudLoginMessages, Encodings) {
  RunRows({
      Wire("empty LoginRequest", std::make_shared<LoginRequest>(), ""),
      Wire("empty LoginReply", std::make_shared<LoginReply>(), ""),
      Wire("ExpiresAt 1600000000", Reply("", 1600000000), "10 80 a0 f8 fa 05"),
      Wire("ExpiresAt -1 takes ten value bytes", Reply("", -1), "10 ff ff ff ff ff ff ff ff ff 01"),
      Wire("smallest ExpiresAt", Reply("", INT64_MIN), "10 80 80 80 80 80 80 80 80 80 01"),
      Wire("largest ExpiresAt", Reply("", INT64_MAX), "10 ff ff ff ff ff ff ff ff 7f"),
      Wire("LoginRequest token", Login("tok"), "0a 03 74 6f 6b"),
      Wire("LoginReply token and expiry", Reply("tk", 1600000000), "0a 02 74 6b 10 80 a0 f8 fa 05"),
      Wire("token of 127 bytes", Login(std::string(127, 'x')), Repeat("0a 7f", "78", 127)),
      Wire("token of 128 bytes has a two-byte length", Login(std::string(128, 'x')), Repeat("0a 80 01", "78", 128)),
  });
  // Size counts key and value bytes: 1 + 1 for ExpiresAt 1, and 1 + 10 for -1.
  EXPECT_EQ(Reply("", 1)->Size(), 2);
  EXPECT_EQ(Reply("", -1)->Size(), 11);
  EXPECT_FALSE(Reply("", 1)->Equal(Reply("", -1)));
}

// The tenth varint byte of a 64-bit value has only one bit that fits, so a final 7f still gives -1
// and the re-encoding uses 01. LoginRequest and LoginReply share number 1 as a string, so tokens
// cross over, while LoginReply's field 2 is skipped by LoginRequest. Number 3 is undeclared in
// both and is dropped whatever its wire kind.
TEST(CloudLoginMessages, Decoding) {
  RunRows({
      Decodes("ten value bytes ending 7f give -1", "10 ff ff ff ff ff ff ff ff ff 7f", Reply("", -1),
              "10 ff ff ff ff ff ff ff ff ff 01"),
      Decodes("the last occurrence wins", "10 05 10 07", Reply("", 7), "10 07"),
      Decodes("an ExpiresAt of zero clears it", "10 05 10 00", Reply("", 0), ""),
      Decodes("LoginRequest bytes read as a LoginReply", "0a 03 74 6f 6b", Reply("tok", 0), "0a 03 74 6f 6b"),
      Decodes("LoginReply bytes read as a LoginRequest", "0a 02 74 6b 10 80 a0 f8 fa 05", Login("tk"), "0a 02 74 6b"),
      Decodes("number 3 of wire kind 0 is dropped", "18 01 0a 01 61", Login("a"), "0a 01 61"),
      Decodes("number 3 of wire kind 1 is dropped", "19 01 02 03 04 05 06 07 08", std::make_shared<LoginReply>(), ""),
      Decodes("number 3 of wire kind 2 is dropped", "1a 01 00 10 01", Reply("", 1), "10 01"),
      Decodes("number 3 of wire kind 5 is dropped", "1d 01 02 03 04", std::make_shared<LoginRequest>(), ""),
      Decodes("a token that is not UTF-8", "0a 02 ff fe", Login("\xff\xfe"), "0a 02 ff fe"),
      Decodes("length 0 empties the token", "0a 01 61 0a 00", std::make_shared<LoginReply>(), ""),
  });
  // Failures split as for the user messages: wire-kind mismatches name the field, an end-group key
  // or tag 0 names the message, and varint or length faults return shared error values.
  RunRows({
      Fails<LoginReply>("eleven value bytes", "10 ff ff ff ff ff ff ff ff ff ff 01", ErrIntegerOverflow),
      Fails<LoginReply>("value ends", "10 ff", ovrt::ErrUnexpectedEnd),
      FailsWith<LoginReply>("expires_at of wire kind 2", "12 00", "proto: wrong wireType = 2 for field ExpiresAt"),
      FailsWith<LoginReply>("token of wire kind 0", "08 00", "proto: wrong wireType = 0 for field Token"),
      FailsWith<LoginRequest>("access_token of wire kind 0", "08 00", "proto: wrong wireType = 0 for field AccessToken"),
      FailsWith<LoginReply>("end group", "14", "proto: LoginReply: wiretype end group for non-group"),
      FailsWith<LoginRequest>("end group", "0c", "proto: LoginRequest: wiretype end group for non-group"),
      FailsWith<LoginRequest>("illegal tag", "00", "proto: LoginRequest: illegal tag 0 (wire type 0)"),
      Fails<LoginRequest>("token runs past the end", "0a 03 74", ovrt::ErrUnexpectedEnd),
      Fails<LoginRequest>("token length 2^31", "0a 80 80 80 80 08", ErrNegativeLength),
  });
  // A value cut short keeps the groups read before the fault; its earlier value was cleared.
  LoginReply m;
  // In 10 05 10 ff the second value starts from zero and takes the low seven bits of ff before the
  // input ends, so ExpiresAt is left at 127, not 5.
  EXPECT_TRUE(ovrt::Is(m.Unmarshal(Hex("10 05 10 ff")), ovrt::ErrUnexpectedEnd));
  EXPECT_EQ(m.ExpiresAt, 127);
  // Decoding merges: a field the second input lacks keeps its value.
  LoginReply r;
  // The first input sets both fields; the second holds only ExpiresAt 6, so Token keeps "a".
  ASSERT_EQ(r.Unmarshal(Hex("0a 01 61 10 05")), nullptr);
  ASSERT_EQ(r.Unmarshal(Hex("10 06")), nullptr);
  EXPECT_TRUE(r.Equal(Reply("a", 6)));
}

TEST(CloudLoginMessages, EqualityTextsGetters) {
  RunRows({
      Eq("same", Reply("t", 5), Reply("t", 5), true),
      Eq("sign of ExpiresAt", Reply("", 1), Reply("", -1), false),
      Eq("token bytes", Reply("a", 0), Reply("b", 0), false),
      Eq("access token", Login("a"), Login("a"), true),
      Eq("access token differs", Login("a"), Login(""), false),
  });
  // Both forms always print Token and ExpiresAt, even when empty or zero; a non-UTF-8 token is raw
  // in the compact form and escaped as \xff\xfe in the other.
  RunRows({
      Text("LoginReply empty token, ExpiresAt -1", Reply("", -1), "&LoginReply{Token:,ExpiresAt:-1,}",
           "&cloudpb.LoginReply{Token: \"\",\nExpiresAt: -1,\n}"),
      Text("empty LoginReply prints every field", std::make_shared<LoginReply>(), "&LoginReply{Token:,ExpiresAt:0,}",
           "&cloudpb.LoginReply{Token: \"\",\nExpiresAt: 0,\n}"),
      Text("LoginReply", Reply("tk", 1600000000), "&LoginReply{Token:tk,ExpiresAt:1600000000,}",
           "&cloudpb.LoginReply{Token: \"tk\",\nExpiresAt: 1600000000,\n}"),
      Text("LoginRequest", Login("tok"), "&LoginRequest{AccessToken:tok,}",
           "&cloudpb.LoginRequest{AccessToken: \"tok\",\n}"),
      Text("empty LoginRequest", std::make_shared<LoginRequest>(), "&LoginRequest{AccessToken:,}",
           "&cloudpb.LoginRequest{AccessToken: \"\",\n}"),
      Text("token that is not UTF-8", Login("\xff\xfe"), "&LoginRequest{AccessToken:\xff\xfe,}",
           "&cloudpb.LoginRequest{AccessToken: \"\\xff\\xfe\",\n}"),
      Text("null", std::shared_ptr<LoginReply>(), "nil", "nil"),
  });
  EXPECT_EQ(GetAccessToken(static_cast<const LoginRequest*>(nullptr)), "");
  EXPECT_EQ(GetToken(static_cast<const LoginReply*>(nullptr)), "");
  EXPECT_EQ(GetExpiresAt(static_cast<const LoginReply*>(nullptr)), 0);
  auto r = Reply("t", -3);
  EXPECT_EQ(GetExpiresAt(r.get()), -3);
  // GetToken returns a reference to the record's own string, not a copy.
  EXPECT_EQ(&GetToken(r.get()), &r->Token);
  r->Reset();
  EXPECT_TRUE(r->Equal(LoginReply{}));
}

// ==== organisation and membership messages =================================================

std::shared_ptr<OrgInfo> OrgInfoExample() {
  // Sets all four declared OrgInfo fields, written in number order with keys 0a, 12, 1a and 20.
  return Make<OrgInfo>([](auto& m) {
    m.ID = U(1, 2);
    m.OrgName = "ab";
    m.DomainName = "cd";
    m.EnableApprovals = true;
  });
}
std::shared_ptr<UpdateOrgRequest> UpdateOrg(std::shared_ptr<types::BoolValue> w) {
  // Sets only EnableApprovals, number 2 of UpdateOrgRequest, so rows vary just the wrapper.
  return Make<UpdateOrgRequest>([w](auto& m) { m.EnableApprovals = w; });
}
std::shared_ptr<GetUsersInOrgResponse> UsersExample() {
  // Users is an optional list: emplace makes it present and empty before the two members are
  // pushed. The second member is a default UserInfo, which still writes its own key and length, 0a
  // 00.
  return Make<GetUsersInOrgResponse>([](auto& m) {
    m.Users.emplace();
    m.Users->push_back(Make<UserInfo>([](auto& u) { u.IsApproved = true; }));
    m.Users->push_back(std::make_shared<UserInfo>());
  });
}

// Each Users member is written as its own field 1 entry in list order, even when empty, while a
// null list and a present empty list both write nothing. In the full-member row the UserInfo body
// is 12 bytes, hence length 0c. A false BoolValue with kept bytes writes just those bytes, 18 05,
// as its body.
TEST(CloudOrgMessages, Encodings) {
  RunRows({
      Wire("OrgInfo worked example", OrgInfoExample(), "0a 04 10 01 18 02 12 02 61 62 1a 02 63 64 20 01"),
      Wire("OrgInfo only EnableApprovals", Make<OrgInfo>([](auto& m) { m.EnableApprovals = true; }), "20 01"),
      Wire("UpdateOrgRequest wrapper false", UpdateOrg(BV(false)), "12 00"),
      Wire("UpdateOrgRequest wrapper true", UpdateOrg(BV(true)), "12 02 08 01"),
      Wire("UpdateOrgRequest wrapper false with kept bytes", UpdateOrg(BV(false, "18 05")), "12 02 18 05"),
      Wire("UpdateOrgRequest ID and wrapper",
           Make<UpdateOrgRequest>([](auto& m) {
             // This ID has only LowBits 1, so its body is the single pair 18 01.
             m.ID = U(0, 1);
             m.EnableApprovals = BV(true, "18 05");
           }),
           "0a 02 18 01 12 04 08 01 18 05"),
      Wire("GetUsersInOrgResponse worked example", UsersExample(), "0a 02 40 01 0a 00"),
      Wire("GetUsersInOrgResponse with a full member",
           Make<GetUsersInOrgResponse>([](auto& m) { m.Users.emplace(1, UserInfoExample()); }),
           "0a 0c 0a 04 10 01 18 02 22 02 61 62 40 01"),
      Wire("RemoveUserFromOrgResponse true", Make<RemoveUserFromOrgResponse>([](auto& m) { m.Success = true; }), "08 01"),
      Wire("RemoveUserFromOrgResponse false", std::make_shared<RemoveUserFromOrgResponse>(), ""),
      Wire("RemoveUserFromOrgRequest", Make<RemoveUserFromOrgRequest>([](auto& m) { m.UserID = U(0, 7); }), "0a 02 18 07"),
      Wire("GetUsersInOrgRequest zero OrgID", Make<GetUsersInOrgRequest>([](auto& m) { m.OrgID = U(0, 0); }), "0a 00"),
      Wire("InviteUserRequest",
           Make<InviteUserRequest>([](auto& m) {
             // Email, FirstName and LastName take numbers 1, 2 and 3, keys 0a, 12 and 1a.
             m.Email = "e";
             m.FirstName = "f";
             m.LastName = "l";
           }),
           "0a 01 65 12 01 66 1a 01 6c"),
      Wire("InviteUserResponse",
           Make<InviteUserResponse>([](auto& m) {
             m.Email = "e";
             m.InviteLink = "l";
           }),
           "0a 01 65 12 01 6c"),
      Wire("CreateOrgRequest", Make<CreateOrgRequest>([](auto& m) { m.OrgName = "ab"; }), "0a 02 61 62"),
      Wire("empty InviteUserRequest", std::make_shared<InviteUserRequest>(), ""),
      Wire("empty InviteUserResponse", std::make_shared<InviteUserResponse>(), ""),
      Wire("empty OrgInfo", std::make_shared<OrgInfo>(), ""),
      Wire("empty CreateOrgRequest", std::make_shared<CreateOrgRequest>(), ""),
      Wire("empty UpdateOrgRequest", std::make_shared<UpdateOrgRequest>(), ""),
      Wire("empty GetUsersInOrgRequest", std::make_shared<GetUsersInOrgRequest>(), ""),
      Wire("null Users", std::make_shared<GetUsersInOrgResponse>(), ""),
      Wire("empty Users", Make<GetUsersInOrgResponse>([](auto& m) { m.Users.emplace(); }), ""),
      Wire("empty RemoveUserFromOrgRequest", std::make_shared<RemoveUserFromOrgRequest>(), ""),
  });
}

// Repeated Users entries append members in wire order, while repeated single records merge: two id
// entries give one UUID, and an empty wrapper entry after a true one leaves Value true.
// EnableApprovals reads any nonzero varint as true, 2 and 2^32 included, and a later 00 turns a
// bool back to false.
TEST(CloudOrgMessages, Decoding) {
  RunRows({
      Decodes("wrapper false keeps bytes 18 05", "12 02 18 05", UpdateOrg(BV(false, "18 05")), "12 02 18 05"),
      Decodes("a later empty wrapper occurrence keeps true", "12 02 08 01 12 00", UpdateOrg(BV(true)), "12 02 08 01"),
      Decodes("20 02 is true", "20 02", Make<OrgInfo>([](auto& m) { m.EnableApprovals = true; }), "20 01"),
      Decodes("2^32 is true", "20 80 80 80 80 10", Make<OrgInfo>([](auto& m) { m.EnableApprovals = true; }), "20 01"),
      Decodes("20 00 is false", "20 00", std::make_shared<OrgInfo>(), ""),
      Decodes("a later zero turns Success false", "08 01 08 00", std::make_shared<RemoveUserFromOrgResponse>(), ""),
      Decodes("undeclared number 5 is dropped", "28 07 12 01 61", Make<OrgInfo>([](auto& m) { m.OrgName = "a"; }),
              "12 01 61"),
      Decodes("two empty members", "0a 00 0a 00",
              Make<GetUsersInOrgResponse>([](auto& m) {
                // Each 0a 00 appends a new empty member rather than merging into the previous one.
                m.Users.emplace();
                m.Users->push_back(std::make_shared<UserInfo>());
                m.Users->push_back(std::make_shared<UserInfo>());
              }),
              "0a 00 0a 00"),
      Decodes("members keep wire order", "0a 03 22 01 61 0a 03 2a 01 62",
              Make<GetUsersInOrgResponse>([](auto& m) {
                // Each entry makes its own member, so the first one's FirstName and the second
                // one's LastName stay apart.
                m.Users.emplace();
                m.Users->push_back(Make<UserInfo>([](auto& u) { u.FirstName = "a"; }));
                m.Users->push_back(Make<UserInfo>([](auto& u) { u.LastName = "b"; }));
              }),
              "0a 03 22 01 61 0a 03 2a 01 62"),
      Decodes("two id fields merge", "0a 02 10 01 0a 02 18 02", Make<OrgInfo>([](auto& m) { m.ID = U(1, 2); }),
              "0a 04 10 01 18 02"),
      Decodes("invalid UTF-8 org name", "12 02 ff 80", Make<OrgInfo>([](auto& m) { m.OrgName = "\xff\x80"; }),
              "12 02 ff 80"),
  });
  // Faults inside a member or wrapper come back with the nested message's own names, UserInfo or
  // Value, rather than those of the outer message.
  RunRows({
      FailsWith<OrgInfo>("enable_approvals of wire kind 2", "22 00", "proto: wrong wireType = 2 for field EnableApprovals"),
      FailsWith<UpdateOrgRequest>("enable_approvals of wire kind 0", "10 00",
                                  "proto: wrong wireType = 0 for field EnableApprovals"),
      FailsWith<OrgInfo>("end group", "24", "proto: OrgInfo: wiretype end group for non-group"),
      FailsWith<OrgInfo>("ID of wire kind 0", "08 00", "proto: wrong wireType = 0 for field ID"),
      FailsWith<OrgInfo>("OrgName of wire kind 0", "10 00", "proto: wrong wireType = 0 for field OrgName"),
      FailsWith<OrgInfo>("DomainName of wire kind 0", "18 00", "proto: wrong wireType = 0 for field DomainName"),
      FailsWith<InviteUserRequest>("Email", "08 00", "proto: wrong wireType = 0 for field Email"),
      FailsWith<InviteUserRequest>("FirstName", "10 00", "proto: wrong wireType = 0 for field FirstName"),
      FailsWith<InviteUserRequest>("LastName", "18 00", "proto: wrong wireType = 0 for field LastName"),
      FailsWith<InviteUserResponse>("InviteLink", "10 00", "proto: wrong wireType = 0 for field InviteLink"),
      FailsWith<CreateOrgRequest>("OrgName", "08 00", "proto: wrong wireType = 0 for field OrgName"),
      FailsWith<GetUsersInOrgRequest>("OrgID", "08 00", "proto: wrong wireType = 0 for field OrgID"),
      FailsWith<GetUsersInOrgResponse>("Users", "08 00", "proto: wrong wireType = 0 for field Users"),
      FailsWith<RemoveUserFromOrgRequest>("UserID", "08 00", "proto: wrong wireType = 0 for field UserID"),
      FailsWith<RemoveUserFromOrgResponse>("Success", "0a 00", "proto: wrong wireType = 2 for field Success"),
      FailsWith<RemoveUserFromOrgResponse>("illegal tag", "00", "proto: RemoveUserFromOrgResponse: illegal tag 0 (wire type 0)"),
      FailsWith<CreateOrgRequest>("end group", "0c", "proto: CreateOrgRequest: wiretype end group for non-group"),
      FailsWith<GetUsersInOrgResponse>("member fault names the member", "0a 01 0c",
                                       "proto: UserInfo: wiretype end group for non-group"),
      FailsWith<UpdateOrgRequest>("wrapper fault names the wrapper", "12 02 0a 00", "proto: wrong wireType = 2 for field Value"),
      Fails<OrgInfo>("bool varint ends", "20 80", ovrt::ErrUnexpectedEnd),
      Fails<OrgInfo>("bool varint of eleven bytes", "20 ff ff ff ff ff ff ff ff ff ff 01", ErrIntegerOverflow),
      Fails<InviteUserResponse>("length 2^31", "12 80 80 80 80 08", ErrNegativeLength),
      Fails<InviteUserResponse>("string past the end", "12 02 61", ovrt::ErrUnexpectedEnd),
  });
  {  // the element appended for a failing member stays, with every field absent
    // The first member 0a 00 is empty; the second has length 02 holding 22 05, a FirstName
    // claiming five bytes that are not there, so the string is never set on the appended member.
    GetUsersInOrgResponse m;
    ovrt::Error err = m.Unmarshal(Hex("0a 00 0a 02 22 05"));
    EXPECT_EQ(ovrt::Text(err), "unexpected EOF");
    EXPECT_TRUE(ovrt::Is(err, ovrt::ErrUnexpectedEnd));
    ASSERT_TRUE(m.Users.has_value());
    ASSERT_EQ(m.Users->size(), 2u);
    EXPECT_TRUE(m.Users->back()->Equal(UserInfo{}));
  }
  {  // a member whose length runs past the input is never appended
    GetUsersInOrgResponse m;
    // 0a 05 claims five bytes with one left, so the check fails before the list is even made
    // present.
    EXPECT_TRUE(ovrt::Is(m.Unmarshal(Hex("0a 05 40")), ovrt::ErrUnexpectedEnd));
    EXPECT_FALSE(m.Users.has_value());
  }
  {  // a wrapper whose length runs past the input is never made
    UpdateOrgRequest m;
    // 12 03 needs three bytes but two remain, so no wrapper is created.
    EXPECT_TRUE(ovrt::Is(m.Unmarshal(Hex("12 03 08 01")), ovrt::ErrUnexpectedEnd));
    EXPECT_EQ(m.EnableApprovals, nullptr);
  }
  {  // two inputs in turn: members of the first come first, the wrapper merges
    // The first input appends a member with IsApproved true and the second an empty one, together
    // rebuilding UsersExample; the second UpdateOrgRequest input 12 00 merges an empty wrapper, so
    // Value stays true.
    GetUsersInOrgResponse m;
    ASSERT_EQ(m.Unmarshal(Hex("0a 02 40 01")), nullptr);
    ASSERT_EQ(m.Unmarshal(Hex("0a 00")), nullptr);
    EXPECT_TRUE(m.Equal(UsersExample()));
    UpdateOrgRequest u;
    ASSERT_EQ(u.Unmarshal(Hex("12 02 08 01")), nullptr);
    ASSERT_EQ(u.Unmarshal(Hex("12 00")), nullptr);
    EXPECT_TRUE(u.Equal(UpdateOrg(BV(true))));
  }
}

TEST(CloudOrgMessages, EqualityAndTexts) {
  // members makes a present Users list from the given vector, even an empty one; named makes a
  // UserInfo that differs only in FirstName.
  auto members = [](std::vector<std::shared_ptr<UserInfo>> v) {
    return Make<GetUsersInOrgResponse>([v](auto& m) { m.Users = v; });
  };
  auto named = [](std::string n) { return Make<UserInfo>([n](auto& u) { u.FirstName = n; }); };
  // A null Users list equals a present empty one, but members are compared in order and by count.
  // A false wrapper with kept bytes differs from one without, while absent and empty kept bytes
  // are equal.
  RunRows({
      Eq("null Users equals empty Users", std::make_shared<GetUsersInOrgResponse>(), members({}), true),
      Eq("member order matters", members({named("a"), named("b")}), members({named("b"), named("a")}), false),
      Eq("lengths differ", members({named("a")}), members({named("a"), named("a")}), false),
      Eq("members equal", members({named("a")}), members({named("a")}), true),
      Eq("wrapper false with and without kept bytes", UpdateOrg(BV(false, "18 05")), UpdateOrg(BV(false)), false),
      Eq("present false vs null wrapper", UpdateOrg(BV(false)), UpdateOrg(nullptr), false),
      Eq("absent and empty kept bytes", UpdateOrg(BV(false, "")), UpdateOrg(BV(false)), true),
      Eq("OrgInfo EnableApprovals differs", OrgInfoExample(), Make<OrgInfo>([](auto& m) {
           // Same as OrgInfoExample without EnableApprovals.
           m.ID = U(1, 2);
           m.OrgName = "ab";
           m.DomainName = "cd";
         }),
         false),
      Eq("OrgInfo DomainName differs", Make<OrgInfo>([](auto& m) { m.DomainName = "x"; }), std::make_shared<OrgInfo>(),
         false),
      Eq("InviteUserRequest LastName differs", Make<InviteUserRequest>([](auto& m) { m.LastName = "x"; }),
         std::make_shared<InviteUserRequest>(), false),
      Eq("InviteUserResponse InviteLink differs", Make<InviteUserResponse>([](auto& m) { m.InviteLink = "x"; }),
         std::make_shared<InviteUserResponse>(), false),
      Eq("UserID zero vs null", Make<RemoveUserFromOrgRequest>([](auto& m) { m.UserID = U(0, 0); }),
         std::make_shared<RemoveUserFromOrgRequest>(), false),
  });
  // Both forms of an empty OrgInfo still print the strings and the bool; only the null ID is left
  // out of the source-like form. A null Users list prints as an empty list in the compact form but
  // is left out of the source-like one, which does print a present empty list.
  RunRows({
      Text("OrgInfo worked example", OrgInfoExample(),
           "&OrgInfo{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},OrgName:ab,DomainName:cd,EnableApprovals:true,}",
           "&cloudpb.OrgInfo{ID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\nOrgName: \"ab\",\n"
           "DomainName: \"cd\",\nEnableApprovals: true,\n}"),
      Text("OrgInfo empty", std::make_shared<OrgInfo>(), "&OrgInfo{ID:nil,OrgName:,DomainName:,EnableApprovals:false,}",
           "&cloudpb.OrgInfo{OrgName: \"\",\nDomainName: \"\",\nEnableApprovals: false,\n}"),
      Text("OrgInfo zero ID", Make<OrgInfo>([](auto& m) { m.ID = U(0, 0); }),
           "&OrgInfo{ID:&uuidpb.UUID{HighBits:0,LowBits:0,},OrgName:,DomainName:,EnableApprovals:false,}",
           "&cloudpb.OrgInfo{ID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x0,\n},\nOrgName: \"\",\n"
           "DomainName: \"\",\nEnableApprovals: false,\n}"),
      Text("UpdateOrgRequest both null", std::make_shared<UpdateOrgRequest>(),
           "&UpdateOrgRequest{ID:nil,EnableApprovals:nil,}", "&cloudpb.UpdateOrgRequest{}"),
      Text("UpdateOrgRequest wrapper false", UpdateOrg(BV(false)),
           "&UpdateOrgRequest{ID:nil,EnableApprovals:&types.BoolValue{Value:false,XXX_unrecognized:[],},}",
           "&cloudpb.UpdateOrgRequest{EnableApprovals: &types.BoolValue{Value: false,\n},\n}"),
      Text("UpdateOrgRequest wrapper false with kept bytes", UpdateOrg(BV(false, "18 05")),
           "&UpdateOrgRequest{ID:nil,EnableApprovals:&types.BoolValue{Value:false,XXX_unrecognized:[24 5],},}",
           "&cloudpb.UpdateOrgRequest{EnableApprovals: &types.BoolValue{Value: false,\n"
           "XXX_unrecognized:[]byte{0x18, 0x5},\n},\n}"),
      Text("UpdateOrgRequest wrapper true", UpdateOrg(BV(true)),
           "&UpdateOrgRequest{ID:nil,EnableApprovals:&types.BoolValue{Value:true,XXX_unrecognized:[],},}",
           "&cloudpb.UpdateOrgRequest{EnableApprovals: &types.BoolValue{Value: true,\n},\n}"),
      Text("GetUsersInOrgResponse worked example", UsersExample(),
           "&GetUsersInOrgResponse{Users:[]*UserInfo{&UserInfo{ID:nil,OrgID:nil,FirstName:,LastName:,Email:,"
           "ProfilePicture:,IsApproved:true,},&UserInfo{ID:nil,OrgID:nil,FirstName:,LastName:,Email:,"
           "ProfilePicture:,IsApproved:false,},},}",
           "&cloudpb.GetUsersInOrgResponse{Users: []*cloudpb.UserInfo{&cloudpb.UserInfo{FirstName: \"\",\n"
           "LastName: \"\",\nEmail: \"\",\nProfilePicture: \"\",\nIsApproved: true,\n}, &cloudpb.UserInfo{"
           "FirstName: \"\",\nLastName: \"\",\nEmail: \"\",\nProfilePicture: \"\",\nIsApproved: false,\n}},\n}"),
      Text("null Users", std::make_shared<GetUsersInOrgResponse>(), "&GetUsersInOrgResponse{Users:[]*UserInfo{},}",
           "&cloudpb.GetUsersInOrgResponse{}"),
      Text("empty Users", members({}), "&GetUsersInOrgResponse{Users:[]*UserInfo{},}",
           "&cloudpb.GetUsersInOrgResponse{Users: []*cloudpb.UserInfo{},\n}"),
      Text("GetUsersInOrgRequest null OrgID", std::make_shared<GetUsersInOrgRequest>(),
           "&GetUsersInOrgRequest{OrgID:nil,}", "&cloudpb.GetUsersInOrgRequest{}"),
      Text("RemoveUserFromOrgResponse true", Make<RemoveUserFromOrgResponse>([](auto& m) { m.Success = true; }),
           "&RemoveUserFromOrgResponse{Success:true,}", "&cloudpb.RemoveUserFromOrgResponse{Success: true,\n}"),
      Text("RemoveUserFromOrgRequest", Make<RemoveUserFromOrgRequest>([](auto& m) { m.UserID = U(0, 7); }),
           "&RemoveUserFromOrgRequest{UserID:&uuidpb.UUID{HighBits:0,LowBits:7,},}",
           "&cloudpb.RemoveUserFromOrgRequest{UserID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x7,\n},\n}"),
      Text("InviteUserRequest", Make<InviteUserRequest>([](auto& m) {
             // LastName holds a single quote, raw in both forms, and a double quote, which only
             // the source-like form escapes.
             m.Email = "e@x";
             m.LastName = "O'\"N";
           }),
           "&InviteUserRequest{Email:e@x,FirstName:,LastName:O'\"N,}",
           "&cloudpb.InviteUserRequest{Email: \"e@x\",\nFirstName: \"\",\nLastName: \"O'\\\"N\",\n}"),
      Text("InviteUserResponse", Make<InviteUserResponse>([](auto& m) { m.InviteLink = "l"; }),
           "&InviteUserResponse{Email:,InviteLink:l,}",
           "&cloudpb.InviteUserResponse{Email: \"\",\nInviteLink: \"l\",\n}"),
      Text("CreateOrgRequest empty", std::make_shared<CreateOrgRequest>(), "&CreateOrgRequest{OrgName:,}",
           "&cloudpb.CreateOrgRequest{OrgName: \"\",\n}"),
  });
  const GetUsersInOrgResponse* none = nullptr;
  // GetUsers on a null record yields a list that is absent or empty; the check accepts either.
  EXPECT_FALSE(GetUsers(none).has_value() && !GetUsers(none)->empty());
  EXPECT_FALSE(GetEnableApprovals(static_cast<const OrgInfo*>(nullptr)));
  EXPECT_EQ(GetEnableApprovals(static_cast<const UpdateOrgRequest*>(nullptr)), nullptr);
  EXPECT_EQ(GetUserID(static_cast<const RemoveUserFromOrgRequest*>(nullptr)), nullptr);
  EXPECT_FALSE(GetSuccess(static_cast<const RemoveUserFromOrgResponse*>(nullptr)));
  EXPECT_EQ(GetInviteLink(static_cast<const InviteUserResponse*>(nullptr)), "");
  auto u = UsersExample();
  // GetUsers returns a reference to the record's own optional list, and Reset makes that list
  // absent again, not just empty.
  EXPECT_EQ(&GetUsers(u.get()), &u->Users);
  u->Reset();
  EXPECT_FALSE(u->Users.has_value());
}

// ==== invite token and IDE configuration messages ==========================================

std::shared_ptr<IDEConfig> Ide(std::string name, std::string path) {
  // IDEName is number 1 and Path number 2; empty strings are not written.
  return Make<IDEConfig>([&](auto& m) {
    m.IDEName = name;
    m.Path = path;
  });
}
std::shared_ptr<GetOrgIDEConfigsResponse> Configs(std::vector<std::shared_ptr<IDEConfig>> v) {
  // A present list even when v is empty; a null list comes from make_shared alone.
  return Make<GetOrgIDEConfigsResponse>([&](auto& m) { m.Configs = v; });
}

TEST(CloudInviteIdeMessages, Encodings) {
  const std::string path300(300, 'p');
  // 300 takes two varint bytes: its low seven bits 0x2c with the continuation bit give ac, and the
  // rest, 2, gives 02, so the bytes are key 12, length ac 02 and 300 copies of 70.
  const std::string path300hex = Repeat("12 ac 02", "70", 300);
  // The worked examples nest records: AddOrgIDEConfigRequest puts the OrgID UUID at number 1 and
  // the IDEConfig at number 2, whose IDEName 61 62 sits inside length 04. Configs writes one field
  // 1 entry per element, so an element with empty strings still writes 0a 00, while an empty list
  // writes nothing.
  RunRows({
      Wire("AddOrgIDEConfigRequest worked example",
           Make<AddOrgIDEConfigRequest>([](auto& m) {
             // OrgID has both halves; Config has only IDEName set, so Path adds nothing.
             m.OrgID = U(1, 2);
             m.Config = Ide("ab", "");
           }),
           "0A 04 10 01 18 02 12 04 0A 02 61 62"),
      Wire("GetOrgIDEConfigsResponse worked example", Configs({Ide("a", ""), Ide("", "b")}),
           "0A 03 0A 01 61 0A 03 12 01 62"),
      Wire("Valid true", Make<VerifyInviteTokenResponse>([](auto& m) { m.Valid = true; }), "08 01"),
      Wire("Valid false", std::make_shared<VerifyInviteTokenResponse>(), ""),
      Wire("present empty Config", Make<AddOrgIDEConfigResponse>([](auto& m) { m.Config = Ide("", ""); }), "0a 00"),
      Wire("Config with both strings", Make<AddOrgIDEConfigResponse>([](auto& m) { m.Config = Ide("v", "/p"); }),
           "0a 07 0a 01 76 12 02 2f 70"),
      Wire("present zero OrgID", Make<CreateInviteTokenRequest>([](auto& m) { m.OrgID = U(0, 0); }), "0a 00"),
      Wire("CreateInviteTokenRequest", Make<CreateInviteTokenRequest>([](auto& m) { m.OrgID = U(1, 2); }),
           "0a 04 10 01 18 02"),
      Wire("InviteToken", Make<InviteToken>([](auto& m) { m.SignedClaims = "a.b"; }), "0a 03 61 2e 62"),
      Wire("path of 300 bytes", Ide("", path300), path300hex),
      Wire("DeleteOrgIDEConfigRequest",
           Make<DeleteOrgIDEConfigRequest>([](auto& m) {
             // OrgID has only LowBits 1, and IDEName is number 2 here, key 12.
             m.OrgID = U(0, 1);
             m.IDEName = "v";
           }),
           "0a 02 18 01 12 01 76"),
      Wire("GetOrgIDEConfigsRequest", Make<GetOrgIDEConfigsRequest>([](auto& m) { m.IDEName = "v"; }), "12 01 76"),
      Wire("empty element of Configs", Configs({Ide("", "")}), "0a 00"),
      Wire("empty CreateInviteTokenRequest", std::make_shared<CreateInviteTokenRequest>(), ""),
      Wire("empty InviteToken", std::make_shared<InviteToken>(), ""),
      Wire("empty IDEConfig", std::make_shared<IDEConfig>(), ""),
      Wire("empty AddOrgIDEConfigRequest", std::make_shared<AddOrgIDEConfigRequest>(), ""),
      Wire("empty AddOrgIDEConfigResponse", std::make_shared<AddOrgIDEConfigResponse>(), ""),
      Wire("empty DeleteOrgIDEConfigRequest", std::make_shared<DeleteOrgIDEConfigRequest>(), ""),
      Wire("DeleteOrgIDEConfigResponse", std::make_shared<DeleteOrgIDEConfigResponse>(), ""),
      Wire("empty GetOrgIDEConfigsRequest", std::make_shared<GetOrgIDEConfigsRequest>(), ""),
      Wire("empty Configs list", Configs({}), ""),
  });
  // Size agrees with the bytes: 1 key byte, 2 length bytes and 300 path bytes.
  EXPECT_EQ(Ide("", path300)->Size(), 303);
}

TEST(CloudInviteIdeMessages, Decoding) {
  // The same bytes act differently by field kind: under AddOrgIDEConfigRequest's single Config two
  // entries merge into one IDEConfig holding both strings, while under GetOrgIDEConfigsResponse's
  // list they become separate elements in order. OrgID entries merge half by half, so a later 10
  // 03 replaces HighBits 1 and leaves LowBits 2.
  RunRows({
      Decodes("two config fields merge into one IDEConfig", "12 03 0a 01 61 12 03 12 01 62",
              Make<AddOrgIDEConfigRequest>([](auto& m) { m.Config = Ide("a", "b"); }), "12 06 0a 01 61 12 01 62"),
      Decodes("the same fields as configs give two elements in order", "0a 03 0a 01 61 0a 03 12 01 62",
              Configs({Ide("a", ""), Ide("", "b")}), "0a 03 0a 01 61 0a 03 12 01 62"),
      Decodes("0a 00 gives a present empty Config", "0a 00",
              Make<AddOrgIDEConfigResponse>([](auto& m) { m.Config = Ide("", ""); }), "0a 00"),
      Decodes("0a 00 gives a present zero OrgID", "0a 00",
              Make<GetOrgIDEConfigsRequest>([](auto& m) { m.OrgID = U(0, 0); }), "0a 00"),
      Decodes("Valid 08 00 is false", "08 00", std::make_shared<VerifyInviteTokenResponse>(), ""),
      Decodes("Valid with only bit 32 set is true", "08 80 80 80 80 10",
              Make<VerifyInviteTokenResponse>([](auto& m) { m.Valid = true; }), "08 01"),
      Decodes("undeclared number 3 in IDEConfig", "1a 01 78 0a 01 61", Ide("a", ""), "0a 01 61"),
      Decodes("OrgID occurrences merge half by half", "0a 02 10 01 0a 02 18 02 0a 02 10 03",
              Make<CreateInviteTokenRequest>([](auto& m) { m.OrgID = U(3, 2); }), "0a 04 10 03 18 02"),
      Decodes("string occurrence of length 0 empties it", "12 01 76 12 00", std::make_shared<DeleteOrgIDEConfigRequest>(), ""),
      Decodes("DeleteOrgIDEConfigResponse accepts any well-formed field", "08 01 12 01 61 1d 00 00 00 00 1b 0c",
              std::make_shared<DeleteOrgIDEConfigResponse>(), ""),
      Decodes("signed claims that are not UTF-8", "0a 02 c3 28",
              Make<InviteToken>([](auto& m) { m.SignedClaims = "\xc3\x28"; }), "0a 02 c3 28"),
  });
  // Each declared field rejects a wrong wire kind by name, a fault inside a Config or element
  // names IDEConfig's field, and DeleteOrgIDEConfigResponse, with no fields, still rejects end
  // group, tag 0 and wire kind 6.
  RunRows({
      FailsWith<VerifyInviteTokenResponse>("Valid of wire kind 2", "0a 00", "proto: wrong wireType = 2 for field Valid"),
      FailsWith<IDEConfig>("ide_name of wire kind 0", "08 00", "proto: wrong wireType = 0 for field IDEName"),
      FailsWith<IDEConfig>("path of wire kind 0", "10 00", "proto: wrong wireType = 0 for field Path"),
      FailsWith<InviteToken>("SignedClaims of wire kind 0", "08 00", "proto: wrong wireType = 0 for field SignedClaims"),
      FailsWith<CreateInviteTokenRequest>("OrgID of wire kind 0", "08 00", "proto: wrong wireType = 0 for field OrgID"),
      FailsWith<AddOrgIDEConfigRequest>("Config of wire kind 0", "10 00", "proto: wrong wireType = 0 for field Config"),
      FailsWith<AddOrgIDEConfigResponse>("Config of wire kind 0", "08 00", "proto: wrong wireType = 0 for field Config"),
      FailsWith<DeleteOrgIDEConfigRequest>("IDEName of wire kind 0", "10 00", "proto: wrong wireType = 0 for field IDEName"),
      FailsWith<GetOrgIDEConfigsRequest>("OrgID of wire kind 5", "0d 00 00 00 00",
                                         "proto: wrong wireType = 5 for field OrgID"),
      FailsWith<GetOrgIDEConfigsResponse>("Configs of wire kind 0", "08 00", "proto: wrong wireType = 0 for field Configs"),
      FailsWith<IDEConfig>("end group", "0c", "proto: IDEConfig: wiretype end group for non-group"),
      FailsWith<DeleteOrgIDEConfigResponse>("end group", "04",
                                            "proto: DeleteOrgIDEConfigResponse: wiretype end group for non-group"),
      FailsWith<DeleteOrgIDEConfigResponse>("illegal tag", "00", "proto: DeleteOrgIDEConfigResponse: illegal tag 0 (wire type 0)"),
      FailsWith<DeleteOrgIDEConfigResponse>("wire kind 6", "0e", "proto: illegal wireType 6"),
      FailsWith<AddOrgIDEConfigRequest>("a nested IDEConfig fault names IDEConfig's field", "12 02 08 00",
                                        "proto: wrong wireType = 0 for field IDEName"),
      Fails<VerifyInviteTokenResponse>("Valid varint of eleven bytes", "08 ff ff ff ff ff ff ff ff ff ff 01",
                                       ErrIntegerOverflow),
      Fails<IDEConfig>("length 2^31", "12 80 80 80 80 08", ErrNegativeLength),
      Fails<IDEConfig>("path past the end", "12 02 61", ovrt::ErrUnexpectedEnd),
  });
  {  // a fault inside an element names IDEConfig; the element appended for it stays in the list
    // 0a 00 appends an empty element; 0a 01 0c appends a second whose only byte, 0c, is an
    // end-group key, which IDEConfig rejects under its own name.
    GetOrgIDEConfigsResponse m;
    EXPECT_EQ(ovrt::Text(m.Unmarshal(Hex("0a 00 0a 01 0c"))), "proto: IDEConfig: wiretype end group for non-group");
    ASSERT_TRUE(m.Configs.has_value());
    EXPECT_EQ(m.Configs->size(), 2u);
  }
  {
    GetOrgIDEConfigsResponse m;
    // The second element's length 02 covers 0a 05, an IDEName claiming five bytes past the end;
    // the element stays appended and empty.
    EXPECT_NE(m.Unmarshal(Hex("0a 03 0a 01 61 0a 02 0a 05")), nullptr);
    ASSERT_TRUE(m.Configs.has_value());
    ASSERT_EQ(m.Configs->size(), 2u);
    EXPECT_TRUE(m.Configs->back()->Equal(IDEConfig{}));
  }
  {  // two inputs in turn: Config merges, Configs appends
    // Config merges the two inputs into one record with both strings, while the same inputs given
    // to the list make two elements.
    AddOrgIDEConfigResponse a;
    ASSERT_EQ(a.Unmarshal(Hex("0a 03 0a 01 61")), nullptr);
    ASSERT_EQ(a.Unmarshal(Hex("0a 03 12 01 62")), nullptr);
    EXPECT_TRUE(a.Config->Equal(Ide("a", "b")));
    GetOrgIDEConfigsResponse c;
    ASSERT_EQ(c.Unmarshal(Hex("0a 03 0a 01 61")), nullptr);
    ASSERT_EQ(c.Unmarshal(Hex("0a 03 12 01 62")), nullptr);
    EXPECT_TRUE(c.Equal(Configs({Ide("a", ""), Ide("", "b")})));
  }
}

TEST(CloudInviteIdeMessages, EqualityAndTexts) {
  // List equality depends on order, and a null list equals an empty one. A present Config, even
  // with empty strings, differs from a null one, as does a zero OrgID from a null one.
  RunRows({
      Eq("same configurations, other order", Configs({Ide("a", ""), Ide("b", "")}), Configs({Ide("b", ""), Ide("a", "")}),
         false),
      Eq("same configurations", Configs({Ide("a", "x")}), Configs({Ide("a", "x")}), true),
      Eq("null list equals empty list", std::make_shared<GetOrgIDEConfigsResponse>(), Configs({}), true),
      Eq("present empty Config vs null", Make<AddOrgIDEConfigResponse>([](auto& m) { m.Config = Ide("", ""); }),
         std::make_shared<AddOrgIDEConfigResponse>(), false),
      Eq("Config Path differs", Make<AddOrgIDEConfigRequest>([](auto& m) { m.Config = Ide("a", "x"); }),
         Make<AddOrgIDEConfigRequest>([](auto& m) { m.Config = Ide("a", "y"); }), false),
      Eq("zero OrgID vs null", Make<DeleteOrgIDEConfigRequest>([](auto& m) { m.OrgID = U(0, 0); }),
         std::make_shared<DeleteOrgIDEConfigRequest>(), false),
      Eq("Valid differs", Make<VerifyInviteTokenResponse>([](auto& m) { m.Valid = true; }),
         std::make_shared<VerifyInviteTokenResponse>(), false),
      Eq("SignedClaims differ", Make<InviteToken>([](auto& m) { m.SignedClaims = "a"; }), std::make_shared<InviteToken>(),
         false),
      Eq("DeleteOrgIDEConfigResponse", std::make_shared<DeleteOrgIDEConfigResponse>(),
         std::make_shared<DeleteOrgIDEConfigResponse>(), true),
  });
  // The compact form prints the nested IDEConfig and the list type unqualified, as &IDEConfig and
  // []*IDEConfig, while the source-like form qualifies both with cloudpb. A tab in IDEName stays
  // raw in the compact form and becomes \t in the other.
  RunRows({
      Text("AddOrgIDEConfigRequest worked example", Make<AddOrgIDEConfigRequest>([](auto& m) {
             m.OrgID = U(1, 2);
             m.Config = Ide("ab", "");
           }),
           "&AddOrgIDEConfigRequest{OrgID:&uuidpb.UUID{HighBits:1,LowBits:2,},Config:&IDEConfig{IDEName:ab,Path:,},}",
           "&cloudpb.AddOrgIDEConfigRequest{OrgID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\n"
           "Config: &cloudpb.IDEConfig{IDEName: \"ab\",\nPath: \"\",\n},\n}"),
      Text("GetOrgIDEConfigsResponse worked example", Configs({Ide("a", ""), Ide("", "b")}),
           "&GetOrgIDEConfigsResponse{Configs:[]*IDEConfig{&IDEConfig{IDEName:a,Path:,},&IDEConfig{IDEName:,Path:b,},},}",
           "&cloudpb.GetOrgIDEConfigsResponse{Configs: []*cloudpb.IDEConfig{&cloudpb.IDEConfig{IDEName: \"a\",\n"
           "Path: \"\",\n}, &cloudpb.IDEConfig{IDEName: \"\",\nPath: \"b\",\n}},\n}"),
      Text("empty list", Configs({}), "&GetOrgIDEConfigsResponse{Configs:[]*IDEConfig{},}",
           "&cloudpb.GetOrgIDEConfigsResponse{Configs: []*cloudpb.IDEConfig{},\n}"),
      Text("null list", std::make_shared<GetOrgIDEConfigsResponse>(), "&GetOrgIDEConfigsResponse{Configs:[]*IDEConfig{},}",
           "&cloudpb.GetOrgIDEConfigsResponse{}"),
      Text("DeleteOrgIDEConfigResponse", std::make_shared<DeleteOrgIDEConfigResponse>(), "&DeleteOrgIDEConfigResponse{}",
           "&cloudpb.DeleteOrgIDEConfigResponse{}"),
      Text("CreateInviteTokenRequest null OrgID", std::make_shared<CreateInviteTokenRequest>(),
           "&CreateInviteTokenRequest{OrgID:nil,}", "&cloudpb.CreateInviteTokenRequest{}"),
      Text("present empty Config", Make<AddOrgIDEConfigResponse>([](auto& m) { m.Config = Ide("", ""); }),
           "&AddOrgIDEConfigResponse{Config:&IDEConfig{IDEName:,Path:,},}",
           "&cloudpb.AddOrgIDEConfigResponse{Config: &cloudpb.IDEConfig{IDEName: \"\",\nPath: \"\",\n},\n}"),
      Text("null Config", std::make_shared<AddOrgIDEConfigResponse>(), "&AddOrgIDEConfigResponse{Config:nil,}",
           "&cloudpb.AddOrgIDEConfigResponse{}"),
      Text("zero OrgID", Make<GetOrgIDEConfigsRequest>([](auto& m) { m.OrgID = U(0, 0); }),
           "&GetOrgIDEConfigsRequest{OrgID:&uuidpb.UUID{HighBits:0,LowBits:0,},IDEName:,}",
           "&cloudpb.GetOrgIDEConfigsRequest{OrgID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x0,\n},\nIDEName: \"\",\n}"),
      Text("DeleteOrgIDEConfigRequest", Make<DeleteOrgIDEConfigRequest>([](auto& m) { m.IDEName = "v\tc"; }),
           "&DeleteOrgIDEConfigRequest{OrgID:nil,IDEName:v\tc,}",
           "&cloudpb.DeleteOrgIDEConfigRequest{IDEName: \"v\\tc\",\n}"),
      Text("InviteToken", Make<InviteToken>([](auto& m) { m.SignedClaims = "a.b"; }), "&InviteToken{SignedClaims:a.b,}",
           "&cloudpb.InviteToken{SignedClaims: \"a.b\",\n}"),
      Text("VerifyInviteTokenResponse false", std::make_shared<VerifyInviteTokenResponse>(),
           "&VerifyInviteTokenResponse{Valid:false,}", "&cloudpb.VerifyInviteTokenResponse{Valid: false,\n}"),
      Text("null IDEConfig", std::shared_ptr<IDEConfig>(), "nil", "nil"),
  });
  // Getters of null records give null for the Config and OrgID records, empty strings, false for
  // Valid and a list that is absent or empty.
  const GetOrgIDEConfigsResponse* none = nullptr;
  EXPECT_FALSE(GetConfigs(none).has_value() && !GetConfigs(none)->empty());
  EXPECT_EQ(GetConfig(static_cast<const AddOrgIDEConfigRequest*>(nullptr)), nullptr);
  EXPECT_EQ(GetOrgID(static_cast<const CreateInviteTokenRequest*>(nullptr)), nullptr);
  EXPECT_EQ(GetSignedClaims(static_cast<const InviteToken*>(nullptr)), "");
  EXPECT_FALSE(GetValid(static_cast<const VerifyInviteTokenResponse*>(nullptr)));
  EXPECT_EQ(GetIDEName(static_cast<const GetOrgIDEConfigsRequest*>(nullptr)), "");
  EXPECT_EQ(GetPath(static_cast<const IDEConfig*>(nullptr)), "");
  auto a = Make<AddOrgIDEConfigRequest>([](auto& m) { m.Config = Ide("a", "b"); });
  // GetConfig returns the held IDEConfig pointer; after Reset the field is null.
  EXPECT_EQ(GetConfig(a.get()).get(), a->Config.get());
  a->Reset();
  EXPECT_EQ(a->Config, nullptr);
}

// ==== registration, descriptor indexes and declared numbers ======================================

TEST(CloudAccountsSchema, RegisteredAtTheirDescriptorIndex) {
  // Account and login messages take descriptor indexes 0 to 12, the organisation, invite and IDE
  // messages 70 to 86, and UserInfo 87.
  RunRows({
      Registered<UpdateUserRequest>(0, "UpdateUserRequest"),
      Registered<UpdateUserSettingsRequest>(1, "UpdateUserSettingsRequest"),
      Registered<UpdateUserSettingsResponse>(2, "UpdateUserSettingsResponse"),
      Registered<GetUserSettingsRequest>(3, "GetUserSettingsRequest"),
      Registered<GetUserSettingsResponse>(4, "GetUserSettingsResponse"),
      Registered<GetUserAttributesRequest>(5, "GetUserAttributesRequest"),
      Registered<GetUserAttributesResponse>(6, "GetUserAttributesResponse"),
      Registered<SetUserAttributesRequest>(7, "SetUserAttributesRequest"),
      Registered<SetUserAttributesResponse>(8, "SetUserAttributesResponse"),
      Registered<InviteUserRequest>(9, "InviteUserRequest"),
      Registered<InviteUserResponse>(10, "InviteUserResponse"),
      Registered<LoginRequest>(11, "LoginRequest"),
      Registered<LoginReply>(12, "LoginReply"),
      Registered<OrgInfo>(70, "OrgInfo"),
      Registered<CreateOrgRequest>(71, "CreateOrgRequest"),
      Registered<UpdateOrgRequest>(72, "UpdateOrgRequest"),
      Registered<GetUsersInOrgRequest>(73, "GetUsersInOrgRequest"),
      Registered<GetUsersInOrgResponse>(74, "GetUsersInOrgResponse"),
      Registered<RemoveUserFromOrgRequest>(75, "RemoveUserFromOrgRequest"),
      Registered<RemoveUserFromOrgResponse>(76, "RemoveUserFromOrgResponse"),
      Registered<CreateInviteTokenRequest>(77, "CreateInviteTokenRequest"),
      Registered<InviteToken>(78, "InviteToken"),
      Registered<VerifyInviteTokenResponse>(79, "VerifyInviteTokenResponse"),
      Registered<IDEConfig>(80, "IDEConfig"),
      Registered<AddOrgIDEConfigRequest>(81, "AddOrgIDEConfigRequest"),
      Registered<AddOrgIDEConfigResponse>(82, "AddOrgIDEConfigResponse"),
      Registered<DeleteOrgIDEConfigRequest>(83, "DeleteOrgIDEConfigRequest"),
      Registered<DeleteOrgIDEConfigResponse>(84, "DeleteOrgIDEConfigResponse"),
      Registered<GetOrgIDEConfigsRequest>(85, "GetOrgIDEConfigsRequest"),
      Registered<GetOrgIDEConfigsResponse>(86, "GetOrgIDEConfigsResponse"),
      Registered<UserInfo>(87, "UserInfo"),
  });
}

TEST(CloudAccountsSchema, RunTimeEntryPoints) {
  // Found by name, the record decodes through the generic entry point, which clears it first.
  const ovrt::MessageType* t = ovrt::FindMessageType("ov.cloudapi.SetUserAttributesRequest");
  ASSERT_NE(t, nullptr);
  // make returns a new record of the registered type owned by the unique_ptr, which the later
  // dynamic_cast to SetUserAttributesRequest checks.
  std::unique_ptr<ovrt::Message> m = t->make();
  // The record's own Unmarshal merges in an ID; the generic Unmarshal at the next line drops it,
  // so the expected record has no ID.
  ASSERT_EQ(m->Unmarshal(Hex("0a 02 10 01")), nullptr);
  ASSERT_EQ(ovrt::Unmarshal(Hex("12 04 28 07 08 01"), m.get()), nullptr);
  auto* got = dynamic_cast<SetUserAttributesRequest*>(m.get());
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Equal(Make<SetUserAttributesRequest>([](auto& r) { r.TourSeen = BV(true, "28 07"); })));
  // The BoolValue body puts Value before the kept bytes, giving 08 01 28 07 where the input had 28
  // 07 08 01.
  auto [b, err] = ovrt::Marshal(*m);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ToHex(b), "12 04 08 01 28 07");

  // Merge acts as decoding the source's encoding: the UUID and the wrapper merge, kept bytes add up.
  SetUserAttributesRequest dst;
  dst.ID = U(1, 0);
  dst.TourSeen = BV(true, "28 07");
  // The source writes only LowBits 2 and the kept bytes 28 08, since its HighBits 0 and false
  // Value write nothing; reading that into dst keeps HighBits 1 and Value true and puts 28 08
  // after 28 07.
  EXPECT_EQ(ovrt::Merge(&dst, *Make<SetUserAttributesRequest>([](auto& r) {
    r.ID = U(0, 2);
    r.TourSeen = BV(false, "28 08");
  })), nullptr);
  EXPECT_TRUE(dst.Equal(Make<SetUserAttributesRequest>([](auto& r) {
    r.ID = U(1, 2);
    r.TourSeen = BV(true, "28 07 28 08");
  })));
}

// DeclaredFields lists each declared field as number:JSON name, space-separated in number order,
// and gives an empty string for a message without fields. The rows pin the gaps:
// UpdateUserSettingsRequest has no 2, GetUserSettingsResponse starts at 2, UserInfo has no 3.
TEST(CloudAccountsSchema, DeclaredNumbersAndJsonNames) {
  struct Case {
    const char* message;
    const char* fields;
  } cases[] = {
      {"UpdateUserSettingsRequest", "1:id 3:analyticsOptout"},
      {"GetUserSettingsResponse", "2:analyticsOptout"},
      {"UserInfo", "1:id 2:orgId 4:firstName 5:lastName 6:email 7:profilePicture 8:isApproved"},
      {"UpdateUserSettingsResponse", ""},
      {"SetUserAttributesResponse", ""},
      {"DeleteOrgIDEConfigResponse", ""},
      {"UpdateUserRequest", "1:id 2:displayPicture 3:isApproved"},
      {"LoginReply", "1:token 2:expiresAt"},
      {"LoginRequest", "1:accessToken"},
      {"InviteUserResponse", "1:email 2:inviteLink"},
      {"OrgInfo", "1:id 2:orgName 3:domainName 4:enableApprovals"},
      {"GetUsersInOrgRequest", "1:orgId"},
      {"RemoveUserFromOrgRequest", "1:userId"},
      {"InviteToken", "1:signedClaims"},
      {"IDEConfig", "1:ideName 2:path"},
      {"GetOrgIDEConfigsResponse", "1:configs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(DeclaredFields(std::string("ov.cloudapi.") + c.message), c.fields);
  }
}

}  // namespace
