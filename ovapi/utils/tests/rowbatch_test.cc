/*
 * Tests the decoding of encrypted row batches and two small helpers. Each decode test builds a
 * payload, encrypts it as a compact JWE to one shared test key, and passes the bytes, with that
 * key's decryption options, to DecodeRowBatch. The key is made on the first call to TheKey and
 * kept for the whole run. The stock-encoder test is built only when OVAPI_HAS_STOCK_PROTO is
 * defined. Errors are matched with ovrt::Is, so each case expects the error of the step that
 * fails, unchanged.
 */
#include "ovapi/utils/rowbatch.h"

#include <gtest/gtest.h>

#include <string>

#include "ovapi/proto/uuidpb/uuid.ov.h"
#include "ovapi/utils/tests/jwe_encryptor.h"
#include "ovapi/utils/uuid.h"
#include "runtime/wire.h"
#ifdef OVAPI_HAS_STOCK_PROTO
#include "src/api/proto/tamrikpb/tamrikapi.pb.h"
#endif

namespace ovapi::utils {
namespace {

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A 2048-bit key made by the test (a fresh RSA-4096 pair costs about a second).
struct Key {
  // The options pair the test key's private JWK with RSA-OAEP-256 key wrapping, A256GCM content
  // encryption and DEF compression, the same algorithms the decode tests encrypt with.
  Key() : key(jwetest::MakeTestKey()) {
    dec = DecryptionOptions::New(key.privateJwk, "RSA-OAEP-256", "A256GCM", "DEF");
  }
  // Key owns key.pkey and frees it here.
  ~Key() { EVP_PKEY_free(key.pkey); }
  jwetest::TestKey key;
  std::shared_ptr<const DecryptionOptions> dec;
};
const Key& TheKey() {
  // Made on the first call and shared by every test, so the key is generated once per run.
  static const Key k;
  return k;
}

std::string Encrypt(const std::string& payload) { return jwetest::Encrypt(TheKey().key.pkey, payload).Compact(); }

#ifdef OVAPI_HAS_STOCK_PROTO
TEST(DecodeRowBatch, DecodesWhatTheStockEncoderWrote) {
  namespace pb = ov::api::tamrikpb;
  pb::RowBatchData in;
  in.set_table_id("table-7");
  in.set_num_rows(3);
  in.set_eos(true);
  auto* times = in.add_cols()->mutable_time64ns_data();
  // Covers a negative value, zero and a large timestamp.
  for (int64_t t : {int64_t{-1}, int64_t{0}, int64_t{1700000000000000000}}) times->add_data(t);
  auto* names = in.add_cols()->mutable_string_data();
  for (const char* s : {"a", "", "pod/x"}) names->add_data(s);
  auto* ids = in.add_cols()->mutable_uint128_data();
  // Row i gets high i and low ~i, so row 2 must decode to High 2 and Low ~2.
  for (uint64_t i = 0; i < 3; ++i) {
    auto* u = ids->add_data();
    u->set_high(i);
    u->set_low(~i);
  }
  auto* floats = in.add_cols()->mutable_float64_data();
  for (double f : {0.5, -0.0, 1e300}) floats->add_data(f);

  auto [batch, err] = DecodeRowBatch(TheKey().dec.get(), AsBytes(Encrypt(in.SerializeAsString())));
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->TableID, "table-7");
  EXPECT_EQ(batch->NumRows, 3);
  EXPECT_TRUE(batch->Eos);
  EXPECT_FALSE(batch->Eow);
  ASSERT_TRUE(batch->Cols.has_value());
  ASSERT_EQ(batch->Cols->size(), 4u);
  auto* t = tamrikpb::GetTime64NsData((*batch->Cols)[0].get()).get();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t->Data, (std::vector<int64_t>{-1, 0, 1700000000000000000}));
  auto* s = tamrikpb::GetStringData((*batch->Cols)[1].get()).get();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->Data, (std::vector<std::string>{"a", "", "pod/x"}));
  auto* u = tamrikpb::GetUint128Data((*batch->Cols)[2].get()).get();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->Data->size(), 3u);
  EXPECT_EQ((*u->Data)[2]->High, 2u);
  EXPECT_EQ((*u->Data)[2]->Low, ~uint64_t{2});
  auto* f = tamrikpb::GetFloat64Data((*batch->Cols)[3].get()).get();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f->Data, (std::vector<double>{0.5, -0.0, 1e300}));
  // The decoded batch reports as its size the byte length of the serialized input message.
  EXPECT_EQ(batch->Size(), static_cast<int64_t>(in.ByteSizeLong()));
}
#endif

TEST(DecodeRowBatch, AnEmptyPayloadIsAnEmptyBatch) {
  auto [batch, err] = DecodeRowBatch(TheKey().dec.get(), AsBytes(Encrypt("")));
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  ASSERT_NE(batch, nullptr);
  // An empty payload still yields a batch, with no columns and every field at its default.
  EXPECT_FALSE(batch->Cols.has_value());
  EXPECT_EQ(batch->NumRows, 0);
  EXPECT_FALSE(batch->Eow);
  EXPECT_FALSE(batch->Eos);
  EXPECT_EQ(batch->TableID, "");
}

TEST(DecodeRowBatch, GivesTheFailingStepsErrorUnchanged) {
  struct Case {
    const char* name;
    std::string data;
    ovrt::Error want;
  };
  // The cases cover a string that is not a JWE, a JWE whose key is not TheKey's, a payload whose
  // field 5 claims five bytes but has two, and a varint longer than ten bytes.
  const Case cases[] = {
      {"not a JWE", "a.b.c", ErrMalformedJWE()},
      {"encrypted to another key", [] {
         EVP_PKEY* other = EVP_RSA_gen(2048);
         std::string jwe = jwetest::Encrypt(other, "x").Compact();
         EVP_PKEY_free(other);
         return jwe;
       }(), ErrDecryptionFailed()},
      // Field 5 (table_id) with a length running past the end.
      {"payload ends inside a field", Encrypt("\x2a\x05" "ab"), ovrt::ErrUnexpectedEnd},
      {"payload with an 11-byte varint", Encrypt(std::string(11, '\xff')), tamrikpb::ErrIntegerOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [batch, err] = DecodeRowBatch(TheKey().dec.get(), AsBytes(c.data));
    EXPECT_EQ(batch, nullptr);
    EXPECT_TRUE(ovrt::Is(err, c.want)) << ovrt::Text(err);
  }
  // "{}" holds no key members, so decryption fails when the JWK is read.
  auto noKey = DecryptionOptions::New("{}", "RSA-OAEP-256", "A256GCM", "DEF");
  auto [batch, err] = DecodeRowBatch(noKey.get(), AsBytes(Encrypt("")));
  EXPECT_TRUE(ovrt::Is(err, ErrInvalidJWK())) << ovrt::Text(err);
}

TEST(ToProto, CarriesThePublicOptions) {
  auto p = ToProto(EncryptionOptions{"{\"e\":\"AQAB\"}", "RSA-OAEP-256", "A256GCM", "DEF"});
  EXPECT_EQ(p->JwkKey, "{\"e\":\"AQAB\"}");
  EXPECT_EQ(p->KeyAlg, "RSA-OAEP-256");
  EXPECT_EQ(p->ContentAlg, "A256GCM");
  EXPECT_EQ(p->CompressionAlg, "DEF");
}

TEST(ProtoToUUIDStr, HighHalfThenLowHalfMostSignificantByteFirst) {
  uuidpb::UUID u;
  u.HighBits = 1;
  u.LowBits = 2;
  // HighBits 1 fills the first sixteen hex digits as 00000000-0000-0001 and LowBits 2 the last
  // sixteen as 0000-000000000002.
  EXPECT_EQ(ProtoToUUIDStr(&u), "00000000-0000-0001-0000-000000000002");
  u.HighBits = 0x123e4567e89b12d3ULL;
  u.LowBits = 0xa456426614174000ULL;
  EXPECT_EQ(ProtoToUUIDStr(&u), "123e4567-e89b-12d3-a456-426614174000");
  u.HighBits = ~uint64_t{0};
  u.LowBits = ~uint64_t{0};
  EXPECT_EQ(ProtoToUUIDStr(&u), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  // A null UUID prints as all zeros.
  EXPECT_EQ(ProtoToUUIDStr(nullptr), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace ovapi::utils
