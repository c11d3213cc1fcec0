// The deployment configuration package and the cloud's config-for-Tamrik messages: worked byte
// examples, decoder errors, equality, both text forms, registration and the descriptor.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/register.h"
#include "ovapi/proto/tamrikconfigpb/tamrik_types.ov.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/tests/schema_cases.h"
#include "ovapi/proto/tests/test_util.h"
#include "ovapi/proto/vispb/vis.ov.h"
#include "src/api/proto/cloudpb/cloudapi.pb.h"
#include "src/api/proto/ovgen/ovgen.pb.h"
#include "src/api/proto/tamrikconfigpb/tamrik_types.pb.h"

namespace {

using ovtest::Bytes;
using ovtest::Encode;
using ovtest::Hex;
using namespace schema_cases;  // Hex here is ovtest::Hex (bytes -> text), which hides schema_cases::Hex
using namespace tamrikconfigpb;
using StrMap = std::map<std::string, std::string>;

// gtest takes ownership of the environment and runs its SetUp once before the first test; binding
// the result to a namespace-scope constant makes the call happen during static initialization.
[[maybe_unused]] const auto* const kRegister =
    ::testing::AddGlobalTestEnvironment(new RegisterAllEnv);

// Builds a non-null quantity holding v, for map values where a present empty quantity must be told
// apart from a null one.
std::shared_ptr<ResourceQuantity> Qty(const std::string& v) {
  auto q = std::make_shared<ResourceQuantity>();
  q->Value = v;
  return q;
}

// ---- skipTamrikTypes and the error values -------------------------------------------------------

TEST(TamrikConfigSkip, CountsAndErrors) {
  // Each case names the input, the byte count skipTamrikTypes must report and the error value or
  // text. For "08 96 01" the key 08 is field 1 with wire type 0 and 96 01 is the varint 150, so
  // three bytes. "0a 02 41 42 10" counts 4 because only the first field is skipped. "09 00"
  // reports 9 with no error: the count is not checked against the input here. A length of 80 80 80
  // 80 08 is 8 shifted by 28, that is 2^31.
  const SkipCase cases[] = {
      {"varint field", "08 96 01", 3},
      {"stops after the first field", "0a 02 41 42 10", 4},
      {"fixed64", "09 " + Rep("00", 8), 9},
      {"fixed64 past the input", "09 00", 9},
      {"fixed32", "0d 00 00 00 00", 5},
      {"group with a varint", "0b 08 01 0c", 4},
      {"group start alone", "0b", 0, ovrt::ErrUnexpectedEnd},
      {"end of group", "0c", 0, ErrUnexpectedEndOfGroup},
      {"wire type 6", "0e", 0, nullptr, "proto: illegal wireType 6"},
      {"wire type 7", "0f", 0, nullptr, "proto: illegal wireType 7"},
      {"eleven-byte key", Rep("80", 10) + " 01", 0, ErrIntegerOverflow},
      {"ten continuation bytes and nothing", Rep("80", 10), 0, ErrIntegerOverflow},
      {"value varint too long", "08 " + Rep("ff", 10) + " 01", 0, ErrIntegerOverflow},
      // A length of 2^31 or more is refused as a whole 64-bit count, never truncated to 32 bits.
      {"length 2^31", "0a 80 80 80 80 08", 0, ErrNegativeLength},
      {"length 2^32 + 3", "0a 83 80 80 80 10", 0, ErrNegativeLength},
      {"length -1", "0a " + Rep("ff", 9) + " 01", 0, ErrNegativeLength},
      {"field number 0", "00 05", 2},
      {"empty input", "", 0, ovrt::ErrUnexpectedEnd},
      {"key cut short", "88", 0, ovrt::ErrUnexpectedEnd},
  };
  ExpectSkips(skipTamrikTypes, cases);
}

// Packages share error texts but not values: Is tells this package's errors apart from those of
// vispb, cloudpb and tamrikpb with the same words, while the end-of-input value comes from ovrt
// and is shared.
TEST(TamrikConfigSkip, ErrorValuesAreThePackagesOwn) {
  EXPECT_EQ(ovrt::Text(ErrNegativeLength), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ovrt::Text(ErrIntegerOverflow), "proto: integer overflow");
  EXPECT_EQ(ovrt::Text(ErrUnexpectedEndOfGroup), "proto: unexpected end of group");
  EXPECT_EQ(ovrt::Text(ovrt::ErrUnexpectedEnd), "unexpected EOF");
  for (const ovrt::Error& other : {vispb::ErrNegativeLength, cloudpb::ErrNegativeLength, tamrikpb::ErrNegativeLength})
    EXPECT_FALSE(ovrt::Is(ErrNegativeLength, other));
  for (const ovrt::Error& other : {vispb::ErrIntegerOverflow, cloudpb::ErrIntegerOverflow, tamrikpb::ErrIntegerOverflow})
    EXPECT_FALSE(ovrt::Is(ErrIntegerOverflow, other));
  EXPECT_FALSE(ovrt::Is(ErrUnexpectedEndOfGroup, cloudpb::ErrUnexpectedEndOfGroup));
  // A stray end-group byte 0c seen by this package's skip routine carries this package's value,
  // not vispb's.
  auto [n, err] = skipTamrikTypes(Bytes("0c"));
  EXPECT_FALSE(ovrt::Is(err, vispb::ErrUnexpectedEndOfGroup));
}

// ---- worked byte examples ------------------------------------------------------------------------

TEST(TamrikConfigEncoding, WorkedExamples) {
  // Each case gives a record and its expected bytes in hex; a record with every field at its
  // default encodes to nothing.
  TamrikSpec empty;
  ExpectRoundTrip(empty, "", "empty spec");

  TamrikSpec vr;
  vr.Version = "v";
  vr.ZadMemoryRequest = "r";
  // Field 1 gives key 0a; field 17 with wire type 2 gives 17*8+2 = 138, which needs two varint
  // bytes, 8a 01, before the length 01 and the byte of "r". Fields go out in number order, so 17
  // follows 1 even though the descriptor declares it ninth.
  ExpectRoundTrip(vr, "0a 01 76 8a 01 01 72", "field 17 last on the wire");

  TamrikSpec dau;
  dau.DisableAutoUpdate = true;
  // Field 3 as a varint makes key 18; true is written as 01, and false would be left out.
  ExpectRoundTrip(dau, "18 01", "bool");

  TamrikSpec secret;
  secret.CustomDeployKeySecret = "s";
  // 16*8+2 = 130 becomes 82 01; 16 is the first field number whose key needs two bytes.
  ExpectRoundTrip(secret, "82 01 01 73", "two-byte key of field 16");

  TamrikSpec pp;
  pp.Pod_Policy = std::make_shared<PodPolicyReq>();
  // A present but empty nested record is still written as key 4a and length 00, where a null
  // pointer writes nothing.
  ExpectRoundTrip(pp, "4a 00", "present empty pod policy");

  TamrikSpec patch;
  patch.Patches = StrMap{{"k", "v"}};
  // A map is field 10 (key 52) holding one six-byte entry: the key as entry field 1 (0a 01 6b) and
  // the value as entry field 2 (12 01 76).
  ExpectRoundTrip(patch, "52 06 0a 01 6b 12 01 76", "one patch");

  TamrikSpec empty_patch;
  empty_patch.Patches = StrMap{{"", ""}};
  // An empty key and value are still written inside the entry as zero-length fields, so the entry
  // is 4 bytes long, not 0.
  ExpectRoundTrip(empty_patch, "52 04 0a 00 12 00", "patch with empty key and value");

  PodPolicyReq label;
  label.Labels = StrMap{{"a", "1"}};
  ExpectRoundTrip(label, "0a 06 0a 01 61 12 01 31", "one label");
  PodPolicyReq empty_label;
  empty_label.Labels = StrMap{{"", ""}};
  ExpectRoundTrip(empty_label, "0a 04 0a 00 12 00", "label with empty key and value");
  PodPolicyReq all_maps;
  all_maps.Labels = StrMap{{"a", "1"}};
  all_maps.Annotations = StrMap{{"b", "2"}};
  all_maps.Resources = std::make_shared<ResourceReqs>();
  all_maps.NodeSelector = StrMap{{"c", "3"}};
  // Labels, annotations, resources and node selector take keys 0a, 12, 1a and 22, fields 1 to 4 in
  // order.
  ExpectRoundTrip(all_maps,
                  "0a 06 0a 01 61 12 01 31 12 06 0a 01 62 12 01 32 1a 00 22 06 0a 01 63 12 01 33",
                  "maps and resources in number order");

  ResourceList cpu_null;
  cpu_null.ResourceList = std::map<std::string, std::shared_ptr<ResourceQuantity>>{{"cpu", nullptr}};
  // With a null value the entry carries only its key, 0a 03 "cpu", so its length is 5.
  ExpectRoundTrip(cpu_null, "0a 05 0a 03 63 70 75", "entry with a null value");
  ResourceList mem;
  mem.ResourceList = std::map<std::string, std::shared_ptr<ResourceQuantity>>{{"memory", Qty("1Gi")}};
  // The value is the nested quantity: 12 05, then the quantity's own field 1, 0a 03 "1Gi"; the
  // entry is 2+6+2+5 = 15 bytes, hence 0f.
  ExpectRoundTrip(mem, "0a 0f 0a 06 6d 65 6d 6f 72 79 12 05 0a 03 31 47 69", "entry with a quantity");
  ResourceList empty_qty;
  empty_qty.ResourceList = std::map<std::string, std::shared_ptr<ResourceQuantity>>{{"a", Qty("")}};
  // Unlike the null case above, a non-null empty quantity adds 12 00 to the entry.
  ExpectRoundTrip(empty_qty, "0a 05 0a 01 61 12 00", "empty quantity is still written as a value");

  ExpectRoundTrip(ResourceQuantity(), "", "empty quantity");
  ResourceReqs limits;
  limits.Limits = std::make_shared<ResourceList>();
  ExpectRoundTrip(limits, "0a 00", "present empty limits");
  ResourceReqs both;
  both.Limits = std::make_shared<ResourceList>();
  both.Requests = std::make_shared<ResourceList>();
  // Limits, field 1, is written before Requests, field 2.
  ExpectRoundTrip(both, "0a 00 12 00", "limits then requests");

  DataCollectorParams dcp;
  dcp.DatastreamBufferSize = 1024;
  // 1024 is 8*128 + 0, so the varint is 80 (low seven bits zero plus the continuation bit) and
  // then 08.
  ExpectRoundTrip(dcp, "08 80 08", "buffer size 1024");
  dcp.DatastreamBufferSize = 4294967295u;
  // 2^32-1 has 32 set bits and takes five varint bytes, the last one, 0f, carrying the top four.
  ExpectRoundTrip(dcp, "08 ff ff ff ff 0f", "largest uint32");
  DataCollectorParams zero;
  ExpectRoundTrip(zero, "", "zero, null map");
  // A null flag map and an empty one both encode to nothing.
  zero.CustomZADFlags = StrMap{};
  ExpectRoundTrip(zero, "", "zero, empty map");
  DataCollectorParams flags;
  flags.DatastreamBufferSpikeSize = 1;
  flags.CustomZADFlags = StrMap{{"f", ""}};
  // Spike size is field 2 (key 10) and the flag map field 4 (key 22); the entry's empty value
  // still appears as 12 00.
  ExpectRoundTrip(flags, "10 01 22 05 0a 01 66 12 00", "spike size and a flag with an empty value");

  LeadershipElectionParams lep;
  lep.ElectionPeriodMs = 30000;
  // 30000 = 234*128 + 48 and 234 = 1*128 + 106, so the varint bytes are 48 with the continuation
  // bit (b0), 106 with it (ea), then 01.
  ExpectRoundTrip(lep, "08 b0 ea 01", "30000 ms");
  lep.ElectionPeriodMs = -1;
  // A negative value is written as its 64-bit two's complement, so -1 takes nine ff bytes and a
  // closing 01.
  ExpectRoundTrip(lep, "08 " + Rep("ff", 9) + " 01", "negative period takes ten bytes");
  lep.ElectionPeriodMs = 0;
  // Zero is the default and is left out.
  ExpectRoundTrip(lep, "", "zero period");
}

// Sets all sixteen declared fields to distinct one-letter values so each field's key can be found
// in the bytes; there is no field 11 because the descriptor reserves it.
TEST(TamrikConfigEncoding, EveryFieldInNumberOrder) {
  TamrikSpec s;
  s.Version = "a";
  s.DeployKey = "b";
  s.DisableAutoUpdate = true;
  s.UseEtcdOperator = true;
  s.ClusterName = "c";
  s.CloudAddr = "d";
  s.DevCloudNamespace = "e";
  s.ZadMemoryLimit = "f";
  s.ZadMemoryRequest = "g";
  s.Pod_Policy = std::make_shared<PodPolicyReq>();
  s.Patches = StrMap{{"k", "v"}};
  s.ClockConverter = "h";
  s.DataAccess = "i";
  s.DataCollectorParams = std::make_shared<DataCollectorParams>();
  s.LeadershipElectionParams = std::make_shared<LeadershipElectionParams>();
  s.CustomDeployKeySecret = "j";
  // The keys run 0a to 7a for fields 1 to 15 with no 5a for field 11, and the bytes end with 82 01
  // and 8a 01 for fields 16 and 17.
  const std::string hex =
      "0a 01 61 12 01 62 18 01 20 01 2a 01 63 32 01 64 3a 01 65 42 01 66 4a 00 52 06 0a 01 6b 12 01 76 "
      "62 01 68 6a 01 69 72 00 7a 00 82 01 01 6a 8a 01 01 67";
  ExpectRoundTrip(s, hex, "every field");

  // The independent reader sees the same fields.
  ov::tamrikconfigpb::TamrikSpec stock;
  auto bytes = Bytes(hex);
  // The stock protobuf class parses the same bytes.
  ASSERT_TRUE(stock.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(stock.zad_memory_request(), "g");
  EXPECT_EQ(stock.custom_deploy_key_secret(), "j");
  EXPECT_TRUE(stock.has_pod_policy());
  EXPECT_EQ(stock.patches().at("k"), "v");
  // Serializing the stock record reproduces the bytes exactly, so both sides agree on field order
  // and on map entry layout.
  EXPECT_EQ(stock.SerializeAsString(), std::string(bytes.begin(), bytes.end()));
}

// The reverse direction: bytes written by the stock class, including a map with message values,
// the largest uint32 and a negative period, decode into the generated records and re-encode to the
// same bytes.
TEST(TamrikConfigEncoding, StockWritesWhatWeRead) {
  ov::tamrikconfigpb::TamrikSpec stock;
  stock.set_zad_memory_request("r");
  stock.mutable_pod_policy()->mutable_labels()->insert({"a", "1"});
  auto* rl = stock.mutable_pod_policy()->mutable_resources()->mutable_limits()->mutable_resource_list();
  (*rl)["cpu"].set_value("500m");
  stock.mutable_data_collector_params()->set_datastream_buffer_size(4294967295u);
  (*stock.mutable_data_collector_params()->mutable_custom_zad_flags())["x"] = "y";
  stock.mutable_leadership_election_params()->set_election_period_ms(-7);
  std::string wire = stock.SerializeAsString();
  TamrikSpec ours;
  // The span views the serialized string's bytes without copying them.
  ASSERT_EQ(ours.Unmarshal(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size())), nullptr);
  EXPECT_EQ(ours.ZadMemoryRequest, "r");
  ASSERT_TRUE(ours.Pod_Policy && ours.Pod_Policy->Resources && ours.Pod_Policy->Resources->Limits);
  EXPECT_EQ(ours.Pod_Policy->Resources->Limits->ResourceList->at("cpu")->Value, "500m");
  EXPECT_EQ(ours.DataCollectorParams->DatastreamBufferSize, 4294967295u);
  EXPECT_EQ(ours.DataCollectorParams->CustomZADFlags->at("x"), "y");
  EXPECT_EQ(ours.LeadershipElectionParams->ElectionPeriodMs, -7);
  // Encode and Hex both yield hex text, so equal strings mean byte-identical output.
  EXPECT_EQ(Encode(ours), Hex(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size())));
}

TEST(TamrikConfigEncoding, BuffersAndTheRunTimeEntryPoints) {
  // The encoding needs 7 bytes: 0a 01 76 for Version and 8a 01 01 72 for ZadMemoryRequest.
  TamrikSpec s;
  s.Version = "v";
  s.ZadMemoryRequest = "r";
  std::vector<uint8_t> small(6, 0xee);
  auto [n, err] = s.MarshalTo(small);
  // A 6-byte buffer is too small: MarshalTo fails with ErrShortBuffer, and the next check shows it
  // wrote nothing.
  EXPECT_TRUE(ovrt::Is(err, ovrt::ErrShortBuffer));
  EXPECT_EQ(Hex(small), Rep("ee", 6));
  std::vector<uint8_t> big(9, 0xee);
  // MarshalToSizedBuffer fills the buffer from its end: in 9 bytes the 7 encoded bytes take
  // positions 2 to 8 and the first two keep ee.
  auto [n2, err2] = s.MarshalToSizedBuffer(big);
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(n2, 7);
  EXPECT_EQ(Hex(big), "ee ee 0a 01 76 8a 01 01 72");
  // MarshalTo writes from the start of the same buffer, so its first 7 bytes are replaced and the
  // last two keep 01 72 from the previous call.
  auto [n3, err3] = s.MarshalTo(big);
  ASSERT_EQ(err3, nullptr);
  EXPECT_EQ(Hex(big), "0a 01 76 8a 01 01 72 01 72");
  // A deterministic request appends this type's own encoding to the given bytes.
  auto [out, err4] = s.XXX_Marshal(ovrt::Bytes{0xaa}, true);
  ASSERT_EQ(err4, nullptr);
  // The byte aa that was passed in stays in front.
  EXPECT_EQ(Hex(out), "aa 0a 01 76 8a 01 01 72");
  // A null record has size 0.
  EXPECT_EQ(Size(static_cast<const TamrikSpec*>(nullptr)), 0);
}

// ---- decoding -------------------------------------------------------------------------------------

TEST(TamrikConfigDecoding, SpecFieldsAndMerges) {
  TamrikSpec s;
  ASSERT_EQ(s.Unmarshal(Bytes("5a 00")), nullptr);  // reserved number 11
  // Skipping the reserved field leaves the record equal to a fresh one.
  EXPECT_TRUE(s.Equal(TamrikSpec()));
  // Any nonzero varint, here 2, decodes as true.
  ASSERT_EQ(s.Unmarshal(Bytes("18 02")), nullptr);
  EXPECT_TRUE(s.DisableAutoUpdate);
  // Decoding into a used record overwrites scalars, so an explicit false clears the earlier true.
  ASSERT_EQ(s.Unmarshal(Bytes("18 00")), nullptr);
  EXPECT_FALSE(s.DisableAutoUpdate);
  // A string field given twice keeps the last value.
  ASSERT_EQ(s.Unmarshal(Bytes("0a 01 61 0a 01 62")), nullptr);
  EXPECT_EQ(s.Version, "b");

  // Two pod policies, one with a label and one with an annotation, merge into one.
  TamrikSpec two;
  // The second 4a field is decoded into the record made by the first instead of replacing it,
  // which is why both maps survive.
  ASSERT_EQ(two.Unmarshal(Bytes("4a 08 0a 06 0a 01 61 12 01 31 4a 08 12 06 0a 01 62 12 01 32")), nullptr);
  ASSERT_NE(two.Pod_Policy, nullptr);
  EXPECT_EQ(two.Pod_Policy->Labels, (StrMap{{"a", "1"}}));
  EXPECT_EQ(two.Pod_Policy->Annotations, (StrMap{{"b", "2"}}));
  // The same for the parameter records.
  ASSERT_EQ(two.Unmarshal(Bytes("72 02 08 05 72 02 10 07 7a 02 08 03 7a 00")), nullptr);
  EXPECT_EQ(two.DataCollectorParams->DatastreamBufferSize, 5u);
  EXPECT_EQ(two.DataCollectorParams->DatastreamBufferSpikeSize, 7u);
  EXPECT_EQ(two.LeadershipElectionParams->ElectionPeriodMs, 3);
  // Undeclared fields are dropped, also a whole group.
  TamrikSpec skipped;
  // a3 01 is 163, field 20 with wire type 3, a group holding 08 01 and closed by a4 01 (164, wire
  // type 4); 59 is field 11 as fixed64 with eight zero bytes. Only Version, 0a 01 76, survives
  // re-encoding.
  ASSERT_EQ(skipped.Unmarshal(Bytes("a3 01 08 01 a4 01 0a 01 76 59 " + Rep("00", 8))), nullptr);
  EXPECT_EQ(Encode(skipped), "0a 01 76");
}

TEST(TamrikConfigDecoding, MapEntries) {
  // Two resources fields merge: limits from the first, requests from the second.
  PodPolicyReq p;
  // 1a is field 3 of PodPolicyReq; the first carries Limits (0a 00), the second Requests (12 00),
  // and the second merges into the first.
  ASSERT_EQ(p.Unmarshal(Bytes("1a 02 0a 00 1a 02 12 00")), nullptr);
  ASSERT_NE(p.Resources, nullptr);
  EXPECT_NE(p.Resources->Limits, nullptr);
  EXPECT_NE(p.Resources->Requests, nullptr);

  // Each case decodes one Labels entry (key 0a, field 1) into a fresh record; a missing key or
  // value becomes the empty string. Inside an entry the decoder goes by field number alone: 0d is
  // field 1 with wire type 5, yet the next bytes are still read as length 01 and the key "a".
  struct Case {
    const char* name;
    std::string hex;
    StrMap labels;
  } text_cases[] = {
      {"value only: the empty key", "0a 03 12 01 76", {{"", "v"}}},
      {"key only: the empty value", "0a 03 0a 01 61", {{"a", ""}}},
      {"empty entry", "0a 00", {{"", ""}}},
      {"value field twice: the last wins", "0a 08 0a 01 61 12 01 31 12 00", {{"a", ""}}},
      {"undeclared entry field skipped", "0a 08 0a 01 61 18 05 12 01 31", {{"a", "1"}}},
      {"fields by number alone (key sent as fixed32)", "0a 03 0d 01 61", {{"a", ""}}},
      {"repeated key takes the new value", "0a 06 0a 01 61 12 01 31 0a 06 0a 01 61 12 01 32", {{"a", "2"}}},
  };
  for (const auto& c : text_cases) {
    PodPolicyReq r;
    ovrt::Error err = r.Unmarshal(Bytes(c.hex));
    ASSERT_EQ(err, nullptr) << c.name << ": " << ovrt::Text(err);
    EXPECT_EQ(r.Labels, c.labels) << c.name;
  }

  // A quantity value field given twice, "1" then empty: nothing of the first survives.
  ResourceList twice;
  // The 12-byte entry holds the key "cpu", then a value 12 03 with Value "1", then a value 12 00;
  // each value field builds a new quantity, so the empty second one replaces the first rather than
  // merging into it.
  ASSERT_EQ(twice.Unmarshal(Bytes("0a 0c 0a 03 63 70 75 12 03 0a 01 31 12 00")), nullptr);
  ASSERT_NE(twice.ResourceList->at("cpu"), nullptr);
  EXPECT_EQ(twice.ResourceList->at("cpu")->Value, "");
  // An entry without a value holds a null reference.
  ResourceList nullv;
  // The entry has only its key, so the map holds "cpu" with a null pointer.
  ASSERT_EQ(nullv.Unmarshal(Bytes("0a 05 0a 03 63 70 75")), nullptr);
  ASSERT_EQ(nullv.ResourceList->count("cpu"), 1u);
  EXPECT_EQ(nullv.ResourceList->at("cpu"), nullptr);
  // A repeated key replaces the held quantity with a new one; the old record is left untouched.
  ResourceList held;
  auto old = Qty("old");
  held.ResourceList = std::map<std::string, std::shared_ptr<ResourceQuantity>>{{"a", old}};
  // The decoded entry stores a new quantity under "a"; the record `old` points to keeps its Value.
  ASSERT_EQ(held.Unmarshal(Bytes("0a 05 0a 01 61 12 00")), nullptr);
  EXPECT_EQ(old->Value, "old");
  ASSERT_NE(held.ResourceList->at("a"), nullptr);
  EXPECT_EQ(held.ResourceList->at("a")->Value, "");
  ResourceList replaced;
  // "a" maps to "x" in the first entry and to an empty quantity in the second; the second wins.
  ASSERT_EQ(replaced.Unmarshal(Bytes("0a 08 0a 01 61 12 03 0a 01 78 0a 05 0a 01 61 12 00")), nullptr);
  EXPECT_EQ(replaced.ResourceList->at("a")->Value, "");
  // An entry with the key alone replaces the held quantity with null.
  ASSERT_EQ(replaced.Unmarshal(Bytes("0a 03 0a 01 61")), nullptr);
  EXPECT_EQ(replaced.ResourceList->at("a"), nullptr);

  // uint32 fields keep the low 32 bits; field 3 is reserved and skipped.
  DataCollectorParams d;
  // 85 80 80 80 10 is 5 + 16*2^28 = 2^32 + 5; the uint32 field keeps the low 32 bits, 5.
  ASSERT_EQ(d.Unmarshal(Bytes("08 85 80 80 80 10")), nullptr);
  EXPECT_EQ(d.DatastreamBufferSize, 5u);
  // 18 is field 3, reserved in this record, so it is skipped and re-encoding still gives only
  // field 1.
  ASSERT_EQ(d.Unmarshal(Bytes("18 01")), nullptr);
  EXPECT_EQ(Encode(d), "08 05");
  // 22 is field 4; the second entry for "a" has no value, so it replaces "1" with the empty
  // string.
  ASSERT_EQ(d.Unmarshal(Bytes("22 06 0a 01 61 12 01 31 22 03 0a 01 61")), nullptr);
  EXPECT_EQ(d.CustomZADFlags, (StrMap{{"a", ""}}));
  LeadershipElectionParams l;
  // The ten-byte form of -1 decodes back to -1.
  ASSERT_EQ(l.Unmarshal(Bytes("08 " + Rep("ff", 9) + " 01")), nullptr);
  EXPECT_EQ(l.ElectionPeriodMs, -1);
}

// Decodes `b` into a new record of type T.
template <class T>
ovrt::Error DecodeInto(const std::vector<uint8_t>& b) {
  // Each call decodes into a fresh record and returns only the error, so the table's cases stay
  // independent.
  T m;
  return m.Unmarshal(b);
}

TEST(TamrikConfigDecoding, ErrorTexts) {
  using Decode = std::function<ovrt::Error(const std::vector<uint8_t>&)>;
  struct Case {
    const char* msg;
    Decode decode;
  } messages[] = {
      {"TamrikSpec", DecodeInto<TamrikSpec>},
      {"PodPolicyReq", DecodeInto<PodPolicyReq>},
      {"ResourceReqs", DecodeInto<ResourceReqs>},
      {"ResourceList", DecodeInto<ResourceList>},
      {"ResourceQuantity", DecodeInto<ResourceQuantity>},
      {"DataCollectorParams", DecodeInto<DataCollectorParams>},
      {"LeadershipElectionParams", DecodeInto<LeadershipElectionParams>},
      {"ConfigForTamrikRequest", DecodeInto<cloudpb::ConfigForTamrikRequest>},
      {"ConfigForTamrikResponse", DecodeInto<cloudpb::ConfigForTamrikResponse>},
  };
  // Each message's decoder must name itself in these errors: 0c is field 1 with wire type 4 at top
  // level, and 00 and 02 are field number 0 with wire types 0 and 2.
  for (auto& m : messages) {
    EXPECT_EQ(ovrt::Text(m.decode(Bytes("0c"))), std::string("proto: ") + m.msg + ": wiretype end group for non-group");
    EXPECT_EQ(ovrt::Text(m.decode(Bytes("00"))), std::string("proto: ") + m.msg + ": illegal tag 0 (wire type 0)");
    EXPECT_EQ(ovrt::Text(m.decode(Bytes("02"))), std::string("proto: ") + m.msg + ": illegal tag 0 (wire type 2)");
    // Field 31 is declared nowhere: the skip routine judges it.
    EXPECT_EQ(ovrt::Text(m.decode(Bytes("fe 01"))), "proto: illegal wireType 6") << m.msg;
    EXPECT_EQ(ovrt::Text(m.decode(Bytes("ff 01"))), "proto: illegal wireType 7") << m.msg;
    // fa 01 is field 31 with wire type 2: a length of 5 with one byte behind it, or no length at
    // all, both end early.
    EXPECT_TRUE(ovrt::Is(m.decode(Bytes("fa 01 05 61")), ovrt::ErrUnexpectedEnd)) << m.msg;
    EXPECT_TRUE(ovrt::Is(m.decode(Bytes("fa 01")), ovrt::ErrUnexpectedEnd)) << m.msg;
    // Field 31 as a varint, as fixed32 (fd 01 and four bytes) and as a group (fb 01 to fc 01) is
    // skipped without error.
    EXPECT_EQ(m.decode(Bytes("f8 01 05 fd 01 00 00 00 00 fb 01 08 01 fc 01")), nullptr) << m.msg;
  }

  // One wrong wire type per declared field: varint fields get a length-delimited field and the
  // others a varint.
  struct Field {
    const char* msg;
    int number;
    bool varint;
    const char* name;
  } fields[] = {
      {"TamrikSpec", 1, false, "Version"},
      {"TamrikSpec", 2, false, "DeployKey"},
      {"TamrikSpec", 3, true, "DisableAutoUpdate"},
      {"TamrikSpec", 4, true, "UseEtcdOperator"},
      {"TamrikSpec", 5, false, "ClusterName"},
      {"TamrikSpec", 6, false, "CloudAddr"},
      {"TamrikSpec", 7, false, "DevCloudNamespace"},
      {"TamrikSpec", 8, false, "ZadMemoryLimit"},
      {"TamrikSpec", 17, false, "ZadMemoryRequest"},
      {"TamrikSpec", 9, false, "Pod_Policy"},
      {"TamrikSpec", 10, false, "Patches"},
      {"TamrikSpec", 12, false, "ClockConverter"},
      {"TamrikSpec", 13, false, "DataAccess"},
      {"TamrikSpec", 14, false, "DataCollectorParams"},
      {"TamrikSpec", 15, false, "LeadershipElectionParams"},
      {"TamrikSpec", 16, false, "CustomDeployKeySecret"},
      {"PodPolicyReq", 1, false, "Labels"},
      {"PodPolicyReq", 2, false, "Annotations"},
      {"PodPolicyReq", 3, false, "Resources"},
      {"PodPolicyReq", 4, false, "NodeSelector"},
      {"ResourceReqs", 1, false, "Limits"},
      {"ResourceReqs", 2, false, "Requests"},
      {"ResourceList", 1, false, "ResourceList"},
      {"ResourceQuantity", 1, false, "Value"},
      {"DataCollectorParams", 1, true, "DatastreamBufferSize"},
      {"DataCollectorParams", 2, true, "DatastreamBufferSpikeSize"},
      {"DataCollectorParams", 4, false, "CustomZADFlags"},
      {"LeadershipElectionParams", 1, true, "ElectionPeriodMs"},
      {"ConfigForTamrikRequest", 1, false, "Namespace"},
      {"ConfigForTamrikRequest", 2, false, "TkSpec"},
      {"ConfigForTamrikResponse", 1, false, "NameToYamlContent"},
      {"ConfigForTamrikResponse", 2, false, "SentryDSN"},
  };
  for (const auto& f : fields) {
    // wt is the wrong wire type: 2 for varint fields, 0 for the rest.
    int wt = f.varint ? 2 : 0;
    std::vector<uint8_t> in;
    // Builds the key as number*8 + wt and writes it as a varint, seven bits per byte with the low
    // bits first; field 17 with wt 0 gives 136, written 88 01.
    uint64_t key = static_cast<uint64_t>(f.number) << 3 | wt;
    while (key >= 0x80) {
      in.push_back(static_cast<uint8_t>(key | 0x80));
      key >>= 7;
    }
    in.push_back(static_cast<uint8_t>(key));
    // A zero byte serves as the value or the length, so the input is complete for every field.
    in.push_back(0);
    for (auto& m : messages) {
      // Only the decoder of the field's own message is run.
      if (std::string(m.msg) != f.msg) continue;
      // The error names the record field, such as Pod_Policy or CustomZADFlags, rather than the
      // proto name.
      EXPECT_EQ(ovrt::Text(m.decode(in)),
                "proto: wrong wireType = " + std::to_string(wt) + " for field " + f.name);
    }
  }
}

TEST(TamrikConfigDecoding, ErrorValuesAndWhatStays) {
  // Each case decodes into a fresh TamrikSpec. 5b is 11*8+3, a group start on the reserved field
  // 11, and 5c its end; groups nest, so 0b to 0c inside it is skipped too. 59 00 is field 11 as
  // fixed64 with one byte behind it: where skipTamrikTypes alone reported 9, the decoder checks
  // that count against the input.
  struct Case {
    const char* name;
    std::string hex;
    // A null value means the decode must succeed.
    ovrt::Error value;
  } spec_cases[] = {
      {"length 2^31", "0a 80 80 80 80 08", ErrNegativeLength},
      {"length -1", "0a " + Rep("ff", 9) + " 01", ErrNegativeLength},
      {"varint too long", "18 " + Rep("ff", 10) + " 01", ErrIntegerOverflow},
      {"key too long", Rep("ff", 10) + " 01", ErrIntegerOverflow},
      {"skipped group not closed", "5b", ovrt::ErrUnexpectedEnd},
      {"skipped group", "5b 5c", nullptr},
      {"skipped nested groups", "5b 0b 08 01 0c 5c", nullptr},
      {"undeclared fixed64 past the input", "59 00", ovrt::ErrUnexpectedEnd},
      {"pod policy with a map entry past its field", "4a 02 0a 05", ovrt::ErrUnexpectedEnd},
      {"entry field past the entry", "4a 05 0a 03 0a 05 61 61 61", ovrt::ErrUnexpectedEnd},
  };
  for (const auto& c : spec_cases) {
    TamrikSpec s;
    // Nested lengths are bounded by their field: a 5-byte entry inside a 2-byte pod policy fails,
    // and so does a 5-byte key inside a 3-byte entry even though the input holds the bytes.
    ovrt::Error err = s.Unmarshal(Bytes(c.hex));
    if (c.value) {
      EXPECT_TRUE(ovrt::Is(err, c.value)) << c.name << ": " << ovrt::Text(err);
    } else {
      EXPECT_EQ(err, nullptr) << c.name << ": " << ovrt::Text(err);
    }
  }

  // A failing decode keeps what came before.
  TamrikSpec partial;
  // 0a 01 76 sets Version, then 2a 05 starts ClusterName with five bytes promised and one present;
  // the error leaves Version set and ClusterName untouched.
  EXPECT_TRUE(ovrt::Is(partial.Unmarshal(Bytes("0a 01 76 2a 05 61")), ovrt::ErrUnexpectedEnd));
  EXPECT_EQ(partial.Version, "v");
  EXPECT_EQ(partial.ClusterName, "");
  // A uint32 holds the bits read before the input ended.
  DataCollectorParams d;
  // ff ff are two continuation bytes, each adding 127: 127 + 127*128 = 16383 is already held when
  // the third byte turns out to be missing.
  EXPECT_TRUE(ovrt::Is(d.Unmarshal(Bytes("08 ff ff")), ovrt::ErrUnexpectedEnd));
  EXPECT_EQ(d.DatastreamBufferSize, 16383u);

  // Inside the cloud request, the TamrikSpec's errors carry this package's values, the request's own
  // fields the cloud package's.
  cloudpb::ConfigForTamrikRequest req;
  // 12 is the request's TkSpec; its one byte 5c is an end-group for field 11, reported under the
  // TamrikSpec name.
  EXPECT_EQ(ovrt::Text(req.Unmarshal(Bytes("12 01 5c"))), "proto: TamrikSpec: wiretype end group for non-group");
  // TkSpec of 12 (0c) bytes: key 18 and an eleven-byte varint, so the overflow comes from the
  // inner decoder.
  ovrt::Error inner = cloudpb::ConfigForTamrikRequest().Unmarshal(Bytes("12 0c 18 " + Rep("ff", 10) + " 01"));
  EXPECT_TRUE(ovrt::Is(inner, ErrIntegerOverflow)) << ovrt::Text(inner);
  EXPECT_FALSE(ovrt::Is(inner, cloudpb::ErrIntegerOverflow));
  // Here the Namespace length, field 1, overflows in the request's own decoder.
  ovrt::Error outer = cloudpb::ConfigForTamrikRequest().Unmarshal(Bytes("0a " + Rep("ff", 10) + " 01"));
  EXPECT_TRUE(ovrt::Is(outer, cloudpb::ErrIntegerOverflow)) << ovrt::Text(outer);
  EXPECT_FALSE(ovrt::Is(outer, ErrIntegerOverflow));
  // The length 2^31 sits on the inner Version field.
  ovrt::Error neg = cloudpb::ConfigForTamrikRequest().Unmarshal(Bytes("12 06 0a 80 80 80 80 08"));
  EXPECT_TRUE(ovrt::Is(neg, ErrNegativeLength)) << ovrt::Text(neg);
  // The same length on the response's SentryDSN, field 2, is decoded by the cloud package.
  ovrt::Error cneg = cloudpb::ConfigForTamrikResponse().Unmarshal(Bytes("12 80 80 80 80 08"));
  EXPECT_TRUE(ovrt::Is(cneg, cloudpb::ErrNegativeLength)) << ovrt::Text(cneg);
  // 1c is field 3 with wire type 4 inside a one-byte map entry, so the entry decoder's error
  // value, the cloud package's, is used.
  ovrt::Error entry_group = cloudpb::ConfigForTamrikResponse().Unmarshal(Bytes("0a 01 1c"));
  EXPECT_TRUE(ovrt::Is(entry_group, cloudpb::ErrUnexpectedEndOfGroup)) << ovrt::Text(entry_group);
}

// ---- the cloud's config-for-Tamrik request and response -------------------------------------------

TEST(ConfigForTamrik, EncodingAndDecoding) {
  cloudpb::ConfigForTamrikRequest req;
  req.Namespace = "ns";
  // A null TkSpec is left out; Namespace is 0a 02 "ns".
  ExpectRoundTrip(req, "0a 02 6e 73", "null spec");
  req.TkSpec = std::make_shared<TamrikSpec>();
  ExpectRoundTrip(req, "0a 02 6e 73 12 00", "present empty spec");
  req.TkSpec->ZadMemoryRequest = "r";
  // The nested spec's 4 bytes, 8a 01 01 72, follow 12 04.
  ExpectRoundTrip(req, "0a 02 6e 73 12 04 8a 01 01 72", "spec with field 17");

  cloudpb::ConfigForTamrikResponse resp;
  resp.NameToYamlContent = StrMap{{"a.yaml", "x"}};
  // The entry is 2 + 6 bytes of key plus 2 + 1 bytes of value, 11 = 0b.
  ExpectRoundTrip(resp, "0a 0b 0a 06 61 2e 79 61 6d 6c 12 01 78", "one yaml");
  resp.SentryDSN = "d";
  ExpectRoundTrip(resp, "0a 0b 0a 06 61 2e 79 61 6d 6c 12 01 78 12 01 64", "yaml and dsn");

  // Two specs merge; field 3 changes nothing in either message.
  cloudpb::ConfigForTamrikRequest merged;
  // Two 3-byte TkSpec fields merge into one spec; the trailing 18 01, field 3 as a varint, is
  // undeclared in the request and dropped.
  ASSERT_EQ(merged.Unmarshal(Bytes("12 03 0a 01 76 12 03 2a 01 63 18 01")), nullptr);
  ASSERT_NE(merged.TkSpec, nullptr);
  EXPECT_EQ(merged.TkSpec->Version, "v");
  EXPECT_EQ(merged.TkSpec->ClusterName, "c");
  cloudpb::ConfigForTamrikResponse untouched = resp;
  // 1a 01 61 is field 3 as a length-delimited field, undeclared in the response, so the record
  // stays equal to resp.
  ASSERT_EQ(untouched.Unmarshal(Bytes("1a 01 61")), nullptr);
  EXPECT_TRUE(untouched.Equal(&resp));
  // The "a.yaml" entry replaces "x" with "y"; the entry for "b" carries an undeclared field 4 (20
  // 01) and no value, so "b" maps to the empty string.
  ASSERT_EQ(untouched.Unmarshal(Bytes("0a 0b 0a 06 61 2e 79 61 6d 6c 12 01 79 0a 05 0a 01 62 20 01")), nullptr);
  EXPECT_EQ(untouched.NameToYamlContent, (StrMap{{"a.yaml", "y"}, {"b", ""}}));

  // The independent reader agrees.
  ov::cloudapi::ConfigForTamrikRequest stock;
  auto b = Bytes("0a 02 6e 73 12 04 8a 01 01 72");
  ASSERT_TRUE(stock.ParseFromArray(b.data(), static_cast<int>(b.size())));
  EXPECT_EQ(stock.tk_spec().zad_memory_request(), "r");
}

TEST(ConfigForTamrik, EqualityAndTexts) {
  cloudpb::ConfigForTamrikRequest a, b;
  a.Namespace = b.Namespace = "ns";
  EXPECT_TRUE(a.Equal(&b));
  b.TkSpec = std::make_shared<TamrikSpec>();
  // A null spec and a present empty one differ, in both directions.
  EXPECT_FALSE(a.Equal(&b));
  EXPECT_FALSE(b.Equal(&a));
  a.TkSpec = std::make_shared<TamrikSpec>();
  // Equal also accepts the other record by value.
  EXPECT_TRUE(a.Equal(b));
  a.TkSpec->Version = "v";
  // A difference inside the nested spec makes the requests unequal.
  EXPECT_FALSE(a.Equal(&b));

  cloudpb::ConfigForTamrikResponse r1, r2;
  r2.NameToYamlContent = StrMap{};
  // A null map and an empty one compare equal.
  EXPECT_TRUE(r1.Equal(&r2));
  r1.NameToYamlContent = StrMap{{"a", "x"}};
  r2.NameToYamlContent = StrMap{{"a", "x"}};
  EXPECT_TRUE(r1.Equal(&r2));
  r2.SentryDSN = "d";
  EXPECT_FALSE(r1.Equal(&r2));

  cloudpb::ConfigForTamrikRequest req;
  req.Namespace = "ns";
  // The compact form prints a null record field as nil; the source-like form leaves it out.
  EXPECT_EQ(req.String(), "&ConfigForTamrikRequest{Namespace:ns,TkSpec:nil,}");
  EXPECT_EQ(req.SourceString(), "&cloudpb.ConfigForTamrikRequest{Namespace: \"ns\",\n}");
  req.TkSpec = std::make_shared<TamrikSpec>();
  // The nested spec from the other package is named with its package prefix, and the compact form
  // lists all of its fields.
  EXPECT_EQ(req.String(), "&ConfigForTamrikRequest{Namespace:ns,TkSpec:&tamrikconfigpb.TamrikSpec{Version:,DeployKey:,"
                          "DisableAutoUpdate:false,UseEtcdOperator:false,ClusterName:,CloudAddr:,DevCloudNamespace:,"
                          "ZadMemoryLimit:,Pod_Policy:nil,Patches:map[string]string{},ClockConverter:,DataAccess:,"
                          "DataCollectorParams:nil,LeadershipElectionParams:nil,CustomDeployKeySecret:,"
                          "ZadMemoryRequest:,},}");
  // Only the first "TamrikSpec" is qualified.
  req.TkSpec->Version = "TamrikSpec";
  EXPECT_NE(req.String().find("TkSpec:&tamrikconfigpb.TamrikSpec{Version:TamrikSpec,"), std::string::npos);
  req.TkSpec->Version = "";
  // The source-like form embeds the nested spec's own source-like text, which starts with its
  // package-qualified name.
  EXPECT_EQ(req.SourceString(), "&cloudpb.ConfigForTamrikRequest{Namespace: \"ns\",\nTkSpec: " +
                                    req.TkSpec->SourceString() + ",\n}");
  EXPECT_EQ(req.TkSpec->SourceString().rfind("&tamrikconfigpb.TamrikSpec{", 0), 0u);

  cloudpb::ConfigForTamrikResponse resp;
  resp.SentryDSN = "d";
  // A null map prints as an empty map in the compact form and is left out of the source-like form.
  EXPECT_EQ(resp.String(), "&ConfigForTamrikResponse{NameToYamlContent:map[string]string{},SentryDSN:d,}");
  EXPECT_EQ(resp.SourceString(), "&cloudpb.ConfigForTamrikResponse{SentryDSN: \"d\",\n}");
  resp.NameToYamlContent = StrMap{{"b", "2"}, {"a.yaml", "x"}};
  // Entries appear in ascending key order, "a.yaml" before "b", whatever the order they were
  // written in.
  EXPECT_EQ(resp.String(), "&ConfigForTamrikResponse{NameToYamlContent:map[string]string{a.yaml: x,b: 2,},SentryDSN:d,}");
  EXPECT_EQ(resp.SourceString(), "&cloudpb.ConfigForTamrikResponse{NameToYamlContent: map[string]string{\"a.yaml\": "
                                 "\"x\",\"b\": \"2\",},\nSentryDSN: \"d\",\n}");
  // Null records print as nil, and the getters give zero values, with an absent map as an empty
  // optional.
  EXPECT_EQ(cloudpb::String(static_cast<const cloudpb::ConfigForTamrikRequest*>(nullptr)), "nil");
  EXPECT_EQ(cloudpb::SourceString(static_cast<const cloudpb::ConfigForTamrikResponse*>(nullptr)), "nil");
  EXPECT_EQ(cloudpb::GetTkSpec(nullptr), nullptr);
  EXPECT_EQ(cloudpb::GetSentryDSN(nullptr), "");
  EXPECT_FALSE(cloudpb::GetNameToYamlContent(nullptr).has_value());
  EXPECT_EQ(cloudpb::GetNamespace(static_cast<const cloudpb::ConfigForTamrikRequest*>(nullptr)), "");
}

// ---- equality -------------------------------------------------------------------------------------

TEST(TamrikConfigEquality, Rules) {
  using QMap = std::map<std::string, std::shared_ptr<ResourceQuantity>>;
  // rl and flags build a record holding only the given map.
  auto rl = [](QMap m) {
    ResourceList r;
    r.ResourceList = std::move(m);
    return r;
  };
  auto flags = [](std::optional<StrMap> m) {
    DataCollectorParams d;
    d.CustomZADFlags = std::move(m);
    return d;
  };
  // a is a default spec, and b differs from it only in ZadMemoryRequest.
  TamrikSpec a, b;
  b.ZadMemoryRequest = "r";
  TamrikSpec null_patches, empty_patches;
  empty_patches.Patches = StrMap{};
  // Null and empty maps compare equal, but inside a map a null quantity and an empty one do not.
  // EqualArg() with no value matches only a null record; a record of another type or a string
  // never matches, while a spec given by value or by shared pointer is compared by content.
  struct Case {
    const char* name;
    bool got;
    bool want;
  } cases[] = {
      {"specs differing only in ZadMemoryRequest", a.Equal(&b), false},
      {"null and empty patches", null_patches.Equal(&empty_patches), true},
      {"empty and null patches", empty_patches.Equal(&null_patches), true},
      {"null and empty flag maps", flags(std::nullopt).Equal(flags(StrMap{})), true},
      // Map equality is symmetric: a key missing from the other map makes the maps unequal.
      {"{a: empty} and {b: empty} flags", flags(StrMap{{"a", ""}}).Equal(flags(StrMap{{"b", ""}})), false},
      {"{cpu: null} and {mem: null}", rl({{"cpu", nullptr}}).Equal(rl({{"mem", nullptr}})), false},
      {"{cpu: null} and {cpu: empty}", rl({{"cpu", nullptr}}).Equal(rl({{"cpu", Qty("")}})), false},
      {"{cpu: empty} and {cpu: null}", rl({{"cpu", Qty("")}}).Equal(rl({{"cpu", nullptr}})), false},
      {"{cpu: 1} and {cpu: 1}", rl({{"cpu", Qty("1")}}).Equal(rl({{"cpu", Qty("1")}})), true},
      {"{cpu: 1} and {cpu: 2}", rl({{"cpu", Qty("1")}}).Equal(rl({{"cpu", Qty("2")}})), false},
      {"{cpu: null} and {cpu: null}", rl({{"cpu", nullptr}}).Equal(rl({{"cpu", nullptr}})), true},
      {"null and empty resource maps", ResourceList().Equal(rl({})), true},
      {"spec and empty argument", a.Equal(ovrt::EqualArg()), false},
      {"null spec and empty argument", Equal(static_cast<const TamrikSpec*>(nullptr), ovrt::EqualArg()), true},
      {"null spec and typed null", Equal(static_cast<const TamrikSpec*>(nullptr), static_cast<const TamrikSpec*>(nullptr)), true},
      {"null spec and empty spec", Equal(static_cast<const TamrikSpec*>(nullptr), &a), false},
      {"spec and typed null", a.Equal(static_cast<const TamrikSpec*>(nullptr)), false},
      {"spec and a record of another type", a.Equal(PodPolicyReq()), false},
      {"spec by value", a.Equal(TamrikSpec()), true},
      {"spec by shared reference", a.Equal(std::make_shared<TamrikSpec>()), true},
      {"quantity and a string", ResourceQuantity().Equal(std::string()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Field by field, nested records by their own equality.
  auto with = [](std::function<void(TamrikSpec&)> set) {
    TamrikSpec s;
    set(s);
    return s;
  };
  // Each spec differs from the default in one field of a different kind: nested record, map, bool
  // or string.
  std::vector<std::pair<const char*, TamrikSpec>> differing = {
      {"Pod_Policy", with([](TamrikSpec& s) { s.Pod_Policy = std::make_shared<PodPolicyReq>(); })},
      {"Patches", with([](TamrikSpec& s) { s.Patches = StrMap{{"k", ""}}; })},
      {"DataCollectorParams", with([](TamrikSpec& s) { s.DataCollectorParams = std::make_shared<DataCollectorParams>(); })},
      {"LeadershipElectionParams",
       with([](TamrikSpec& s) { s.LeadershipElectionParams = std::make_shared<LeadershipElectionParams>(); })},
      {"UseEtcdOperator", with([](TamrikSpec& s) { s.UseEtcdOperator = true; })},
      {"CustomDeployKeySecret", with([](TamrikSpec& s) { s.CustomDeployKeySecret = "x"s; })},
  };
  // The difference must be seen from both sides, and a copy must equal the original, so nested
  // records are compared by content.
  for (const auto& [name, s] : differing) {
    EXPECT_FALSE(s.Equal(&a)) << name;
    EXPECT_FALSE(a.Equal(&s)) << name;
    EXPECT_TRUE(s.Equal(with([&](TamrikSpec& t) { t = s; }))) << name;
  }
  PodPolicyReq p1, p2;
  p1.Resources = std::make_shared<ResourceReqs>();
  p2.Resources = std::make_shared<ResourceReqs>();
  p2.Resources->Requests = std::make_shared<ResourceList>();
  // A difference two levels down, in Resources->Requests, is found too.
  EXPECT_FALSE(p1.Equal(&p2));
  p1.Resources->Requests = std::make_shared<ResourceList>();
  EXPECT_TRUE(p1.Equal(&p2));
}

// ---- text forms -----------------------------------------------------------------------------------

TEST(TamrikConfigText, CompactAndSourceLike) {
  TamrikSpec empty;
  TamrikSpec vr;
  vr.ZadMemoryLimit = "l";
  vr.ZadMemoryRequest = "r";
  // The quote and newline print raw in the compact form and escaped in the source-like one.
  vr.Version = "a\"b\n";
  TamrikSpec nested;
  nested.Pod_Policy = std::make_shared<PodPolicyReq>();
  // Keys print in byte order, so "B" comes before "k".
  nested.Patches = StrMap{{"k", "v"}, {"B", "2"}};
  nested.DataCollectorParams = std::make_shared<DataCollectorParams>();
  nested.LeadershipElectionParams = std::make_shared<LeadershipElectionParams>();

  PodPolicyReq labels;
  labels.Labels = StrMap{{"b", "2"}, {"a", "1"}};
  PodPolicyReq full;
  full.Labels = StrMap{{"a", "1"}};
  // Present but empty, so the source-like form still prints it, unlike the null maps of the nested
  // case.
  full.Annotations = StrMap{};
  full.Resources = std::make_shared<ResourceReqs>();
  full.Resources->Limits = std::make_shared<ResourceList>();
  full.NodeSelector = StrMap{{"n", "x"}};
  ResourceList cpu;
  cpu.ResourceList = std::map<std::string, std::shared_ptr<ResourceQuantity>>{{"cpu", Qty("500m")}};
  ResourceList mixed;
  // A null map value prints as nil in both forms.
  mixed.ResourceList = std::map<std::string, std::shared_ptr<ResourceQuantity>>{{"mem", Qty("1")}, {"cpu", nullptr}};
  DataCollectorParams dcp;
  dcp.DatastreamBufferSize = 1024;
  DataCollectorParams dcp_flags;
  // The largest uint32 prints as 4294967295 in the compact form and 0xffffffff in the source-like
  // one.
  dcp_flags.DatastreamBufferSpikeSize = 4294967295u;
  dcp_flags.CustomZADFlags = StrMap{{"z", "1"}, {"a", ""}};
  LeadershipElectionParams lep;
  // A negative period stays decimal in both forms.
  lep.ElectionPeriodMs = -5;

  // The compact form lists every field, writing nil and empty maps out and nested records
  // unqualified; the source-like form qualifies record names with tamrikconfigpb, quotes and
  // escapes strings, writes uint32 fields in hex, and omits null records and null maps while
  // keeping empty ones.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty spec", empty.String(),
       "&TamrikSpec{Version:,DeployKey:,DisableAutoUpdate:false,UseEtcdOperator:false,ClusterName:,CloudAddr:,"
       "DevCloudNamespace:,ZadMemoryLimit:,Pod_Policy:nil,Patches:map[string]string{},ClockConverter:,DataAccess:,"
       "DataCollectorParams:nil,LeadershipElectionParams:nil,CustomDeployKeySecret:,ZadMemoryRequest:,}"},
      {"empty spec, source-like", empty.SourceString(),
       "&tamrikconfigpb.TamrikSpec{Version: \"\",\nDeployKey: \"\",\nDisableAutoUpdate: false,\n"
       "UseEtcdOperator: false,\nClusterName: \"\",\nCloudAddr: \"\",\nDevCloudNamespace: \"\",\n"
       "ZadMemoryLimit: \"\",\nZadMemoryRequest: \"\",\nClockConverter: \"\",\nDataAccess: \"\",\n"
       "CustomDeployKeySecret: \"\",\n}"},
      {"field 17 last in the compact form", vr.String(),
       "&TamrikSpec{Version:a\"b\n,DeployKey:,DisableAutoUpdate:false,UseEtcdOperator:false,ClusterName:,CloudAddr:,"
       "DevCloudNamespace:,ZadMemoryLimit:l,Pod_Policy:nil,Patches:map[string]string{},ClockConverter:,DataAccess:,"
       "DataCollectorParams:nil,LeadershipElectionParams:nil,CustomDeployKeySecret:,ZadMemoryRequest:r,}"},
      {"field 17 ninth in the source-like form, escapes", vr.SourceString(),
       "&tamrikconfigpb.TamrikSpec{Version: \"a\\\"b\\n\",\nDeployKey: \"\",\nDisableAutoUpdate: false,\n"
       "UseEtcdOperator: false,\nClusterName: \"\",\nCloudAddr: \"\",\nDevCloudNamespace: \"\",\n"
       "ZadMemoryLimit: \"l\",\nZadMemoryRequest: \"r\",\nClockConverter: \"\",\nDataAccess: \"\",\n"
       "CustomDeployKeySecret: \"\",\n}"},
      {"nested records unqualified", nested.String(),
       "&TamrikSpec{Version:,DeployKey:,DisableAutoUpdate:false,UseEtcdOperator:false,ClusterName:,CloudAddr:,"
       "DevCloudNamespace:,ZadMemoryLimit:,Pod_Policy:&PodPolicyReq{Labels:map[string]string{},"
       "Annotations:map[string]string{},Resources:nil,NodeSelector:map[string]string{},},"
       "Patches:map[string]string{B: 2,k: v,},ClockConverter:,DataAccess:,"
       "DataCollectorParams:&DataCollectorParams{DatastreamBufferSize:0,DatastreamBufferSpikeSize:0,"
       "CustomZADFlags:map[string]string{},},LeadershipElectionParams:&LeadershipElectionParams{ElectionPeriodMs:0,},"
       "CustomDeployKeySecret:,ZadMemoryRequest:,}"},
      {"nested records, source-like", nested.SourceString(),
       "&tamrikconfigpb.TamrikSpec{Version: \"\",\nDeployKey: \"\",\nDisableAutoUpdate: false,\n"
       "UseEtcdOperator: false,\nClusterName: \"\",\nCloudAddr: \"\",\nDevCloudNamespace: \"\",\n"
       "ZadMemoryLimit: \"\",\nZadMemoryRequest: \"\",\nPod_Policy: &tamrikconfigpb.PodPolicyReq{},\n"
       "Patches: map[string]string{\"B\": \"2\",\"k\": \"v\",},\nClockConverter: \"\",\nDataAccess: \"\",\n"
       "DataCollectorParams: &tamrikconfigpb.DataCollectorParams{DatastreamBufferSize: 0x0,\n"
       "DatastreamBufferSpikeSize: 0x0,\n},\n"
       "LeadershipElectionParams: &tamrikconfigpb.LeadershipElectionParams{ElectionPeriodMs: 0,\n},\n"
       "CustomDeployKeySecret: \"\",\n}"},
      {"labels sorted", labels.String(),
       "&PodPolicyReq{Labels:map[string]string{a: 1,b: 2,},Annotations:map[string]string{},Resources:nil,"
       "NodeSelector:map[string]string{},}"},
      {"empty pod policy, source-like", PodPolicyReq().SourceString(), "&tamrikconfigpb.PodPolicyReq{}"},
      {"full pod policy, source-like", full.SourceString(),
       "&tamrikconfigpb.PodPolicyReq{Labels: map[string]string{\"a\": \"1\",},\nAnnotations: map[string]string{},\n"
       "Resources: &tamrikconfigpb.ResourceReqs{Limits: &tamrikconfigpb.ResourceList{},\n},\n"
       "NodeSelector: map[string]string{\"n\": \"x\",},\n}"},
      {"full pod policy", full.String(),
       "&PodPolicyReq{Labels:map[string]string{a: 1,},Annotations:map[string]string{},"
       "Resources:&ResourceReqs{Limits:&ResourceList{ResourceList:map[string]*ResourceQuantity{},},Requests:nil,},"
       "NodeSelector:map[string]string{n: x,},}"},
      {"resource list", cpu.String(),
       "&ResourceList{ResourceList:map[string]*ResourceQuantity{cpu: &ResourceQuantity{Value:500m,},},}"},
      {"resource list with a null value", mixed.String(),
       "&ResourceList{ResourceList:map[string]*ResourceQuantity{cpu: nil,mem: &ResourceQuantity{Value:1,},},}"},
      {"resource list, source-like", mixed.SourceString(),
       "&tamrikconfigpb.ResourceList{ResourceList: map[string]*ResourceQuantity{\"cpu\": nil,"
       "\"mem\": &tamrikconfigpb.ResourceQuantity{Value: \"1\",\n},},\n}"},
      {"empty quantity, source-like", ResourceQuantity().SourceString(), "&tamrikconfigpb.ResourceQuantity{Value: \"\",\n}"},
      {"empty resource reqs", ResourceReqs().String(), "&ResourceReqs{Limits:nil,Requests:nil,}"},
      {"buffer size 1024", dcp.String(),
       "&DataCollectorParams{DatastreamBufferSize:1024,DatastreamBufferSpikeSize:0,CustomZADFlags:map[string]string{},}"},
      {"buffer size 1024, source-like", dcp.SourceString(),
       "&tamrikconfigpb.DataCollectorParams{DatastreamBufferSize: 0x400,\nDatastreamBufferSpikeSize: 0x0,\n}"},
      {"flags", dcp_flags.String(),
       "&DataCollectorParams{DatastreamBufferSize:0,DatastreamBufferSpikeSize:4294967295,"
       "CustomZADFlags:map[string]string{a: ,z: 1,},}"},
      {"flags, source-like", dcp_flags.SourceString(),
       "&tamrikconfigpb.DataCollectorParams{DatastreamBufferSize: 0x0,\nDatastreamBufferSpikeSize: 0xffffffff,\n"
       "CustomZADFlags: map[string]string{\"a\": \"\",\"z\": \"1\",},\n}"},
      {"negative period", lep.String(), "&LeadershipElectionParams{ElectionPeriodMs:-5,}"},
      {"negative period, source-like", lep.SourceString(), "&tamrikconfigpb.LeadershipElectionParams{ElectionPeriodMs: -5,\n}"},
      {"null spec", String(static_cast<const TamrikSpec*>(nullptr)), "nil"},
      {"null spec, source-like", SourceString(static_cast<const TamrikSpec*>(nullptr)), "nil"},
      {"null quantity", String(static_cast<const ResourceQuantity*>(nullptr)), "nil"},
      {"null list, source-like", SourceString(static_cast<const ResourceList*>(nullptr)), "nil"},
      {"null parameters", String(static_cast<const LeadershipElectionParams*>(nullptr)), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// ---- accessors ------------------------------------------------------------------------------------

TEST(TamrikConfigAccessors, GettersOnNullAndReset) {
  // Every getter on a null record returns the field's zero value; map getters return an empty
  // optional rather than an empty map.
  const TamrikSpec* s = nullptr;
  EXPECT_EQ(GetVersion(s), "");
  EXPECT_EQ(GetDeployKey(s), "");
  EXPECT_FALSE(GetDisableAutoUpdate(s));
  EXPECT_FALSE(GetUseEtcdOperator(s));
  EXPECT_EQ(GetClusterName(s), "");
  EXPECT_EQ(GetCloudAddr(s), "");
  EXPECT_EQ(GetDevCloudNamespace(s), "");
  EXPECT_EQ(GetZadMemoryLimit(s), "");
  EXPECT_EQ(GetZadMemoryRequest(s), "");
  EXPECT_EQ(GetPod_Policy(s), nullptr);
  EXPECT_FALSE(GetPatches(s).has_value());
  EXPECT_EQ(GetClockConverter(s), "");
  EXPECT_EQ(GetDataAccess(s), "");
  EXPECT_EQ(GetDataCollectorParams(s), nullptr);
  EXPECT_EQ(GetLeadershipElectionParams(s), nullptr);
  EXPECT_EQ(GetCustomDeployKeySecret(s), "");
  EXPECT_FALSE(GetLabels(static_cast<const PodPolicyReq*>(nullptr)).has_value());
  EXPECT_FALSE(GetAnnotations(static_cast<const PodPolicyReq*>(nullptr)).has_value());
  EXPECT_EQ(GetResources(static_cast<const PodPolicyReq*>(nullptr)), nullptr);
  EXPECT_FALSE(GetNodeSelector(static_cast<const PodPolicyReq*>(nullptr)).has_value());
  EXPECT_EQ(GetLimits(static_cast<const ResourceReqs*>(nullptr)), nullptr);
  EXPECT_EQ(GetRequests(static_cast<const ResourceReqs*>(nullptr)), nullptr);
  EXPECT_FALSE(GetResourceList(static_cast<const ResourceList*>(nullptr)).has_value());
  EXPECT_EQ(GetValue(static_cast<const ResourceQuantity*>(nullptr)), "");
  EXPECT_EQ(GetDatastreamBufferSize(static_cast<const DataCollectorParams*>(nullptr)), 0u);
  EXPECT_EQ(GetDatastreamBufferSpikeSize(static_cast<const DataCollectorParams*>(nullptr)), 0u);
  EXPECT_FALSE(GetCustomZADFlags(static_cast<const DataCollectorParams*>(nullptr)).has_value());
  EXPECT_EQ(GetElectionPeriodMs(static_cast<const LeadershipElectionParams*>(nullptr)), 0);

  TamrikSpec full;
  // Sets Version, DisableAutoUpdate, an empty Pod_Policy, an empty DataCollectorParams and
  // ZadMemoryRequest "g"; 52 00 is an empty entry, which makes Patches a map holding the empty
  // key.
  ASSERT_EQ(full.Unmarshal(Bytes("0a 01 61 18 01 4a 00 52 00 72 00 8a 01 01 67")), nullptr);
  EXPECT_EQ(GetZadMemoryRequest(&full), "g");
  EXPECT_TRUE(GetPatches(&full).has_value());
  // Reset returns every field to its default, with pointers and maps null rather than empty, so
  // the source-like text matches a fresh record's.
  full.Reset();
  EXPECT_EQ(Encode(full), "");
  EXPECT_FALSE(full.Patches.has_value());
  EXPECT_EQ(full.Pod_Policy, nullptr);
  EXPECT_EQ(full.SourceString(), TamrikSpec().SourceString());
}

// ---- registration and the descriptor --------------------------------------------------------------

std::vector<std::string> Names(const std::vector<std::string>& all, const std::string& prefix) {
  // Keeps the names that start with prefix, in the order they have in all.
  std::vector<std::string> out;
  for (const auto& n : all)
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

TEST(TamrikConfigRegistration, TypesMapsAndFile) {
  std::vector<std::string> messages, maps;
  for (const auto* t : ovrt::AllMessageTypes()) messages.push_back(t->name);
  for (const auto* t : ovrt::AllMapTypes()) maps.push_back(t->name);
  // Message types appear in the order the package declares them.
  EXPECT_EQ(Names(messages, "ov.tamrikconfigpb."),
            (std::vector<std::string>{"ov.tamrikconfigpb.TamrikSpec", "ov.tamrikconfigpb.PodPolicyReq",
                                      "ov.tamrikconfigpb.ResourceReqs", "ov.tamrikconfigpb.ResourceList",
                                      "ov.tamrikconfigpb.ResourceQuantity", "ov.tamrikconfigpb.DataCollectorParams",
                                      "ov.tamrikconfigpb.LeadershipElectionParams"}));
  // The map types of one message in ascending order of their entry names.
  EXPECT_EQ(Names(maps, "ov.tamrikconfigpb."),
            (std::vector<std::string>{"ov.tamrikconfigpb.TamrikSpec.PatchesEntry",
                                      "ov.tamrikconfigpb.PodPolicyReq.AnnotationsEntry",
                                      "ov.tamrikconfigpb.PodPolicyReq.LabelsEntry",
                                      "ov.tamrikconfigpb.PodPolicyReq.NodeSelectorEntry",
                                      "ov.tamrikconfigpb.ResourceList.ResourceListEntry",
                                      "ov.tamrikconfigpb.DataCollectorParams.CustomZadFlagsEntry"}));
  // The package declares no enums.
  EXPECT_TRUE(Names(ovrt::AllEnumNames(), "ov.tamrikconfigpb.").empty());

  const ovrt::MapType* ns = ovrt::FindMapType("ov.tamrikconfigpb.PodPolicyReq.NodeSelectorEntry");
  ASSERT_NE(ns, nullptr);
  // Map types record their value kind and, for message values, the C++ type of the value.
  EXPECT_EQ(ns->value_kind, ovrt::MapValueKind::kString);
  const ovrt::MapType* rle = ovrt::FindMapType("ov.tamrikconfigpb.ResourceList.ResourceListEntry");
  ASSERT_NE(rle, nullptr);
  EXPECT_EQ(rle->value_kind, ovrt::MapValueKind::kMessage);
  ASSERT_NE(rle->value_type, nullptr);
  EXPECT_EQ(*rle->value_type, typeid(ResourceQuantity));
  // A map entry is registered only as a map type, not as a message type.
  EXPECT_EQ(ovrt::FindMessageType("ov.tamrikconfigpb.ResourceList.ResourceListEntry"), nullptr);
  const ovrt::MessageType* spec = ovrt::FindMessageType("ov.tamrikconfigpb.TamrikSpec");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(*spec->type, typeid(TamrikSpec));
  // make creates a new record of the registered type.
  EXPECT_EQ(spec->make()->ProtoName(), "ov.tamrikconfigpb.TamrikSpec");
  const auto* file = ovrt::FindFile("src/api/proto/tamrikconfigpb/tamrik_types.proto");
  ASSERT_NE(file, nullptr);
  // Compared by data pointer: the registry holds the package's own buffer, not a copy.
  EXPECT_EQ(file->data(), compressedFileDescriptor.data());

  // The cloud's two messages and their map type.
  EXPECT_NE(ovrt::FindMessageType("ov.cloudapi.ConfigForTamrikRequest"), nullptr);
  EXPECT_NE(ovrt::FindMapType("ov.cloudapi.ConfigForTamrikResponse.NameToYamlContentEntry"), nullptr);
  auto cloud = Names(messages, "ov.cloudapi.");
  auto at = std::find(cloud.begin(), cloud.end(), "ov.cloudapi.UserInfo");
  ASSERT_NE(at, cloud.end());
  // Guards the two dereferences below.
  ASSERT_LT(at + 2, cloud.end());
  EXPECT_EQ(*(at + 1), "ov.cloudapi.ConfigForTamrikRequest");
  EXPECT_EQ(*(at + 2), "ov.cloudapi.ConfigForTamrikResponse");
  // The deployment configuration package registers before the cloud package.
  EXPECT_LT(std::find(messages.begin(), messages.end(), "ov.tamrikconfigpb.LeadershipElectionParams"),
            std::find(messages.begin(), messages.end(), "ov.cloudapi.ConfigForTamrikRequest"));
}

// A second Register call logs each duplicate on stderr and leaves the registry as it was: the same
// entries, the same count and the same file buffer.
TEST(TamrikConfigRegistration, RegisteringAgainKeepsTheFirst) {
  const ovrt::MessageType* before = ovrt::FindMessageType("ov.tamrikconfigpb.TamrikSpec");
  const ovrt::MapType* map_before = ovrt::FindMapType("ov.tamrikconfigpb.TamrikSpec.PatchesEntry");
  size_t count = ovrt::AllMessageTypes().size();
  ::testing::internal::CaptureStderr();
  Register();  // the package has no enums, so nothing stops the program
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("proto: duplicate proto type registered: ov.tamrikconfigpb.TamrikSpec"), std::string::npos) << log;
  EXPECT_EQ(ovrt::FindMessageType("ov.tamrikconfigpb.TamrikSpec"), before);
  EXPECT_EQ(ovrt::FindMapType("ov.tamrikconfigpb.TamrikSpec.PatchesEntry"), map_before);
  EXPECT_EQ(ovrt::AllMessageTypes().size(), count);
  EXPECT_EQ(ovrt::FindFile("src/api/proto/tamrikconfigpb/tamrik_types.proto")->data(), compressedFileDescriptor.data());
}

TEST(TamrikConfigRegistration, DescriptorPathsAndContent) {
  struct Case {
    const char* name;
    ovrt::DescriptorRef ref;
    std::vector<int> path;
  } cases[] = {
      {"TamrikSpec", TamrikSpec::Descriptor(), {0}},
      {"PodPolicyReq", PodPolicyReq::Descriptor(), {1}},
      {"ResourceReqs", ResourceReqs::Descriptor(), {2}},
      {"ResourceList", ResourceList::Descriptor(), {3}},
      {"ResourceQuantity", ResourceQuantity::Descriptor(), {4}},
      {"DataCollectorParams", DataCollectorParams::Descriptor(), {5}},
      {"LeadershipElectionParams", LeadershipElectionParams::Descriptor(), {6}},
  };
  // Each message's path is its index among the file's top-level messages, and its descriptor bytes
  // parse back to a DescriptorProto of the same name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.ref.path, c.path) << c.name;
    EXPECT_EQ(c.ref.file.data(), compressedFileDescriptor.data()) << c.name;
    auto [dp, err] = ovrt::MessageDescriptorProto(c.ref);
    ASSERT_EQ(err, nullptr) << c.name;
    google::protobuf::DescriptorProto d;
    ASSERT_TRUE(d.ParseFromArray(dp.data(), static_cast<int>(dp.size())));
    EXPECT_EQ(d.name(), c.name);
  }
  EXPECT_EQ(cloudpb::ConfigForTamrikRequest::Descriptor().path, std::vector<int>{88});
  EXPECT_EQ(cloudpb::ConfigForTamrikResponse::Descriptor().path, std::vector<int>{89});
  EXPECT_EQ(cloudpb::ConfigForTamrikResponse::Descriptor().file.data(), cloudpb::compressedFileDescriptor.data());
  // A path of two indices selects a nested type: {89, 0} is the first nested type of the response,
  // its map entry.
  auto [entry, eerr] = ovrt::MessageDescriptorProto({cloudpb::compressedFileDescriptor, {89, 0}});
  ASSERT_EQ(eerr, nullptr);
  google::protobuf::DescriptorProto ed;
  ASSERT_TRUE(ed.ParseFromArray(entry.data(), static_cast<int>(entry.size())));
  EXPECT_EQ(ed.name(), "NameToYamlContentEntry");
  EXPECT_TRUE(ed.options().map_entry());

  google::protobuf::FileDescriptorProto fd;
  // ExpectFileDescriptor is given the path and package to check and fills fd for the checks below.
  ASSERT_NO_FATAL_FAILURE(
      ExpectFileDescriptor(compressedFileDescriptor, "src/api/proto/tamrikconfigpb/tamrik_types.proto", "ov.tamrikconfigpb", &fd));
  EXPECT_EQ(fd.dependency_size(), 1);
  EXPECT_EQ(fd.enum_type_size(), 0);
  EXPECT_EQ(fd.service_size(), 0);
  ASSERT_EQ(fd.message_type_size(), 7);

  const auto& spec = fd.message_type(0);
  ASSERT_EQ(spec.field_size(), 16);
  EXPECT_EQ(spec.field(8).name(), "zad_memory_request");  // declared ninth
  EXPECT_EQ(spec.field(8).number(), 17);
  // The field keeps the name Pod_Policy; its JSON name drops the underscore.
  EXPECT_EQ(spec.field(9).name(), "Pod_Policy");
  EXPECT_EQ(spec.field(9).json_name(), "PodPolicy");
  EXPECT_EQ(spec.field(9).type_name(), ".ov.tamrikconfigpb.PodPolicyReq");
  // Field 10, Patches, is a map and so is declared repeated.
  EXPECT_EQ(spec.field(10).label(), google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
  ASSERT_EQ(spec.reserved_range_size(), 1);
  // Reserved ranges are half-open: 11 to 12 reserves field 11 alone, which the decoder skipped
  // above, and DataCollectorParams reserves field 3 the same way.
  EXPECT_EQ(spec.reserved_range(0).start(), 11);
  EXPECT_EQ(spec.reserved_range(0).end(), 12);
  const auto& dcp = fd.message_type(5);
  ASSERT_EQ(dcp.reserved_range_size(), 1);
  EXPECT_EQ(dcp.reserved_range(0).start(), 3);
  EXPECT_EQ(dcp.reserved_range(0).end(), 4);
  ASSERT_EQ(dcp.field_size(), 3);
  // The proto name custom_zad_flags gives the JSON name customZadFlags, while the record_name
  // option sets the record field to CustomZADFlags.
  EXPECT_EQ(dcp.field(2).json_name(), "customZadFlags");
  EXPECT_EQ(dcp.field(2).options().GetExtension(ovgen::record_name), "CustomZADFlags");
  // nodeSelector is already camel case, so its JSON name is the same.
  EXPECT_EQ(fd.message_type(1).field(3).name(), "nodeSelector");
  EXPECT_EQ(fd.message_type(1).field(3).json_name(), "nodeSelector");
  // No other message reserves numbers.
  for (int i : {1, 2, 3, 4, 6}) EXPECT_EQ(fd.message_type(i).reserved_range_size(), 0) << i;

  // The map entries, nested in the order of their fields.
  struct Entry {
    // Nested map entry types are listed in field order, Labels before Annotations, while the
    // registry above lists them by name.
    int msg;
    std::vector<std::string> names;
  } entries[] = {{0, {"PatchesEntry"}},
                 {1, {"LabelsEntry", "AnnotationsEntry", "NodeSelectorEntry"}},
                 {2, {}},
                 {3, {"ResourceListEntry"}},
                 {4, {}},
                 {5, {"CustomZadFlagsEntry"}},
                 {6, {}}};
  for (const auto& e : entries) {
    const auto& m = fd.message_type(e.msg);
    ASSERT_EQ(m.nested_type_size(), static_cast<int>(e.names.size())) << e.msg;
    for (size_t i = 0; i < e.names.size(); i++) {
      const auto& n = m.nested_type(static_cast<int>(i));
      EXPECT_EQ(n.name(), e.names[i]);
      EXPECT_TRUE(n.options().map_entry()) << n.name();
      ASSERT_EQ(n.field_size(), 2);
      EXPECT_EQ(n.field(0).name(), "key");
      EXPECT_EQ(n.field(0).json_name(), "key");
      EXPECT_EQ(n.field(1).name(), "value");
    }
  }
  // The ResourceList entry's value refers to ResourceQuantity by its fully qualified name.
  EXPECT_EQ(fd.message_type(3).nested_type(0).field(1).type_name(), ".ov.tamrikconfigpb.ResourceQuantity");

  // The switches for both text forms, equality, marshaling, unmarshaling, sizing and enum text are
  // set; the others are off.
  const auto& o = fd.options();
  EXPECT_EQ(o.go_package(), "tamrikconfigpb");
  EXPECT_FALSE(o.GetExtension(ovgen::enum_value_prefix_all));
  EXPECT_FALSE(o.GetExtension(ovgen::builtin_text_all));
  EXPECT_TRUE(o.GetExtension(ovgen::source_text_all));
  EXPECT_TRUE(o.GetExtension(ovgen::text_all));
  EXPECT_TRUE(o.GetExtension(ovgen::equal_all));
  EXPECT_TRUE(o.GetExtension(ovgen::marshaler_all));
  EXPECT_TRUE(o.GetExtension(ovgen::unmarshaler_all));
  EXPECT_TRUE(o.GetExtension(ovgen::sizer_all));
  EXPECT_FALSE(o.GetExtension(ovgen::builtin_enum_text_all));
  EXPECT_TRUE(o.GetExtension(ovgen::enum_text_all));
  EXPECT_FALSE(o.GetExtension(ovgen::unrecognized_all));
  EXPECT_FALSE(o.GetExtension(ovgen::size_cache_all));
  EXPECT_FALSE(o.GetExtension(ovgen::unkeyed_all));
  // The false settings are written, not left out.
  EXPECT_TRUE(o.HasExtension(ovgen::enum_value_prefix_all));
  EXPECT_TRUE(o.HasExtension(ovgen::unkeyed_all));
}

TEST(TamrikConfigRegistration, FieldTags) {
  // Looks up a field's tags by record field name and gives null when there is none.
  auto tag = [](std::span<const ovrt::FieldTag> tags, const std::string& field) -> const ovrt::FieldTag* {
    for (const auto& t : tags)
      if (field == t.field) return &t;
    return nullptr;
  };
  auto spec = TamrikSpec::XXX_FieldTags();
  ASSERT_EQ(spec.size(), 16u);
  // Tags follow declaration order, so ZadMemoryRequest is ninth although its number is 17.
  EXPECT_STREQ(spec[8].field, "ZadMemoryRequest");
  // The protobuf tag holds the wire kind (bytes for strings, records and maps, varint for bools
  // and integers), the number, opt or rep, the proto name, a json= part only where the JSON name
  // differs, and proto3.
  EXPECT_STREQ(spec[8].protobuf, "bytes,17,opt,name=zad_memory_request,json=zadMemoryRequest,proto3");
  const auto* pp = tag(spec, "Pod_Policy");
  ASSERT_NE(pp, nullptr);
  EXPECT_STREQ(pp->protobuf, "bytes,9,opt,name=Pod_Policy,json=PodPolicy,proto3");
  // The json tag uses the proto name followed by omitempty.
  EXPECT_STREQ(pp->json, "Pod_Policy,omitempty");
  EXPECT_STREQ(tag(spec, "DisableAutoUpdate")->protobuf, "varint,3,opt,name=disable_auto_update,json=disableAutoUpdate,proto3");
  // Version's JSON name equals its proto name, so the tag has no json= part.
  EXPECT_STREQ(tag(spec, "Version")->protobuf, "bytes,1,opt,name=version,proto3");
  const auto* flags = tag(DataCollectorParams::XXX_FieldTags(), "CustomZADFlags");
  ASSERT_NE(flags, nullptr);
  EXPECT_STREQ(flags->protobuf, "bytes,4,rep,name=custom_zad_flags,json=customZadFlags,proto3");
  EXPECT_STREQ(flags->json, "custom_zad_flags,omitempty");
  // Map fields also carry tags for the entry's key and value fields.
  EXPECT_STREQ(flags->protobuf_key, "bytes,1,opt,name=key,proto3");
  EXPECT_STREQ(flags->protobuf_val, "bytes,2,opt,name=value,proto3");
  EXPECT_STREQ(tag(DataCollectorParams::XXX_FieldTags(), "DatastreamBufferSize")->protobuf,
               "varint,1,opt,name=datastream_buffer_size,json=datastreamBufferSize,proto3");
  EXPECT_STREQ(tag(PodPolicyReq::XXX_FieldTags(), "NodeSelector")->protobuf, "bytes,4,rep,name=nodeSelector,proto3");
  EXPECT_STREQ(tag(ResourceList::XXX_FieldTags(), "ResourceList")->protobuf,
               "bytes,1,rep,name=resource_list,json=resourceList,proto3");
  EXPECT_STREQ(tag(LeadershipElectionParams::XXX_FieldTags(), "ElectionPeriodMs")->protobuf,
               "varint,1,opt,name=election_period_ms,json=electionPeriodMs,proto3");
  auto req = cloudpb::ConfigForTamrikRequest::XXX_FieldTags();
  EXPECT_STREQ(tag(req, "TkSpec")->protobuf, "bytes,2,opt,name=tk_spec,json=tkSpec,proto3");
  auto resp = cloudpb::ConfigForTamrikResponse::XXX_FieldTags();
  EXPECT_STREQ(tag(resp, "NameToYamlContent")->protobuf, "bytes,1,rep,name=nameToYamlContent,proto3");
  EXPECT_STREQ(tag(resp, "SentryDSN")->protobuf, "bytes,2,opt,name=sentry_dsn,json=sentryDsn,proto3");
}

}  // namespace
