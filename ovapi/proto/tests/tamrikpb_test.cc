// The worked examples and edge cases of the script-execution schema and of the identifier.
#include <gtest/gtest.h>

#include <cmath>

#include "ovapi/proto/register.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/tests/test_util.h"
#include "ovapi/proto/uuidpb/uuid.ov.h"

namespace {

using ovtest::Bytes;
using ovtest::Encode;
using ovtest::Hex;
using namespace tamrikpb;

// Builds a UUID from its high and low halves, so each case below reads as (HighBits, LowBits).
uuidpb::UUID U(uint64_t hi, uint64_t lo) {
  uuidpb::UUID u;
  u.HighBits = hi;
  u.LowBits = lo;
  return u;
}

// Each case pins the exact wire bytes. Tag 10 is field 2 as a varint (HighBits) and 18 is field 3
// (LowBits). A zero half writes nothing at all, so U(0, 0) encodes to an empty string. Worked
// varint: 300 splits into the low seven bits 0x2c plus the continuation bit, giving ac, then 300
// >> 7 = 2, giving 02.
TEST(Uuid, Encodings) {
  // With all 64 bits set, the varint needs ten bytes: nine 7-bit groups cover 63 bits, so nine ff
  // bytes are followed by a final 01 for the top bit.
  const uint64_t kMax = ~0ull;
  struct Case {
    const char* name;
    uuidpb::UUID u;
    std::string hex;
  } cases[] = {
      {"small", U(1, 2), "10 01 18 02"},
      {"high zero", U(0, 300), "18 ac 02"},
      {"two-byte low", U(127, 128), "10 7f 18 80 01"},
      {"zero", U(0, 0), ""},
      {"largest", U(kMax, kMax), "10 ff ff ff ff ff ff ff ff ff 01 18 ff ff ff ff ff ff ff ff ff 01"},
      {"300 and max", U(300, kMax), "10 ac 02 18 ff ff ff ff ff ff ff ff ff 01"},
      {"identifier", U(0x123E4567E89B12D3ull, 0xA456426614174000ull),
       "10 d3 a5 ec c4 fe ac 91 9f 12 18 80 80 dd a0 e1 cc 90 ab a4 01"},
  };
  // Encode comes from the test helpers and is compared against the spaced lowercase hex literal of
  // each case; the case name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.u), c.hex) << c.name;
  // The size of a null record is 0, matching an absent value that writes no bytes.
  EXPECT_EQ(uuidpb::Size(nullptr), 0);
  // 22 is two one-byte tags plus two ten-byte varints for the all-ones halves.
  EXPECT_EQ(U(kMax, kMax).Size(), 22);
  // 4 is the byte count of "10 01 18 02" from the first encoding case.
  EXPECT_EQ(U(1, 2).XXX_Size(), 4);
}

// Field order on the wire does not matter. When a field repeats, the last value wins: "10 01 10
// 05" leaves HighBits at 5. Undeclared field 1 is skipped, whether it arrives as a varint (08 07)
// or as two length-delimited bytes (0a 02 aa bb).
TEST(Uuid, Decodings) {
  struct Case {
    std::string hex;
    uint64_t hi, lo;
  } cases[] = {{"18 02 10 01", 1, 2}, {"10 01 18 02", 1, 2}, {"10 01 10 05", 5, 0}, {"08 07 10 01", 1, 0},
               {"0a 02 aa bb 18 01", 0, 1}};
  for (const auto& c : cases) {
    uuidpb::UUID u;
    // ASSERT stops the whole test on a failed decode, so the field checks below never read a
    // half-decoded record.
    ASSERT_EQ(u.Unmarshal(Bytes(c.hex)), nullptr) << c.hex;
    EXPECT_EQ(u.HighBits, c.hi) << c.hex;
    EXPECT_EQ(u.LowBits, c.lo) << c.hex;
  }
  // Unmarshal merges into what the record already holds: empty input leaves 7 and 8 in place
  // rather than clearing them.
  uuidpb::UUID used = U(7, 8);
  EXPECT_EQ(used.Unmarshal({}), nullptr);
  // The second argument is passed by value, so the free Equal accepts a record as well as a
  // pointer.
  EXPECT_TRUE(uuidpb::Equal(&used, U(7, 8)));
}

TEST(Uuid, DecodingFailures) {
  // Nine ff bytes, each carrying the continuation bit, make a varint that wants at least one more
  // byte.
  std::string ff9 = " ff ff ff ff ff ff ff ff ff";
  struct Case {
    std::string hex;
    std::string text;          // expected error text
    // When set, the error is matched with ovrt::Is and the text is not checked; when empty, the
    // text must match exactly.
    ovrt::Error value{};        // or expected error value
    // Expected HighBits after the failure. A failure partway through a varint leaves the bits read
    // so far: "10 ff" leaves 127, and nine ff bytes leave 2^63-1.
    uint64_t hi_after = 0;
  } cases[] = {
      {"12 00", "proto: wrong wireType = 2 for field HighBits"},
      {"1e", "proto: wrong wireType = 6 for field LowBits"},
      {"0c", "proto: UUID: wiretype end group for non-group"},
      {"00", "proto: UUID: illegal tag 0 (wire type 0)"},
      {"80 80 80 80 40", "proto: UUID: illegal tag -2147483648 (wire type 0)"},
      {"0e", "proto: illegal wireType 6"},
      {"10", "", ovrt::ErrUnexpectedEnd},
      {"10" + ff9 + " ff", "", uuidpb::ErrIntegerOverflow, ~0ull},
      {"10" + ff9, "", ovrt::ErrUnexpectedEnd, 0x7fffffffffffffffull},
      {"10 01 18", "", ovrt::ErrUnexpectedEnd, 1},
      {"10 ff", "", ovrt::ErrUnexpectedEnd, 127},
  };
  // In "12 00", field 2 arrives with wire type 2. In "1e", field 3 arrives with wire type 6. "0c"
  // ends a group that was never opened. The key 80 80 80 80 40 is 2^34, so its field number 2^34
  // >> 3 = 2^31 prints as a signed 32-bit value. Ten ff bytes overflow. "10 01 18" ends before the
  // value of LowBits, so HighBits keeps the 1 it already read.
  for (const auto& c : cases) {
    uuidpb::UUID u;
    ovrt::Error err = u.Unmarshal(Bytes(c.hex));
    ASSERT_NE(err, nullptr) << c.hex;
    if (c.value) {
      EXPECT_TRUE(ovrt::Is(err, c.value)) << c.hex << ": " << ovrt::Text(err);
    } else {
      EXPECT_EQ(ovrt::Text(err), c.text) << c.hex;
    }
    // hi_after defaults to 0, so cases that fail before any HighBits byte expect the field
    // untouched.
    EXPECT_EQ(u.HighBits, c.hi_after) << c.hex;
  }
  // The package's values are its own.
  uuidpb::UUID u;
  // The same ten-byte overflow input is used again, to check which package's error value it
  // yields.
  ovrt::Error err = u.Unmarshal(Bytes("10" + ff9 + " ff"));
  // uuidpb reports its own ErrIntegerOverflow, which ovrt::Is does not match against tamrikpb's
  // value of the same name.
  EXPECT_FALSE(ovrt::Is(err, tamrikpb::ErrIntegerOverflow));
}

// Equal takes its argument through ovrt::EqualArg: a pointer, a value or a shared_ptr of the same
// type can compare equal. An empty argument, a null pointer, another type holding the same
// numbers, or an int never does. A null receiver equals only an empty argument or a null pointer,
// never a pointer to a zero UUID.
TEST(Uuid, EqualityWithUntypedArguments) {
  uuidpb::UUID u = U(1, 2), same = U(1, 2), other_high = U(9, 2), other_low = U(1, 3), zero = U(0, 0);
  const uuidpb::UUID* null = nullptr;
  // A UInt128 carrying the same two numbers as u, used to show that equality also requires the
  // same type.
  UInt128 v128;
  v128.Low = 2;
  v128.High = 1;
  EXPECT_TRUE(u.Equal(&same));
  EXPECT_TRUE(u.Equal(same));  // by value
  EXPECT_TRUE(u.Equal(std::make_shared<uuidpb::UUID>(same)));
  EXPECT_FALSE(u.Equal(&other_high));
  EXPECT_FALSE(u.Equal(&other_low));
  // A default EqualArg holds nothing, so it is unequal to a non-null UUID.
  EXPECT_FALSE(u.Equal(ovrt::EqualArg()));
  EXPECT_FALSE(u.Equal(null));
  // Both sides are absent here, so the free Equal reports them equal.
  EXPECT_TRUE(uuidpb::Equal(null, ovrt::EqualArg()));
  EXPECT_TRUE(uuidpb::Equal(null, ovrt::EqualArg(null)));
  // A zero UUID is still a present record, so it differs from null.
  EXPECT_FALSE(uuidpb::Equal(null, ovrt::EqualArg(&zero)));
  EXPECT_FALSE(u.Equal(&v128));
  EXPECT_FALSE(uuidpb::Equal(null, ovrt::EqualArg(&v128)));
  EXPECT_FALSE(u.Equal(42));
}

// String gives one line with decimal numbers and the short type name. SourceString gives the
// package-qualified type, hexadecimal numbers and a newline after each field. A null record prints
// as nil in both forms.
TEST(Uuid, TextForms) {
  uuidpb::UUID u = U(1, 255);
  EXPECT_EQ(u.String(), "&UUID{HighBits:1,LowBits:255,}");
  EXPECT_EQ(u.SourceString(), "&uuidpb.UUID{HighBits: 0x1,\nLowBits: 0xff,\n}");
  EXPECT_EQ(U(0, 0).SourceString(), "&uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x0,\n}");
  EXPECT_EQ(uuidpb::String(nullptr), "nil");
  EXPECT_EQ(uuidpb::SourceString(nullptr), "nil");
}

// Wraps the values in an Int64Column, places it in the Int64Data member of a new Column's ColData
// oneof, and returns that Column. Each call builds fresh objects, so callers share nothing.
std::shared_ptr<Column> Int64Col(std::vector<int64_t> v) {
  auto c = std::make_shared<Int64Column>();
  c->Data = std::move(v);
  auto col = std::make_shared<Column>();
  col->ColData = std::make_shared<Column_Int64Data>(c);
  return col;
}

// Three rows: an int64 column {1, -1, 300} and a string column {"a", "", "b"}. The empty middle
// string checks that repeated strings keep empty elements. Eos is set and Eow is left false.
RowBatchData ExampleBatch() {
  RowBatchData b;
  b.TableID = "t1";
  b.NumRows = 3;
  b.Eos = true;
  auto s = std::make_shared<StringColumn>();
  s->Data = std::vector<std::string>{"a", "", "b"};
  auto scol = std::make_shared<Column>();
  scol->ColData = std::make_shared<Column_StringData>(s);
  b.Cols = std::vector<std::shared_ptr<Column>>{Int64Col({1, -1, 300}), scol};
  return b;
}

TEST(Encoding, WorkedExamples) {
  // Fields are written in field-number order. First come two Cols entries (0a): the int64 column
  // as packed bytes 01, then -1 as ten bytes, then ac 02 for 300, 13 bytes in all; then the string
  // column, where "" still writes 0a 00. After them come NumRows (10 03) and Eos (20 01). TableID
  // "t1" (2a) is written last. The false Eow writes nothing.
  EXPECT_EQ(Encode(ExampleBatch()),
            "0a 11 12 0f 0a 0d 01 ff ff ff ff ff ff ff ff ff 01 ac 02 0a 0a 32 08 0a 01 61 0a 00 0a 01 62 10 03 20 01 2a 02 74 31");
  Status st;
  st.Code = -1;
  // A negative int32 is written as a ten-byte varint, as if it were a 64-bit value.
  EXPECT_EQ(Encode(st), "08 ff ff ff ff ff ff ff ff ff 01");
  Configs_OTelEndpointConfig otel;
  otel.Headers = std::map<std::string, std::string>{{"", ""}};
  // A map entry writes its key and its value even when both are empty: entry length 4, holding 0a
  // 00 and 12 00.
  EXPECT_EQ(Encode(otel), "12 04 0a 00 12 00");

  Relation_ColumnInfo ci;
  ci.ColumnName = "time_";
  ci.ColumnType = DataType::TIME64NS;
  ci.ColumnSemanticType = SemanticType::ST_TIME_NS;
  EXPECT_EQ(Encode(ci), "0a 05 74 69 6d 65 5f 10 06 20 02");
  ci.ColumnSemanticType = SemanticType::ST_SCRIPT_REFERENCE;
  // The semantic type becomes the two-byte varint b8 17, that is 0x38 + (0x17 << 7) = 56 + 2944 =
  // 3000.
  EXPECT_EQ(Encode(ci), "0a 05 74 69 6d 65 5f 10 06 20 b8 17");

  struct Case {
    const char* name;
    DataType type;
    std::shared_ptr<isScalarValue_Value> value;
    std::string hex;
  } cases[] = {
      {"int64 zero", DataType::INT64, std::make_shared<ScalarValue_Int64Value>(0), "08 02 18 00"},
      {"bool false", DataType::DATA_TYPE_UNKNOWN, std::make_shared<ScalarValue_BoolValue>(false), "10 00"},
      {"minus zero", DataType::FLOAT64, std::make_shared<ScalarValue_Float64Value>(-0.0), "08 04 21 00 00 00 00 00 00 00 80"},
      {"empty string", DataType::STRING, std::make_shared<ScalarValue_StringValue>(""), "08 05 2a 00"},
      {"null uint128", DataType::UINT128, std::make_shared<ScalarValue_Uint128Value>(nullptr), "08 03"},
      {"zero uint128", DataType::UINT128, std::make_shared<ScalarValue_Uint128Value>(std::make_shared<UInt128>()), "08 03 3a 00"},
  };
  // A set oneof member is always written, even at its zero value: 18 00 for int64 zero, 10 00 for
  // false, and 3a 00 for an empty UInt128. -0.0 keeps its sign bit, the last byte 80 of the
  // little-endian fixed64. DATA_TYPE_UNKNOWN writes no 08 tag. A member wrapper holding a null
  // record writes nothing for the member.
  for (const auto& c : cases) {
    ScalarValue v;
    v.DataType = c.type;
    v.Value = c.value;
    EXPECT_EQ(Encode(v), c.hex) << c.name;
  }
}

// Scalars are written only when they differ from their default. A present sub-record is written
// even when empty, as an element of Cols (0a 00), as the Int64Data member (12 00), or as
// EncryptionOptions (32 00). A packed run keeps every element, so a single 0 or -0.0 is still
// written.
TEST(Encoding, PresenceRules) {
  RowBatchData empty;
  EXPECT_EQ(Encode(empty), "");
  RowBatchData eos;
  eos.Eos = true;
  EXPECT_EQ(Encode(eos), "20 01");
  Column none;
  RowBatchData with_empty_col;
  with_empty_col.Cols = std::vector<std::shared_ptr<Column>>{std::make_shared<Column>()};
  // The empty Column inside the list still costs a tag and a zero length.
  EXPECT_EQ(Encode(with_empty_col), "0a 00");
  EXPECT_EQ(Encode(*Int64Col({})), "12 00");
  Column null_member;
  null_member.ColData = std::make_shared<Column_BooleanData>(nullptr);
  // A oneof member wrapper holding a null record writes nothing, not even an empty message.
  EXPECT_EQ(Encode(null_member), "");
  Float64Column f;
  f.Data = std::vector<double>{-0.0};
  EXPECT_EQ(Encode(f), "0a 08 00 00 00 00 00 00 00 80");
  Int64Column zero;
  zero.Data = std::vector<int64_t>{0};
  EXPECT_EQ(Encode(zero), "0a 01 00");
  ExecuteScriptRequest req;
  req.EncryptionOptions = std::make_shared<ExecuteScriptRequest_EncryptionOptions>();
  req.Mutation = true;
  // Mutation is field 5 (28 01). The empty but present EncryptionOptions is field 6 (32 00).
  EXPECT_EQ(Encode(req), "28 01 32 00");
}

// MarshalTo writes n bytes from the front and leaves later bytes alone. MarshalToSizedBuffer
// writes so the encoding ends at the end of the buffer: with 3 spare bytes it starts at index 3. A
// short buffer gets ErrShortBuffer from both methods. XXX_Marshal appends after the bytes already
// held.
TEST(Encoding, BufferRules) {
  RowBatchData b = ExampleBatch();
  int64_t n = b.Size();
  std::vector<uint8_t> buf(static_cast<size_t>(n + 3), 0xee);
  auto [w, err] = b.MarshalTo(buf);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(w, n);
  // The byte just past the written length is still the 0xee fill.
  EXPECT_EQ(buf[static_cast<size_t>(n)], 0xee);
  EXPECT_EQ(buf[0], 0x0a);
  std::vector<uint8_t> tail(static_cast<size_t>(n + 3), 0xee);
  auto [w2, err2] = b.MarshalToSizedBuffer(tail);
  ASSERT_EQ(err2, nullptr);
  // Index 2 is still 0xee and the first tag lands at index 3, so the output fills the buffer's
  // tail.
  EXPECT_EQ(tail[2], 0xee);
  EXPECT_EQ(tail[3], 0x0a);
  // A buffer too short is refused and left untouched.
  std::vector<uint8_t> shortbuf(static_cast<size_t>(n - 1), 0xee);
  auto [w3, err3] = b.MarshalToSizedBuffer(shortbuf);
  EXPECT_TRUE(ovrt::Is(err3, ovrt::ErrShortBuffer));
  // Nothing is counted as written when the buffer is refused.
  EXPECT_EQ(w3, 0);
  EXPECT_EQ(shortbuf, std::vector<uint8_t>(static_cast<size_t>(n - 1), 0xee));
  auto [w4, err4] = b.MarshalTo(shortbuf);
  EXPECT_TRUE(ovrt::Is(err4, ovrt::ErrShortBuffer));
  // XXX_Marshal appends to what the buffer holds.
  auto [x, xerr] = b.XXX_Marshal(ovrt::Bytes{1, 2}, false);
  ASSERT_EQ(xerr, nullptr);
  // The two bytes already present plus the n encoded bytes.
  EXPECT_EQ(x.size(), static_cast<size_t>(n + 2));
}

// Each case is fed to RowBatchData. 28 is field 5 (TableID) sent as a varint. 4e and 4c give
// undeclared field 9 the undeclared wire type 6 or an unmatched end group. Length 80 80 80 80 08
// is 2^31, which is reported as negative. Ten ff key bytes overflow, while nine only run out.
// Field 9 as fixed64 (49) needs eight bytes but gets two.
TEST(Decoding, ErrorsAndEdgeCases) {
  struct Case {
    const char* name;
    std::string hex;
    std::string text;
    ovrt::Error value{};
  } cases[] = {
      {"field 5 as varint", "28 00", "proto: wrong wireType = 0 for field TableID"},
      {"undeclared wire type 6", "4e", "proto: illegal wireType 6"},
      {"undeclared end group", "4c", "proto: RowBatchData: wiretype end group for non-group"},
      {"length 2^31", "2a 80 80 80 80 08", "", tamrikpb::ErrNegativeLength},
      {"length past the end", "2a 05 61", "", ovrt::ErrUnexpectedEnd},
      {"key overflow", "ff ff ff ff ff ff ff ff ff ff", "", tamrikpb::ErrIntegerOverflow},
      {"key cut short", "ff ff ff ff ff ff ff ff ff", "", ovrt::ErrUnexpectedEnd},
      {"undeclared fixed64 cut short", "49 01 02", "", ovrt::ErrUnexpectedEnd},
  };
  for (const auto& c : cases) {
    RowBatchData b;
    ovrt::Error err = b.Unmarshal(Bytes(c.hex));
    ASSERT_NE(err, nullptr) << c.name;
    if (c.value) {
      EXPECT_TRUE(ovrt::Is(err, c.value)) << c.name << ": " << ovrt::Text(err);
    } else {
      EXPECT_EQ(ovrt::Text(err), c.text) << c.name;
    }
  }
  UInt128 u;
  // Error texts name the record by its short message name, and a zero field number is refused for
  // any wire type.
  EXPECT_EQ(ovrt::Text(u.Unmarshal(Bytes("00"))), "proto: UInt128: illegal tag 0 (wire type 0)");
  EXPECT_EQ(ovrt::Text(u.Unmarshal(Bytes("02"))), "proto: UInt128: illegal tag 0 (wire type 2)");
  EXPECT_EQ(ovrt::Text(u.Unmarshal(Bytes("04"))), "proto: UInt128: wiretype end group for non-group");
  Relation_ColumnInfo ci;
  // The nested type reports itself as ColumnInfo, not Relation_ColumnInfo.
  EXPECT_EQ(ovrt::Text(ci.Unmarshal(Bytes("00"))), "proto: ColumnInfo: illegal tag 0 (wire type 0)");

  // An undeclared group with a nested group and fields of every wire type is skipped whole.
  RowBatchData g;
  // Start group 4b (field 9) is followed by a varint, a fixed64 (51), a one-byte length field
  // (5a), a nested group 63/64 (field 12), and a fixed32 (6d). End group 4c closes field 9. Only
  // then does NumRows (10 07) apply.
  ASSERT_EQ(g.Unmarshal(Bytes("4b 08 01 51 01 02 03 04 05 06 07 08 5a 01 00 63 64 6d 01 02 03 04 4c 10 07")), nullptr);
  EXPECT_EQ(g.NumRows, 7);

  // Varint widths.
  UInt128 wide;
  // A ten-byte varint whose last byte is 7f carries bits past 64. It is accepted, and only the low
  // 64 bits are kept, all ones.
  ASSERT_EQ(wide.Unmarshal(Bytes("08 ff ff ff ff ff ff ff ff ff 7f")), nullptr);
  EXPECT_EQ(wide.Low, ~0ull);
  Status neg;
  ASSERT_EQ(neg.Unmarshal(Bytes("08 ff ff ff ff ff ff ff ff ff 01")), nullptr);
  EXPECT_EQ(neg.Code, -1);
  RowBatchData flag;
  // 80 80 80 80 10 is 2^32, whose low 32 bits are zero, yet Eos reads true, so any nonzero varint
  // counts as true.
  ASSERT_EQ(flag.Unmarshal(Bytes("20 80 80 80 80 10")), nullptr);
  EXPECT_TRUE(flag.Eos);

  // Packed runs stay within the run.
  Int64Column ints;
  // The packed run is one byte long, and its varint 80 wants more. Reading stops at the run's end
  // even though 08 01 follows in the buffer.
  EXPECT_TRUE(ovrt::Is(ints.Unmarshal(Bytes("0a 01 80 08 01")), ovrt::ErrUnexpectedEnd));
  Float64Column doubles;
  // Three bytes are shorter than one eight-byte double.
  EXPECT_TRUE(ovrt::Is(doubles.Unmarshal(Bytes("0a 03 00 00 00")), ovrt::ErrUnexpectedEnd));
  BooleanColumn bools;
  ASSERT_EQ(bools.Unmarshal(Bytes("0a 00")), nullptr);
  // An empty packed run adds no elements and leaves Data absent.
  EXPECT_FALSE(bools.Data.has_value());
  // Packed and unpacked elements mix, in order.
  Int64Column mixed;
  // Unpacked 08 05, packed 0a 02 01 02 and unpacked 08 03 append in wire order.
  ASSERT_EQ(mixed.Unmarshal(Bytes("08 05 0a 02 01 02 08 03")), nullptr);
  EXPECT_EQ(*mixed.Data, (std::vector<int64_t>{5, 1, 2, 3}));
}

TEST(Decoding, MergeAndReplaceRules) {
  RowBatchData b;
  ASSERT_EQ(b.Unmarshal(Bytes("2a 01 61 2a 01 62")), nullptr);
  // Two TableID fields: the later string replaces the earlier one.
  EXPECT_EQ(b.TableID, "b");
  // A nested message given twice merges.
  QueryMetadata md;
  // Relation arrives twice, each time holding one empty ColumnInfo, and the second merges into the
  // first. Columns is appended to, so it ends with 2 entries. 12 01 6e is the record's field 2
  // holding one byte.
  ASSERT_EQ(md.Unmarshal(Bytes("0a 04 0a 02 0a 00 0a 02 0a 00 12 01 6e")), nullptr);
  ASSERT_TRUE(md.Relation);
  EXPECT_EQ(md.Relation->Columns->size(), 2u);
  // A oneof member given twice keeps only the second; both members on the wire: the last wins.
  ExecuteScriptResponse r;
  // The Data member arrives twice, first with Batch (0a 00) and then with ExecutionStats (12 00).
  // The second replaces the first rather than merging, so Batch is gone.
  ASSERT_EQ(r.Unmarshal(Bytes("1a 02 0a 00 1a 02 12 00")), nullptr);
  auto data = GetData(&r);
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->Batch);
  EXPECT_TRUE(data->ExecutionStats);
  // Field 4 is MetaData. Decoding into the used r switches the oneof to it, dropping Data.
  ASSERT_EQ(r.Unmarshal(Bytes("22 00")), nullptr);
  EXPECT_FALSE(GetData(&r));
  EXPECT_TRUE(GetMetaData(&r));
  // A data field of length 0 selects the member with an empty QueryData.
  ExecuteScriptResponse e;
  ASSERT_EQ(e.Unmarshal(Bytes("1a 00")), nullptr);
  ASSERT_TRUE(GetData(&e));
  EXPECT_FALSE(GetData(&e)->EncryptedBatch.has_value());
  // A bytes field of length 0 is present and empty; equal to an absent one.
  QueryData q1, q2;
  ASSERT_EQ(q1.Unmarshal(Bytes("1a 00")), nullptr);
  // A zero-length bytes field is kept as present and empty, yet it compares equal to and encodes
  // the same as an absent one: nothing.
  EXPECT_TRUE(q1.EncryptedBatch.has_value());
  EXPECT_TRUE(q1.EncryptedBatch->empty());
  EXPECT_TRUE(Equal(&q1, &q2));
  EXPECT_EQ(Encode(q1), Encode(q2));
  // Reserved and undeclared numbers are dropped.
  Status st;
  ASSERT_EQ(st.Unmarshal(Bytes("08 01 18 05")), nullptr);
  // Field 3 is not kept anywhere, so encoding again yields only the Code field.
  EXPECT_EQ(Encode(st), "08 01");
  // A zero member value still selects the member.
  ScalarValue sv;
  ASSERT_EQ(sv.Unmarshal(Bytes("10 00")), nullptr);
  ASSERT_TRUE(sv.Value);
  // A false bool (10 00) still selects member field 2, so Value is set.
  EXPECT_EQ(sv.Value->FieldNumber(), 2);
}

// A oneof's record member decodes into a new record in a new wrapper, whatever the oneof held (the
// same member too), and replaces it only once its bytes decoded whole.
TEST(Decoding, OneofRecordMemberDecodesIntoANewRecord) {
  using Strings = std::vector<std::string>;
  // StringData arrives with one empty string and then again as empty. The second decode starts a
  // new record, so no strings remain and re-encoding gives 32 00.
  Column twice;
  ASSERT_EQ(twice.Unmarshal(Bytes("32 02 0a 00 32 00")), nullptr);
  ASSERT_TRUE(GetStringData(&twice));
  EXPECT_FALSE(GetStringData(&twice)->Data.has_value());
  EXPECT_EQ(Encode(twice), "32 00");

  // A used record holding the member: the record it held is left alone.
  auto held = std::make_shared<StringColumn>();
  held->Data = Strings{"x"};
  Column used;
  used.ColData = std::make_shared<Column_StringData>(held);
  ASSERT_EQ(used.Unmarshal(Bytes("32 03 0a 01 79")), nullptr);
  ASSERT_TRUE(GetStringData(&used));
  EXPECT_NE(GetStringData(&used), held);
  EXPECT_EQ(GetStringData(&used)->Data, Strings{"y"});
  EXPECT_EQ(held->Data, Strings{"x"});
  EXPECT_EQ(Encode(used), "32 03 0a 01 79");

  // A member whose bytes fail leaves the oneof and its record as they were.
  const auto now = GetStringData(&used);
  // Inside the member, "0a 01 7a" decodes, but "0a 05" claims 5 bytes past the member's end. The
  // error leaves the oneof pointing at the record it held before.
  EXPECT_TRUE(ovrt::Is(used.Unmarshal(Bytes("32 05 0a 01 7a 0a 05")), ovrt::ErrUnexpectedEnd));
  EXPECT_EQ(GetStringData(&used), now);
  EXPECT_EQ(now->Data, Strings{"y"});
}

// Within an entry, field 1 is the key and field 2 the value; a missing key or value is empty. A
// repeated key keeps the later value. Undeclared field 3 is skipped. In "08 01 61" the key is
// taken by field number alone: 01 is read as its length, giving "a".
TEST(Decoding, MapEntries) {
  struct Case {
    const char* name;
    std::string hex;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"empty entry", "12 00", {{"", ""}}},
      {"later entry wins", "12 06 0a 01 6b 12 01 31 12 06 0a 01 6b 12 01 32", {{"k", "2"}}},
      {"key as varint wire type", "12 03 08 01 61", {{"a", ""}}},
      {"value only", "12 03 12 01 76", {{"", "v"}}},
      {"undeclared entry field", "12 05 0a 01 6b 18 01", {{"k", ""}}},
  };
  for (const auto& c : cases) {
    Configs_OTelEndpointConfig o;
    ASSERT_EQ(o.Unmarshal(Bytes(c.hex)), nullptr) << c.name;
    ASSERT_TRUE(o.Headers) << c.name;
    EXPECT_EQ(*o.Headers, c.want) << c.name;
  }
  Configs_OTelEndpointConfig bad;
  EXPECT_TRUE(ovrt::Is(bad.Unmarshal(Bytes("12 02 0a 05 61 61 61")), ovrt::ErrUnexpectedEnd));
  // The map exists even though the entry's key, claiming 5 bytes inside a 2-byte entry, failed.
  EXPECT_TRUE(bad.Headers.has_value());  // made before the entry's contents
  Configs_OTelEndpointConfig group;
  // 1c is end group for field 3 inside the entry, reported with tamrikpb's own error value.
  EXPECT_TRUE(ovrt::Is(group.Unmarshal(Bytes("12 01 1c")), tamrikpb::ErrUnexpectedEndOfGroup));
  // A key that runs past its entry's end fails, also when the buffer goes on.
  Configs_OTelEndpointConfig past;
  // The key's 2 bytes would end at offset 4 inside a 2-byte entry. The two buffer bytes after the
  // entry do not count.
  EXPECT_TRUE(ovrt::Is(past.Unmarshal(Bytes("12 02 0a 02 18 01")), ovrt::ErrUnexpectedEnd));
}

// Oneof values compare member and value: Int64 5 differs from Time64Ns 5. A set "" differs from
// unset, in both directions. Doubles compare numerically, so -0.0 equals 0.0 and NaN equals
// nothing. Two null record members are equal, but null differs from a zero record.
TEST(Equality, FieldRules) {
  ScalarValue a, b;
  a.DataType = b.DataType = DataType::INT64;
  a.Value = std::make_shared<ScalarValue_Int64Value>(5);
  b.Value = std::make_shared<ScalarValue_Time64NsValue>(5);
  EXPECT_FALSE(a.Equal(&b));
  ScalarValue s1, s2;
  s1.DataType = s2.DataType = DataType::STRING;
  s1.Value = std::make_shared<ScalarValue_StringValue>("");
  EXPECT_FALSE(s1.Equal(&s2));
  EXPECT_FALSE(s2.Equal(&s1));
  ScalarValue f1, f2;
  f1.Value = std::make_shared<ScalarValue_Float64Value>(-0.0);
  f2.Value = std::make_shared<ScalarValue_Float64Value>(0.0);
  EXPECT_TRUE(f1.Equal(&f2));
  ScalarValue nan;
  nan.Value = std::make_shared<ScalarValue_Float64Value>(std::nan(""));
  EXPECT_FALSE(nan.Equal(&nan));
  ScalarValue n1, n2, z;
  n1.Value = std::make_shared<ScalarValue_Uint128Value>(nullptr);
  n2.Value = std::make_shared<ScalarValue_Uint128Value>(nullptr);
  z.Value = std::make_shared<ScalarValue_Uint128Value>(std::make_shared<UInt128>());
  EXPECT_TRUE(n1.Equal(&n2));
  EXPECT_FALSE(n1.Equal(&z));

  Float64Column fa, fb;
  fa.Data = std::vector<double>{1, 2};
  fb.Data = std::vector<double>{2, 1};
  // Repeated fields compare element by element in order.
  EXPECT_FALSE(fa.Equal(&fb));
  Float64Column empty, absent;
  empty.Data.emplace();
  // An empty list and an absent one are equal.
  EXPECT_TRUE(empty.Equal(&absent));
  QueryMetadata m1, m2;
  m2.Relation = std::make_shared<Relation>();
  // An absent nested record differs from a present empty one.
  EXPECT_FALSE(m1.Equal(&m2));

  // Maps: equal sizes and every key present in both with agreeing values.
  Configs_OTelEndpointConfig ha, hb, hc, hd;
  // Same size but a different key.
  ha.Headers = std::map<std::string, std::string>{{"a", ""}};
  hb.Headers = std::map<std::string, std::string>{{"b", ""}};
  EXPECT_FALSE(ha.Equal(&hb));
  hc.Headers = std::map<std::string, std::string>{{"a", ""}, {"b", ""}};
  hd.Headers = std::map<std::string, std::string>{{"c", "x"}, {"d", ""}};
  // Same size, but no key in common; checked from both sides.
  EXPECT_FALSE(hc.Equal(&hd));
  EXPECT_FALSE(hd.Equal(&hc));
  Configs_OTelEndpointConfig empty_map, null_map;
  empty_map.Headers.emplace();
  // An empty map equals an absent one.
  EXPECT_TRUE(empty_map.Equal(&null_map));

  // Different types never compare equal, even when both are empty.
  HealthCheckRequest hr;
  DebugPodsRequest dp;
  EXPECT_FALSE(hr.Equal(&dp));
  EXPECT_FALSE(hr.Equal(dp));
  const HealthCheckRequest* nullreq = nullptr;
  // Null compared with a null of its own type is equal.
  EXPECT_TRUE(Equal(nullreq, ovrt::EqualArg(nullreq)));
  EXPECT_FALSE(Equal(nullreq, ovrt::EqualArg(&dp)));
  // Wrappers of one oneof with a different member.
  ExecuteScriptResponse_Data wd;
  ExecuteScriptResponse_MetaData wm;
  // Both wrappers hold empty records, yet they are different members of the oneof.
  EXPECT_FALSE(wd.Equal(&wm));
  // Two default Data wrappers are equal when passed by value.
  EXPECT_TRUE(wd.Equal(ExecuteScriptResponse_Data()));
}

TEST(Text, WorkedExamples) {
  RowBatchData b;
  b.TableID = "t1";
  b.NumRows = 2;
  b.Eos = true;
  auto bools = std::make_shared<BooleanColumn>();
  bools->Data = std::vector<bool>{true, false};
  auto bc = std::make_shared<Column>();
  bc->ColData = std::make_shared<Column_BooleanData>(bools);
  b.Cols = std::vector<std::shared_ptr<Column>>{bc, Int64Col({7, -1})};
  // String lists Cols, NumRows, Eow, Eos and then TableID, with strings unquoted. SourceString
  // puts TableID first and quotes it.
  EXPECT_EQ(b.String(),
            "&RowBatchData{Cols:[]*Column{&Column{ColData:&Column_BooleanData{BooleanData:&BooleanColumn{Data:[true "
            "false],},},},&Column{ColData:&Column_Int64Data{Int64Data:&Int64Column{Data:[7 -1],},},},},NumRows:2,Eow:"
            "false,Eos:true,TableID:t1,}");
  EXPECT_EQ(b.SourceString(),
            "&tamrikpb.RowBatchData{TableID: \"t1\",\n"
            "Cols: []*tamrikpb.Column{&tamrikpb.Column{ColData: &tamrikpb.Column_BooleanData{BooleanData:&tamrikpb.BooleanColumn{Data: []bool{true, false},\n"
            "}},\n"
            "}, &tamrikpb.Column{ColData: &tamrikpb.Column_Int64Data{Int64Data:&tamrikpb.Int64Column{Data: []int64{7, -1},\n"
            "}},\n"
            "}},\n"
            "NumRows: 2,\n"
            "Eow: false,\n"
            "Eos: true,\n"
            "}");
  RowBatchData empty;
  // String prints an empty Cols list even when absent. SourceString drops Cols entirely.
  EXPECT_EQ(empty.String(), "&RowBatchData{Cols:[]*Column{},NumRows:0,Eow:false,Eos:false,TableID:,}");
  EXPECT_EQ(empty.SourceString(), "&tamrikpb.RowBatchData{TableID: \"\",\nNumRows: 0,\nEow: false,\nEos: false,\n}");

  ScalarValue sv;
  sv.DataType = DataType::STRING;
  sv.Value = std::make_shared<ScalarValue_StringValue>("abc");
  // String prints the enum name. SourceString below prints its number, 5.
  EXPECT_EQ(sv.String(), "&ScalarValue{DataType:STRING,Value:&ScalarValue_StringValue{StringValue:abc,},}");
  EXPECT_EQ(sv.SourceString(),
            "&tamrikpb.ScalarValue{DataType: 5,\nValue: &tamrikpb.ScalarValue_StringValue{StringValue:\"abc\"},\n}");
  ScalarValue unset;
  // An unset oneof prints <nil> in String and is left out of SourceString.
  EXPECT_EQ(unset.String(), "&ScalarValue{DataType:DATA_TYPE_UNKNOWN,Value:<nil>,}");
  EXPECT_EQ(unset.SourceString(), "&tamrikpb.ScalarValue{DataType: 0,\n}");

  Configs_OTelEndpointConfig o;
  o.URL = "u";
  o.Headers = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  o.Insecure = true;
  // Map keys are printed sorted, a before b, in both forms, whatever their insertion order.
  EXPECT_EQ(o.String(), "&Configs_OTelEndpointConfig{URL:u,Headers:map[string]string{a: 1,b: 2,},Insecure:true,}");
  EXPECT_EQ(o.SourceString(),
            "&tamrikpb.Configs_OTelEndpointConfig{URL: \"u\",\nHeaders: map[string]string{\"a\": \"1\",\"b\": \"2\",},\n"
            "Insecure: true,\n}");

  QueryData q;
  q.EncryptedBatch = ovrt::Bytes{1, 255};
  // Bytes print as decimal in String and as hex in SourceString.
  EXPECT_EQ(q.String(), "&QueryData{Batch:nil,ExecutionStats:nil,EncryptedBatch:[1 255],}");
  EXPECT_EQ(q.SourceString(), "&tamrikpb.QueryData{EncryptedBatch: []byte{0x1, 0xff},\n}");

  Column null_member;
  null_member.ColData = std::make_shared<Column_BooleanData>(nullptr);
  EXPECT_EQ(null_member.String(), "&Column{ColData:&Column_BooleanData{BooleanData:nil,},}");
  EXPECT_EQ(null_member.SourceString(),
            "&tamrikpb.Column{ColData: &tamrikpb.Column_BooleanData{BooleanData:nil},\n}");
  QueryMetadata md;
  md.Relation = std::make_shared<Relation>();
  // A present empty nested record still appears in SourceString as an empty literal.
  EXPECT_NE(md.SourceString().find("Relation: &tamrikpb.Relation{},\n"), std::string::npos);
}

TEST(Text, ValueForms) {
  Float64Column f;
  f.Data = std::vector<double>{1.5, 2, 1e6};
  // 1e6 prints in exponent form as 1e+06, while 2 prints without a fraction.
  EXPECT_EQ(f.String(), "&Float64Column{Data:[1.5 2 1e+06],}");
  EXPECT_EQ(f.SourceString(), "&tamrikpb.Float64Column{Data: []float64{1.5, 2, 1e+06},\n}");
  BooleanColumn absent, present;
  present.Data.emplace();
  // SourceString tells an absent list ([]bool(nil)) from an empty one ([]bool{}); String does not,
  // as the next check shows.
  EXPECT_EQ(absent.SourceString(), "&tamrikpb.BooleanColumn{Data: []bool(nil),\n}");
  EXPECT_EQ(present.SourceString(), "&tamrikpb.BooleanColumn{Data: []bool{},\n}");
  EXPECT_EQ(absent.String(), present.String());
  QueryData nil_bytes, empty_bytes;
  empty_bytes.EncryptedBatch.emplace();
  // Bytes follow the same rule as lists.
  EXPECT_NE(nil_bytes.SourceString().find("[]byte(nil)"), std::string::npos);
  EXPECT_NE(empty_bytes.SourceString().find("[]byte{}"), std::string::npos);
  Configs_OTelEndpointConfig keys;
  keys.Headers = std::map<std::string, std::string>{{"b", ""}, {"a", ""}, {"B", ""}};
  // Keys sort by byte value, so uppercase B comes before a and b.
  EXPECT_NE(keys.String().find("{B: ,a: ,b: ,}"), std::string::npos);
  CompilerError ce;
  ce.Line = ~0ull;
  ce.Message = "a\nb";
  // String writes the newline raw. SourceString escapes it and prints the uint64 maximum in hex.
  EXPECT_EQ(ce.String(), "&CompilerError{Line:18446744073709551615,Column:0,Message:a\nb,}");
  EXPECT_EQ(ce.SourceString(), "&tamrikpb.CompilerError{Line: 0xffffffffffffffff,\nColumn: 0x0,\nMessage: \"a\\nb\",\n}");
  Relation_ColumnInfo odd;
  odd.ColumnType = static_cast<DataType>(9);
  // A value with no enum name prints as its number in both forms.
  EXPECT_NE(odd.String().find("ColumnType:9,"), std::string::npos);
  EXPECT_NE(odd.SourceString().find("ColumnType: 9,"), std::string::npos);
}

// Getters on a null record return the field's default. GetData on a null response gives a null
// record that GetBatch also accepts.
TEST(Accessors, GettersOnAbsentRecords) {
  const RowBatchData* none = nullptr;
  EXPECT_EQ(GetTableID(none), "");
  EXPECT_FALSE(GetCols(none).has_value());
  EXPECT_EQ(GetNumRows(none), 0);
  EXPECT_FALSE(GetEow(none));
  const ExecuteScriptResponse* resp = nullptr;
  EXPECT_EQ(GetBatch(GetData(resp).get()), nullptr);

  Column c = *Int64Col({1});
  EXPECT_TRUE(GetInt64Data(&c));
  // Getters for members the oneof does not hold return empty.
  EXPECT_FALSE(GetBooleanData(&c));
  EXPECT_FALSE(GetStringData(&c));
  EXPECT_TRUE(GetColData(&c));
  Column null_string;
  null_string.ColData = std::make_shared<Column_StringData>(nullptr);
  // A member wrapper holding a null record yields null from its getter, though the oneof itself is
  // set.
  EXPECT_FALSE(GetStringData(&null_string));
  EXPECT_TRUE(GetColData(&null_string));
  ScalarValue sv;
  sv.Value = std::make_shared<ScalarValue_BoolValue>(false);
  // The getter returns the member's value, false here, even though the member is selected.
  EXPECT_FALSE(GetBoolValue(&sv));
  EXPECT_TRUE(GetValue(&sv));
  ScalarValue iv;
  iv.Value = std::make_shared<ScalarValue_Int64Value>(3);
  // Asking for a member the oneof does not hold returns the empty string.
  EXPECT_EQ(GetStringValue(&iv), "");
}

TEST(Accessors, ResetDropsReferencesOnly) {
  ExecuteScriptResponse r;
  auto st = std::make_shared<Status>();
  st->Code = 3;
  st->Message = "bad";
  r.Status = st;
  r.QueryID = "q";
  r.Result = std::make_shared<ExecuteScriptResponse_Data>(std::make_shared<QueryData>());
  // Reset clears r's own fields and references. The Status record it pointed to is still held by
  // st and keeps its values.
  r.Reset();
  EXPECT_FALSE(r.Status);
  EXPECT_EQ(r.QueryID, "");
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(st->Code, 3);
  EXPECT_EQ(st->Message, "bad");
}

TEST(Registration, DescriptorsEnumsAndRegistry) {
  ovproto::RegisterAll();
  // The path indexes into the file descriptor, with nested types after their parent; each file's
  // first message has path {0}.
  EXPECT_EQ(Configs_PluginConfig::Descriptor().path, (std::vector<int>{15, 1}));
  EXPECT_EQ(ExecuteScriptRequest_FuncToExecute_ArgValue::Descriptor().path, (std::vector<int>{14, 0, 0}));
  EXPECT_EQ(UInt128::Descriptor().path, (std::vector<int>{0}));
  EXPECT_EQ(uuidpb::UUID::Descriptor().path, (std::vector<int>{0}));
  // The UUID descriptor points at uuidpb's compressed file descriptor itself, not at a copy.
  EXPECT_EQ(uuidpb::UUID::Descriptor().file.data(), uuidpb::compressedFileDescriptor.data());
  EXPECT_EQ(EnumDescriptor(PodPhase::PENDING).path, (std::vector<int>{4}));
  // The enum's descriptor shares its file data with UInt128's.
  EXPECT_EQ(EnumDescriptor(PodPhase::PENDING).file.data(), UInt128::Descriptor().file.data());

  EXPECT_EQ(String(DataType::UINT128), "UINT128");
  EXPECT_EQ(String(SemanticType::ST_SCRIPT_REFERENCE), "ST_SCRIPT_REFERENCE");
  // Values with no name print as decimal, including negative ones.
  EXPECT_EQ(String(static_cast<SemanticType>(3)), "3");
  EXPECT_EQ(String(static_cast<SemanticType>(-2)), "-2");
  EXPECT_EQ(String(static_cast<PodPhase>(5)), "5");

  auto wrappers = ScalarValue::XXX_OneofWrappers();
  // Six member wrappers, listed from the bool member first to the UInt128 member last.
  ASSERT_EQ(wrappers.size(), 6u);
  EXPECT_EQ(*wrappers.front(), typeid(ScalarValue_BoolValue));
  EXPECT_EQ(*wrappers.back(), typeid(ScalarValue_Uint128Value));

  // Message types are registered under dotted full names. Underscored names, oneof wrappers and
  // map entries are not message types, though a map entry is found as a map type.
  const ovrt::MessageType* ci = ovrt::FindMessageType("ov.api.tamrikpb.Relation.ColumnInfo");
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(*ci->type, typeid(Relation_ColumnInfo));
  EXPECT_EQ(ovrt::FindMessageType("ov.api.tamrikpb.Relation_ColumnInfo"), nullptr);
  EXPECT_EQ(ovrt::FindMessageType("ov.api.tamrikpb.Column_BooleanData"), nullptr);
  EXPECT_NE(ovrt::FindMapType("ov.api.tamrikpb.Configs.OTelEndpointConfig.HeadersEntry"), nullptr);
  EXPECT_EQ(ovrt::FindMessageType("ov.api.tamrikpb.Configs.OTelEndpointConfig.HeadersEntry"), nullptr);
  EXPECT_NE(ovrt::FindFile("src/api/proto/tamrikpb/tamrikapi.proto"), nullptr);
  EXPECT_NE(ovrt::FindEnumNames("ov.api.tamrikpb.DataType"), nullptr);

  // Generic decode: Reset, then Unmarshal.
  RowBatchData used;
  used.NumRows = 9;
  // The generic ovrt::Unmarshal resets first, unlike the method, which merges: NumRows 9 is gone
  // and only Eos remains.
  ASSERT_EQ(ovrt::Unmarshal(Bytes("20 01"), &used), nullptr);
  EXPECT_EQ(used.NumRows, 0);
  EXPECT_TRUE(used.Eos);
}

TEST(RegistrationDeathTest, DuplicateEnumStopsTheProgram) {
  // The child runs the test binary afresh to this case (a fork of a process that may run threads
  // would call no more than what is safe after one), and stops at the registration.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything is registered first, so the call below registers this package a second time.
  ovproto::RegisterAll();
  // A duplicate enum ends the process with exit code 2 and names the enum on stderr.
  EXPECT_EXIT(tamrikpb::Register(), ::testing::ExitedWithCode(2),
              "proto: duplicate enum registered: ov.api.tamrikpb.DataType");
}

TEST(Registration, DuplicateTypeKeepsTheFirst) {
  // Registers everything first, so the later uuidpb::Register call is a duplicate.
  ovproto::RegisterAll();
  const ovrt::MessageType* before = ovrt::FindMessageType("ov.uuidpb.UUID");
  ::testing::internal::CaptureStderr();
  // A duplicate message type is only warned about on stderr, not fatal.
  uuidpb::Register();
  std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("proto: duplicate proto type registered: ov.uuidpb.UUID"), std::string::npos);
  // The first registration stays in place.
  EXPECT_EQ(ovrt::FindMessageType("ov.uuidpb.UUID"), before);
}

}  // namespace
