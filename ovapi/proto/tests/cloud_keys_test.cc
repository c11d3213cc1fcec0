// Cloud key messages: deployment keys and API keys, with their creation times.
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

// Registers the shared environment with gtest before any test runs; [[maybe_unused]] only silences
// the warning for a pointer that is never read.
[[maybe_unused]] ::testing::Environment* const kKeysEnv =
    ::testing::AddGlobalTestEnvironment(new RegisterAllEnv);

// Registration of a cloud API message: its descriptor index and its full name.
template <class T>
Row Registered(int index, std::string name) {
  // Passes the cloud API descriptor and the package prefix "ov.cloudapi." to RegisteredIn, so rows
  // give only the short message name, such as index 36 with "DeploymentKeyMetadata".
  return RegisteredIn<T>(compressedFileDescriptor, "ov.cloudapi.", index, std::move(name));
}

// The default "-" means no kept bytes; any other text, even an empty one, is parsed by Hex into
// XXX_unrecognized. Absent and empty kept bytes compare equal, but they differ in the source-like
// text, which prints XXX_unrecognized:[]byte{} for the empty case.
std::shared_ptr<types::Timestamp> TS(int64_t seconds, int32_t nanos, std::string_view kept = "-") {
  auto t = std::make_shared<types::Timestamp>();
  t->Seconds = seconds;
  t->Nanos = nanos;
  if (kept != "-") t->XXX_unrecognized = Hex(kept);
  return t;
}

// ==== the two key families: deployment keys and API keys share one shape =========================

// One family's nine record types and its name prefix: "DeploymentKey" or "APIKey".
struct DeploymentKeys {
  using Key = DeploymentKey;
  using Meta = DeploymentKeyMetadata;
  using CreateReq = CreateDeploymentKeyRequest;
  using ListReq = ListDeploymentKeyRequest;
  using ListResp = ListDeploymentKeyResponse;
  using GetReq = GetDeploymentKeyRequest;
  using GetResp = GetDeploymentKeyResponse;
  using LookupReq = LookupDeploymentKeyRequest;
  using LookupResp = LookupDeploymentKeyResponse;
  // Name prefix from which every expected message name and error text is built, e.g. "List" + P +
  // "Request" or "proto: " + P + "Metadata: ...".
  static constexpr const char* P = "DeploymentKey";
};
// Mirrors DeploymentKeys member by member, so a typed test can name a role such as Meta or
// LookupResp without knowing which family it runs for.
struct APIKeys {
  using Key = APIKey;
  using Meta = APIKeyMetadata;
  using CreateReq = CreateAPIKeyRequest;
  using ListReq = ListAPIKeyRequest;
  using ListResp = ListAPIKeyResponse;
  using GetReq = GetAPIKeyRequest;
  using GetResp = GetAPIKeyResponse;
  using LookupReq = LookupAPIKeyRequest;
  using LookupResp = LookupAPIKeyResponse;
  static constexpr const char* P = "APIKey";
};

// Typed fixture: every TYPED_TEST below runs once for DeploymentKeys and once for APIKeys. The
// helpers build the same records for either family because both families' types have the same
// field names.
template <class F>
class CloudKeyMessages : public ::testing::Test {
 protected:
  using Key = typename F::Key;
  using Meta = typename F::Meta;
  using ListResp = typename F::ListResp;

  // Wraps P in a prefix and a suffix; for example, Name("", "Metadata") gives "APIKeyMetadata" for
  // the APIKeys family.
  static std::string Name(const char* pre, const char* post) { return std::string(pre) + F::P + post; }
  static std::string KeyName() { return F::P; }
  static std::string MetaName() { return Name("", "Metadata"); }

  // ID 1/2, Key k, CreatedAt 1 s, Desc d, OrgID 0/3, UserID 0/4.
  static std::shared_ptr<Key> FullKey() {
    return Make<Key>([](auto& m) {
      m.ID = U(1, 2);
      m.Key = "k"s;
      m.CreatedAt = TS(1, 0);
      m.Desc = "d"s;
      m.OrgID = U(0, 3);
      m.UserID = U(0, 4);
    });
  }
  // Wire form of FullKey(). 0a 04 is ID with an inner 10 01 18 02 (the ID's fields 2 and 3 set to
  // 1 and 2), and 12 01 6b is Key "k". Next, 1a 02 08 01 is CreatedAt with Seconds 1, and 22 01 64
  // is Desc "d". Finally, 2a 02 18 03 and 32 02 18 04 are OrgID and UserID. The 24 bytes (0x18)
  // give the "0a 18" prefix of the full GetResponse row.
  static constexpr const char* kFullKeyHex = "0a 04 10 01 18 02 12 01 6b 1a 02 08 01 22 01 64 2a 02 18 03 32 02 18 04";
  // The same bytes without 12 01 6b. Metadata declares no field 2, which is why key bytes decoded
  // as metadata re-encode to exactly this string.
  static constexpr const char* kFullMetaHex = "0a 04 10 01 18 02 1a 02 08 01 22 01 64 2a 02 18 03 32 02 18 04";
  static std::shared_ptr<Meta> FullMeta() {
    return Make<Meta>([](auto& m) {
      m.ID = U(1, 2);
      m.CreatedAt = TS(1, 0);
      m.Desc = "d"s;
      m.OrgID = U(0, 3);
      m.UserID = U(0, 4);
    });
  }
  static std::shared_ptr<Meta> MetaAt(std::shared_ptr<types::Timestamp> t) {
    return Make<Meta>([t](auto& m) { m.CreatedAt = t; });
  }
  static std::shared_ptr<Key> KeyWith(std::function<void(Key&)> f) { return Make<Key>(f); }
  static std::shared_ptr<ListResp> List(std::vector<std::shared_ptr<Meta>> v) {
    // Copies the shared pointers into Keys, so even List({}) makes Keys present but empty. The
    // source-like text prints that as an empty literal, while a default ListResp omits the field.
    return Make<ListResp>([&](auto& m) { m.Keys = v; });
  }
  static std::shared_ptr<Meta> Described(std::string d) {
    return Make<Meta>([d](auto& m) { m.Desc = d; });
  }
};
using KeyFamilies = ::testing::Types<DeploymentKeys, APIKeys>;
// Name generator for the typed suite: gtest calls GetName<F>(index) and gets F::P instead of the
// numeric index, so each instantiation is named after its family.
class FamilyNames {
 public:
  template <class F>
  static std::string GetName(int) {
    return F::P;
  }
};
TYPED_TEST_SUITE(CloudKeyMessages, KeyFamilies, FamilyNames);

TYPED_TEST(CloudKeyMessages, Encodings) {
  using F = TypeParam;
  using Key = typename F::Key;
  using Meta = typename F::Meta;
  // Each Wire row pairs a record with its expected encoding. "1a 0c 08 80 a0 f8 fa 05 10 80 ca b5
  // ee 01" is a 12-byte CreatedAt: Seconds 1600000000 as a five-byte varint and Nanos 500000000 as
  // another five. Negative Nanos or Seconds are sign-extended to 64 bits, so -1 needs a ten-byte
  // varint and the field takes 11 bytes (0x0b). Kept bytes follow the declared fields. Records
  // with nothing set encode to no bytes, but a present empty nested record still costs its key and
  // a zero length.
  RunRows({
      Wire("key with every field", this->FullKey(), this->kFullKeyHex),
      Wire("metadata with every field", this->FullMeta(), this->kFullMetaHex),
      Wire("present zero CreatedAt", this->MetaAt(TS(0, 0)), "1a 00"),
      Wire("CreatedAt with seconds and nanos", this->MetaAt(TS(1600000000, 500000000)),
           "1a 0c 08 80 a0 f8 fa 05 10 80 ca b5 ee 01"),
      Wire("CreatedAt nanos -1 takes eleven bytes", this->MetaAt(TS(0, -1)), "1a 0b 10 ff ff ff ff ff ff ff ff ff 01"),
      Wire("CreatedAt before the epoch", this->MetaAt(TS(-1, 0)), "1a 0b 08 ff ff ff ff ff ff ff ff ff 01"),
      Wire("CreatedAt kept bytes follow the declared fields", this->MetaAt(TS(1, 0, "18 05")), "1a 04 08 01 18 05"),
      Wire("CreatedAt with only kept bytes", this->MetaAt(TS(0, 0, "18 05")), "1a 02 18 05"),
      Wire("present zero ID", Make<Meta>([](auto& m) { m.ID = U(0, 0); }), "0a 00"),
      Wire("key text alone", this->KeyWith([](Key& m) { m.Key = "s3"; }), "12 02 73 33"),
      Wire("CreateRequest", Make<typename F::CreateReq>([](auto& m) { m.Desc = "ci"; }), "0a 02 63 69"),
      Wire("GetRequest", Make<typename F::GetReq>([](auto& m) { m.ID = U(0, 7); }), "0a 02 18 07"),
      Wire("GetRequest zero ID", Make<typename F::GetReq>([](auto& m) { m.ID = U(0, 0); }), "0a 00"),
      Wire("GetResponse present empty key", Make<typename F::GetResp>([](auto& m) { m.Key = std::make_shared<Key>(); }),
           "0a 00"),
      Wire("GetResponse full key", Make<typename F::GetResp>([this](auto& m) { m.Key = this->FullKey(); }),
           std::string("0a 18 ") + this->kFullKeyHex),
      Wire("LookupRequest key text", Make<typename F::LookupReq>([](auto& m) { m.Key = "s3cr3t"; }),
           "0a 06 73 33 63 72 33 74"),
      Wire("LookupResponse", Make<typename F::LookupResp>([](auto& m) {
             m.Key = Make<Key>([](auto& k) { k.Desc = "ci"; });
           }),
           "0a 04 22 02 63 69"),
      Wire("list with an empty element", this->List({std::make_shared<Meta>()}), "0a 00"),
      Wire("list keeps order", this->List({this->Described("a"), std::make_shared<Meta>(), this->Described("b")}),
           "0a 03 22 01 61 0a 00 0a 03 22 01 62"),
      Wire("empty key", std::make_shared<Key>(), ""),
      Wire("empty metadata", std::make_shared<Meta>(), ""),
      Wire("empty CreateRequest", std::make_shared<typename F::CreateReq>(), ""),
      Wire("ListRequest", std::make_shared<typename F::ListReq>(), ""),
      Wire("null list", std::make_shared<typename F::ListResp>(), ""),
      Wire("empty list", this->List({}), ""),
      Wire("empty GetRequest", std::make_shared<typename F::GetReq>(), ""),
      Wire("empty GetResponse", std::make_shared<typename F::GetResp>(), ""),
      Wire("empty LookupRequest", std::make_shared<typename F::LookupReq>(), ""),
      Wire("empty LookupResponse", std::make_shared<typename F::LookupResp>(), ""),
  });
  // 13 = the key 1a, the length byte 0b and the eleven bytes of the nanos field.
  EXPECT_EQ(this->MetaAt(TS(0, -1))->Size(), 13);
  // The free Size function accepts a null record and reports 0.
  EXPECT_EQ(Size(static_cast<const Key*>(nullptr)), 0);
  EXPECT_EQ(Size(static_cast<const typename F::ListReq*>(nullptr)), 0);
}

// Decoding checks both successful reads and failures for each family. In "nanos keep the low 32
// bits", 80 80 80 80 10 is the varint 2^32, and Nanos keeps only its low 32 bits, 0. The record
// therefore re-encodes as a present empty CreatedAt, "1a 00".
TYPED_TEST(CloudKeyMessages, Decoding) {
  using F = TypeParam;
  using Key = typename F::Key;
  using Meta = typename F::Meta;
  // Each Decodes row gives input bytes, the expected record and the bytes that record encodes to.
  // Unknown top-level fields are skipped and not written back: "11" is field 2 as fixed64, skipped
  // with its eight bytes. The ListRequest input also includes a group, with 1b opening field 3 and
  // 1c closing it. Repeated occurrences of a nested record merge into one, and the last occurrence
  // of a string wins.
  RunRows({
      Decodes("key bytes read as metadata lose the key text", this->kFullKeyHex, this->FullMeta(), this->kFullMetaHex),
      Decodes("metadata bytes read as a key have an empty key text", this->kFullMetaHex,
              this->KeyWith([](Key& m) {
                m.ID = U(1, 2);
                m.CreatedAt = TS(1, 0);
                m.Desc = "d"s;
                m.OrgID = U(0, 3);
                m.UserID = U(0, 4);
              }),
              this->kFullMetaHex),
      Decodes("metadata skips number 2 of wire kind 0", "10 01 22 01 64", this->Described("d"), "22 01 64"),
      Decodes("metadata skips number 2 of wire kind 1", "11 01 02 03 04 05 06 07 08", std::make_shared<Meta>(), ""),
      Decodes("0a 00 gives a present zero ID", "0a 00", Make<typename F::GetReq>([](auto& m) { m.ID = U(0, 0); }),
              "0a 00"),
      Decodes("0a 00 gives one empty list element", "0a 00", this->List({std::make_shared<Meta>()}), "0a 00"),
      Decodes("0a 00 gives a present empty key", "0a 00",
              Make<typename F::GetResp>([](auto& m) { m.Key = std::make_shared<Key>(); }), "0a 00"),
      Decodes("ListRequest skips every well-formed field",
              "08 01 12 01 61 1d 00 00 00 00 19 00 00 00 00 00 00 00 00 1b 08 01 1c", std::make_shared<typename F::ListReq>(),
              ""),
      Decodes("CreatedAt occurrences merge", "1a 02 08 05 1a 02 10 07", this->MetaAt(TS(5, 7)), "1a 04 08 05 10 07"),
      Decodes("CreatedAt keeps an undeclared field", "1a 04 18 05 08 01", this->MetaAt(TS(1, 0, "18 05")),
              "1a 04 08 01 18 05"),
      Decodes("nanos keep the low 32 bits", "1a 06 10 80 80 80 80 10", this->MetaAt(TS(0, 0)), "1a 00"),
      Decodes("nanos from a ten-byte varint", "1a 0b 10 ff ff ff ff ff ff ff ff ff 01", this->MetaAt(TS(0, -1)),
              "1a 0b 10 ff ff ff ff ff ff ff ff ff 01"),
      Decodes("a key record merges across occurrences", "0a 04 22 02 63 69 0a 06 0a 04 10 01 18 02",
              Make<typename F::LookupResp>([](auto& m) {
                m.Key = Make<Key>([](auto& k) {
                  k.ID = U(1, 2);
                  k.Desc = "ci";
                });
              }),
              "0a 0a 0a 04 10 01 18 02 22 02 63 69"),
      Decodes("later Desc wins", "22 01 61 22 01 62", this->Described("b"), "22 01 62"),
      Decodes("Desc that is not UTF-8", "22 02 ff c0", this->Described("\xff\xc0"), "22 02 ff c0"),
      Decodes("key text that is not UTF-8", "0a 01 80", Make<typename F::LookupReq>([](auto& m) { m.Key = "\x80"; }),
              "0a 01 80"),
  });
  // Failure texts use the family prefix, e.g. "proto: APIKeyMetadata: illegal tag 0 (wire type
  // 0)". Key 04 is field 0 with wire type 4, and the end-group text is reported rather than the
  // illegal-tag one. Key 0e carries wire type 6, and its text names no message.
  const std::string P = F::P;
  // Fails rows expect a library error value instead of a text. "0a 05" declares five bytes with
  // none left, and "22 80 80 80 80 08" is a length of 2^31, reported as negative. An eleven-byte
  // length varint overflows, and "1a 03 08 01" declares three bytes with only two left. Faults
  // inside CreatedAt, an ID, a list element or a nested key report the inner type's names; for
  // example, "32 02 1a 00" sends bytes to the ID's field 3, LowBits.
  RunRows({
      FailsWith<Key>("number 2 of wire kind 0 in the key", "10 01", "proto: wrong wireType = 0 for field Key"),
      FailsWith<Meta>("key 0x04 is an end group before an illegal tag", "04",
                      "proto: " + P + "Metadata: wiretype end group for non-group"),
      FailsWith<Key>("end group", "1c", "proto: " + P + ": wiretype end group for non-group"),
      FailsWith<Meta>("illegal tag", "00", "proto: " + P + "Metadata: illegal tag 0 (wire type 0)"),
      FailsWith<typename F::ListReq>("ListRequest end group", "04", "proto: List" + P + "Request: wiretype end group for non-group"),
      FailsWith<typename F::ListReq>("ListRequest illegal tag", "02 00", "proto: List" + P + "Request: illegal tag 0 (wire type 2)"),
      FailsWith<typename F::ListReq>("ListRequest wire kind 6", "0e", "proto: illegal wireType 6"),
      FailsWith<typename F::ListReq>("ListRequest end group after a closed group", "0b 14 0c",
                                     "proto: List" + P + "Request: wiretype end group for non-group"),
      Fails<typename F::ListReq>("ListRequest field past the end", "0a 05", ovrt::ErrUnexpectedEnd),
      FailsWith<Meta>("ID", "08 00", "proto: wrong wireType = 0 for field ID"),
      FailsWith<Meta>("CreatedAt", "18 00", "proto: wrong wireType = 0 for field CreatedAt"),
      FailsWith<Meta>("Desc", "20 00", "proto: wrong wireType = 0 for field Desc"),
      FailsWith<Meta>("OrgID", "28 00", "proto: wrong wireType = 0 for field OrgID"),
      FailsWith<Key>("UserID", "35 00 00 00 00", "proto: wrong wireType = 5 for field UserID"),
      FailsWith<typename F::CreateReq>("CreateRequest Desc", "08 00", "proto: wrong wireType = 0 for field Desc"),
      FailsWith<typename F::ListResp>("Keys", "08 00", "proto: wrong wireType = 0 for field Keys"),
      FailsWith<typename F::GetReq>("GetRequest ID", "08 00", "proto: wrong wireType = 0 for field ID"),
      FailsWith<typename F::GetResp>("GetResponse Key", "08 00", "proto: wrong wireType = 0 for field Key"),
      FailsWith<typename F::LookupReq>("LookupRequest Key", "08 00", "proto: wrong wireType = 0 for field Key"),
      FailsWith<typename F::LookupResp>("LookupResponse Key", "09 00 00 00 00 00 00 00 00",
                                        "proto: wrong wireType = 1 for field Key"),
      // faults inside nested records report the nested type's own names
      FailsWith<Meta>("Seconds of wire kind 2", "1a 02 0a 00", "proto: wrong wireType = 2 for field Seconds"),
      FailsWith<Meta>("Nanos of wire kind 2", "1a 02 12 00", "proto: wrong wireType = 2 for field Nanos"),
      FailsWith<Meta>("end group inside CreatedAt", "1a 01 0c", "proto: Timestamp: wiretype end group for non-group"),
      FailsWith<Meta>("illegal tag inside CreatedAt", "1a 01 00", "proto: Timestamp: illegal tag 0 (wire type 0)"),
      Fails<Meta>("seconds cut short", "1a 02 08 80", ovrt::ErrUnexpectedEnd),
      FailsWith<typename F::GetReq>("inside the UUID", "0a 01 0c", "proto: UUID: wiretype end group for non-group"),
      FailsWith<Meta>("LowBits of wire kind 2", "32 02 1a 00", "proto: wrong wireType = 2 for field LowBits"),
      FailsWith<typename F::ListResp>("inside an element", "0a 02 18 00", "proto: wrong wireType = 0 for field CreatedAt"),
      FailsWith<typename F::GetResp>("inside the key record", "0a 02 10 00", "proto: wrong wireType = 0 for field Key"),
      Fails<Meta>("length 2^31", "22 80 80 80 80 08", ErrNegativeLength),
      Fails<Meta>("string past the end", "22 02 63", ovrt::ErrUnexpectedEnd),
      Fails<typename F::ListResp>("length varint of eleven bytes", "0a ff ff ff ff ff ff ff ff ff ff 01", ErrIntegerOverflow),
      Fails<Meta>("CreatedAt past the end", "1a 03 08 01", ovrt::ErrUnexpectedEnd),
  });

  {  // the nested records made for a failing field stay attached, partly filled
    Meta m;
    // Desc becomes "a", then CreatedAt's 08 05 sets Seconds to 5 before 12 00 gives Nanos bytes.
    // The call fails yet leaves CreatedAt attached with Seconds 5.
    EXPECT_NE(m.Unmarshal(Hex("22 01 61 1a 04 08 05 12 00")), nullptr);
    EXPECT_EQ(m.Desc, "a");
    ASSERT_NE(m.CreatedAt, nullptr);
    EXPECT_EQ(m.CreatedAt->Seconds, 5);
    typename F::ListResp l;
    // The second element declares three bytes but holds a Desc of length 5 with only one byte.
    // Decoding fails after that element was appended, and the element stays equal to an empty
    // Meta.
    EXPECT_NE(l.Unmarshal(Hex("0a 00 0a 03 22 05 61")), nullptr);
    ASSERT_TRUE(l.Keys.has_value());
    ASSERT_EQ(l.Keys->size(), 2u);
    EXPECT_TRUE(l.Keys->back()->Equal(Meta{}));
  }
  {  // two inputs in turn merge into the held key record; list elements accumulate
    typename F::LookupResp r;
    // Unmarshal does not clear the record first: the second call merges ID into the key already
    // holding Desc "ci". In the same way, the list's second call appends "b" after "a".
    ASSERT_EQ(r.Unmarshal(Hex("0a 04 22 02 63 69")), nullptr);
    ASSERT_EQ(r.Unmarshal(Hex("0a 06 0a 04 10 01 18 02")), nullptr);
    ASSERT_NE(r.Key, nullptr);
    EXPECT_TRUE(r.Key->Equal(Make<Key>([](auto& k) {
      k.ID = U(1, 2);
      k.Desc = "ci";
    })));
    typename F::GetResp g;
    ASSERT_EQ(g.Unmarshal(Hex("0a 04 22 02 63 69")), nullptr);
    ASSERT_EQ(g.Unmarshal(Hex("0a 06 0a 04 10 01 18 02")), nullptr);
    EXPECT_EQ(g.Key->Desc, "ci");
    ASSERT_NE(g.Key->ID, nullptr);
    typename F::ListResp l;
    ASSERT_EQ(l.Unmarshal(Hex("0a 03 22 01 61")), nullptr);
    ASSERT_EQ(l.Unmarshal(Hex("0a 03 22 01 62")), nullptr);
    EXPECT_TRUE(l.Equal(this->List({this->Described("a"), this->Described("b")})));
  }
}

TYPED_TEST(CloudKeyMessages, Equality) {
  using F = TypeParam;
  using Key = typename F::Key;
  using Meta = typename F::Meta;
  // Each Eq row gives two records and whether Equal holds. A null nested record differs from a
  // present empty one, and kept Timestamp bytes count, but absent and empty kept bytes are equal.
  // An absent list equals an empty one, and out-of-range timestamps still compare field by field.
  RunRows({
      Eq("same key", this->FullKey(), this->FullKey(), true),
      Eq("key texts differ", this->KeyWith([](Key& m) { m.Key = "a"s; }), this->KeyWith([](Key& m) { m.Key = "b"s; }), false),
      Eq("null CreatedAt vs present zero", this->MetaAt(nullptr), this->MetaAt(TS(0, 0)), false),
      Eq("nanos differ", this->MetaAt(TS(1, 1)), this->MetaAt(TS(1, 2)), false),
      Eq("seconds differ", this->MetaAt(TS(1, 0)), this->MetaAt(TS(2, 0)), false),
      Eq("CreatedAt kept bytes differ", this->MetaAt(TS(1, 0, "18 05")), this->MetaAt(TS(1, 0)), false),
      Eq("CreatedAt absent vs empty kept bytes", this->MetaAt(TS(1, 0, "")), this->MetaAt(TS(1, 0)), true),
      Eq("invalid timestamps compare by fields", this->MetaAt(TS(0, -1)), this->MetaAt(TS(0, -1)), true),
      Eq("zero ID vs null", Make<typename F::GetReq>([](auto& m) { m.ID = U(0, 0); }),
         std::make_shared<typename F::GetReq>(), false),
      Eq("UserID differs", Make<Meta>([](auto& m) { m.UserID = U(0, 1); }), Make<Meta>([](auto& m) { m.UserID = U(1, 0); }),
         false),
      Eq("OrgID differs", Make<Meta>([](auto& m) { m.OrgID = U(0, 1); }), std::make_shared<Meta>(), false),
      Eq("null list equals empty list", std::make_shared<typename F::ListResp>(), this->List({}), true),
      Eq("list order matters", this->List({this->Described("a"), this->Described("b")}),
         this->List({this->Described("b"), this->Described("a")}), false),
      Eq("list lengths differ", this->List({this->Described("a")}), this->List({}), false),
      Eq("null key record vs empty one", std::make_shared<typename F::GetResp>(),
         Make<typename F::GetResp>([](auto& m) { m.Key = std::make_shared<Key>(); }), false),
      Eq("key records differ", Make<typename F::LookupResp>([this](auto& m) { m.Key = this->FullKey(); }),
         Make<typename F::LookupResp>([](auto& m) { m.Key = std::make_shared<Key>(); }), false),
      Eq("ListRequests", std::make_shared<typename F::ListReq>(), std::make_shared<typename F::ListReq>(), true),
      Eq("LookupRequest texts", Make<typename F::LookupReq>([](auto& m) { m.Key = "x"; }),
         std::make_shared<typename F::LookupReq>(), false),
  });
  // A record of another type is never equal, even with the same fields.
  Key k;
  Meta m;
  // Equal takes a pointer or a value of another message type and returns false, even though the
  // fields present here all match.
  EXPECT_FALSE(k.Equal(&m));
  EXPECT_FALSE(m.Equal(&k));
  EXPECT_FALSE(k.Equal(m));
  typename F::ListReq lr;
  // A default EqualArg and a null pointer of the same type compare unequal, while an empty value
  // of the same type compares equal.
  EXPECT_FALSE(lr.Equal(ovrt::EqualArg{}));
  EXPECT_TRUE(lr.Equal(typename F::ListReq{}));
  EXPECT_FALSE(lr.Equal(static_cast<const typename F::ListReq*>(nullptr)));
}

TYPED_TEST(CloudKeyMessages, TimestampTexts) {
  // Compact timestamp text is a UTC instant with a Z suffix and a fraction trimmed of trailing
  // zeros, valid from year 1 through year 9999. Seconds outside that range, or nanos outside [0,
  // 1e9), print a parenthesised note around the source-like dump. The range check comes first, as
  // "too early wins over bad nanos" shows. Kept bytes appear only in the source-like text and in
  // such notes.
  const std::string meta = this->MetaName();
  // CreatedAt alone in a metadata record: its compact text T and its source-like text S.
  struct Case {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    const char* kept;
    std::string T, S;
  } cases[] = {
      {"worked example", 1600000000, 500000000, "-", "2020-09-13T12:26:40.5Z",
       "&types.Timestamp{Seconds: 1600000000,\nNanos: 500000000,\n}"},
      {"whole second", 1600000000, 0, "-", "2020-09-13T12:26:40Z", "&types.Timestamp{Seconds: 1600000000,\nNanos: 0,\n}"},
      {"the epoch", 0, 0, "-", "1970-01-01T00:00:00Z", "&types.Timestamp{Seconds: 0,\nNanos: 0,\n}"},
      {"1.5 s", 1, 500000000, "-", "1970-01-01T00:00:01.5Z", "&types.Timestamp{Seconds: 1,\nNanos: 500000000,\n}"},
      {"one nanosecond", 0, 1, "-", "1970-01-01T00:00:00.000000001Z", "&types.Timestamp{Seconds: 0,\nNanos: 1,\n}"},
      {"trailing zeros dropped", 0, 120000000, "-", "1970-01-01T00:00:00.12Z",
       "&types.Timestamp{Seconds: 0,\nNanos: 120000000,\n}"},
      {"before the epoch", -1, 0, "-", "1969-12-31T23:59:59Z", "&types.Timestamp{Seconds: -1,\nNanos: 0,\n}"},
      {"first valid instant", -62135596800, 0, "-", "0001-01-01T00:00:00Z",
       "&types.Timestamp{Seconds: -62135596800,\nNanos: 0,\n}"},
      {"last valid instant", 253402300799, 999999999, "-", "9999-12-31T23:59:59.999999999Z",
       "&types.Timestamp{Seconds: 253402300799,\nNanos: 999999999,\n}"},
      {"kept bytes do not show in the date", 5, 0, "18 05", "1970-01-01T00:00:05Z",
       "&types.Timestamp{Seconds: 5,\nNanos: 0,\nXXX_unrecognized:[]byte{0x18, 0x5},\n}"},
      {"empty kept bytes still shown in the source-like form", 5, 0, "", "1970-01-01T00:00:05Z",
       "&types.Timestamp{Seconds: 5,\nNanos: 0,\nXXX_unrecognized:[]byte{},\n}"},
      {"too early", -62135596801, 0, "-",
       "(timestamp: &types.types.Timestamp{Seconds: -62135596801,\nNanos: 0,\n} before 0001-01-01)",
       "&types.Timestamp{Seconds: -62135596801,\nNanos: 0,\n}"},
      {"too early wins over bad nanos", -62135596801, -1, "-",
       "(timestamp: &types.types.Timestamp{Seconds: -62135596801,\nNanos: -1,\n} before 0001-01-01)",
       "&types.Timestamp{Seconds: -62135596801,\nNanos: -1,\n}"},
      {"too late", 253402300800, 0, "-",
       "(timestamp: &types.types.Timestamp{Seconds: 253402300800,\nNanos: 0,\n} after 10000-01-01)",
       "&types.Timestamp{Seconds: 253402300800,\nNanos: 0,\n}"},
      {"negative nanos", 0, -1, "-",
       "(timestamp: &types.types.Timestamp{Seconds: 0,\nNanos: -1,\n}: nanos not in range [0, 1e9))",
       "&types.Timestamp{Seconds: 0,\nNanos: -1,\n}"},
      {"nanos of a whole second", 0, 1000000000, "-",
       "(timestamp: &types.types.Timestamp{Seconds: 0,\nNanos: 1000000000,\n}: nanos not in range [0, 1e9))",
       "&types.Timestamp{Seconds: 0,\nNanos: 1000000000,\n}"},
      {"invalid with kept bytes", 0, -1, "18 05",
       "(timestamp: &types.types.Timestamp{Seconds: 0,\nNanos: -1,\nXXX_unrecognized:[]byte{0x18, 0x5},\n}: nanos not in "
       "range [0, 1e9))",
       "&types.Timestamp{Seconds: 0,\nNanos: -1,\nXXX_unrecognized:[]byte{0x18, 0x5},\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Metadata with only CreatedAt set, so everything around c.T and c.S is fixed: the compact
    // form prints the other fields as nil or empty, and the source-like form keeps only Desc.
    auto m = this->MetaAt(TS(c.seconds, c.nanos, c.kept));
    ExpectText(m.get(), "&" + meta + "{ID:nil,CreatedAt:" + c.T + ",Desc:,OrgID:nil,UserID:nil,}",
               "&cloudpb." + meta + "{CreatedAt: " + c.S + ",\nDesc: \"\",\n}");
  }
  SCOPED_TRACE("null CreatedAt");
  // A null CreatedAt gets its own nil note in the compact form and is left out of the source-like
  // form.
  ExpectText(this->MetaAt(nullptr).get(),
             "&" + meta + "{ID:nil,CreatedAt:(timestamp: nil types.Timestamp),Desc:,OrgID:nil,UserID:nil,}",
             "&cloudpb." + meta + "{Desc: \"\",\n}");
}

TYPED_TEST(CloudKeyMessages, Texts) {
  using F = TypeParam;
  using Key = typename F::Key;
  const std::string P = F::P;
  const std::string meta = this->MetaName();
  RunRows({
      Text("key with every field (the key printed in full)", this->FullKey(),
           "&" + P + "{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},Key:k,CreatedAt:1970-01-01T00:00:01Z,Desc:d,"
                     "OrgID:&uuidpb.UUID{HighBits:0,LowBits:3,},UserID:&uuidpb.UUID{HighBits:0,LowBits:4,},}",
           "&cloudpb." + P + "{ID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\nKey: \"k\",\n"
                             "CreatedAt: &types.Timestamp{Seconds: 1,\nNanos: 0,\n},\nDesc: \"d\",\n"
                             "OrgID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x3,\n},\n"
                             "UserID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x4,\n},\n}"),
      Text("empty key", std::make_shared<Key>(),
           "&" + P + "{ID:nil,Key:,CreatedAt:(timestamp: nil types.Timestamp),Desc:,OrgID:nil,UserID:nil,}",
           "&cloudpb." + P + "{Key: \"\",\nDesc: \"\",\n}"),
      Text("GetResponse with an empty key record", Make<typename F::GetResp>([](auto& m) { m.Key = std::make_shared<Key>(); }),
           "&Get" + P + "Response{Key:&" + P +
               "{ID:nil,Key:,CreatedAt:(timestamp: nil types.Timestamp),Desc:,OrgID:nil,UserID:nil,},}",
           "&cloudpb.Get" + P + "Response{Key: &cloudpb." + P + "{Key: \"\",\nDesc: \"\",\n},\n}"),
      Text("GetResponse null key", std::make_shared<typename F::GetResp>(), "&Get" + P + "Response{Key:nil,}",
           "&cloudpb.Get" + P + "Response{}"),
      Text("LookupResponse null key", std::make_shared<typename F::LookupResp>(), "&Lookup" + P + "Response{Key:nil,}",
           "&cloudpb.Lookup" + P + "Response{}"),
      Text("LookupRequest", Make<typename F::LookupReq>([](auto& m) { m.Key = "s\"3"; }),
           "&Lookup" + P + "Request{Key:s\"3,}", "&cloudpb.Lookup" + P + "Request{Key: \"s\\\"3\",\n}"),
      Text("empty LookupRequest", std::make_shared<typename F::LookupReq>(), "&Lookup" + P + "Request{Key:,}",
           "&cloudpb.Lookup" + P + "Request{Key: \"\",\n}"),
      Text("GetRequest zero ID", Make<typename F::GetReq>([](auto& m) { m.ID = U(0, 0); }),
           "&Get" + P + "Request{ID:&uuidpb.UUID{HighBits:0,LowBits:0,},}",
           "&cloudpb.Get" + P + "Request{ID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x0,\n},\n}"),
      Text("GetRequest null ID", std::make_shared<typename F::GetReq>(), "&Get" + P + "Request{ID:nil,}",
           "&cloudpb.Get" + P + "Request{}"),
      Text("CreateRequest", Make<typename F::CreateReq>([](auto& m) { m.Desc = "ci"; }),
           "&Create" + P + "Request{Desc:ci,}", "&cloudpb.Create" + P + "Request{Desc: \"ci\",\n}"),
      Text("empty Desc", std::make_shared<typename F::CreateReq>(), "&Create" + P + "Request{Desc:,}",
           "&cloudpb.Create" + P + "Request{Desc: \"\",\n}"),
      Text("ListRequest", std::make_shared<typename F::ListReq>(), "&List" + P + "Request{}", "&cloudpb.List" + P + "Request{}"),
      Text("null list", std::make_shared<typename F::ListResp>(), "&List" + P + "Response{Keys:[]*" + meta + "{},}",
           "&cloudpb.List" + P + "Response{}"),
      Text("empty list", this->List({}), "&List" + P + "Response{Keys:[]*" + meta + "{},}",
           "&cloudpb.List" + P + "Response{Keys: []*cloudpb." + meta + "{},\n}"),
      Text("list of two", this->List({this->Described("a"), this->Described("b")}),
           "&List" + P + "Response{Keys:[]*" + meta + "{&" + meta +
               "{ID:nil,CreatedAt:(timestamp: nil types.Timestamp),Desc:a,OrgID:nil,UserID:nil,},&" + meta +
               "{ID:nil,CreatedAt:(timestamp: nil types.Timestamp),Desc:b,OrgID:nil,UserID:nil,},},}",
           "&cloudpb.List" + P + "Response{Keys: []*cloudpb." + meta + "{&cloudpb." + meta + "{Desc: \"a\",\n}, &cloudpb." +
               meta + "{Desc: \"b\",\n}},\n}"),
      Text("Desc with escapes", this->Described("\x01\xe2\x80\x8b\t"),
           "&" + meta + "{ID:nil,CreatedAt:(timestamp: nil types.Timestamp),Desc:\x01\xe2\x80\x8b\t,OrgID:nil,UserID:nil,}",
           "&cloudpb." + meta + "{Desc: \"\\x01\\u200b\\t\",\n}"),
      Text("null record", std::shared_ptr<Key>(), "nil", "nil"),
  });
}

TYPED_TEST(CloudKeyMessages, DiscardUnknownEmptiesTimestampKeptBytes) {
  using F = TypeParam;
  using Key = typename F::Key;
  // Builds a fresh key whose CreatedAt carries the kept bytes 18 05, so each of the three checks
  // below starts from the same state.
  auto stamped = [] { return Make<Key>([](auto& k) { k.CreatedAt = TS(1, 0, "18 05"); }); };
  typename F::GetResp g;
  g.Key = stamped();
  // Discarding through the response reaches the nested key's Timestamp: afterwards CreatedAt
  // equals TS(1, 0), and the response encodes to six bytes without 18 05.
  g.XXX_DiscardUnknown();
  EXPECT_TRUE(g.Key->CreatedAt->Equal(TS(1, 0)));
  EXPECT_EQ(ToHex(g.Marshal().first), "0a 04 1a 02 08 01");

  typename F::ListResp l = *this->List({this->MetaAt(TS(1, 0, "18 05")), this->MetaAt(TS(2, 0, "18 06"))});
  // The free function clears the kept bytes of every list element's CreatedAt.
  ovrt::DiscardUnknown(&l);
  EXPECT_TRUE(l.Equal(this->List({this->MetaAt(TS(1, 0)), this->MetaAt(TS(2, 0))})));

  auto k = stamped();
  k->XXX_DiscardUnknown();
  EXPECT_EQ(ToHex(k->Marshal().first), "1a 02 08 01");
}

TYPED_TEST(CloudKeyMessages, GettersAndReset) {
  using F = TypeParam;
  using Key = typename F::Key;
  using Meta = typename F::Meta;
  // Getters on a null record return the field's zero value: an empty string, nullptr for a nested
  // record, and an absent optional for the list.
  const Key* nk = nullptr;
  const Meta* nm = nullptr;
  EXPECT_EQ(GetID(nk), nullptr);
  EXPECT_EQ(GetKey(nk), "");
  EXPECT_EQ(GetCreatedAt(nk), nullptr);
  EXPECT_EQ(GetDesc(nk), "");
  EXPECT_EQ(GetOrgID(nm), nullptr);
  EXPECT_EQ(GetUserID(nm), nullptr);
  EXPECT_EQ(GetCreatedAt(nm), nullptr);
  EXPECT_EQ(GetDesc(static_cast<const typename F::CreateReq*>(nullptr)), "");
  EXPECT_FALSE(GetKeys(static_cast<const typename F::ListResp*>(nullptr)).has_value());
  EXPECT_EQ(GetID(static_cast<const typename F::GetReq*>(nullptr)), nullptr);
  EXPECT_EQ(GetKey(static_cast<const typename F::GetResp*>(nullptr)), nullptr);
  EXPECT_EQ(GetKey(static_cast<const typename F::LookupReq*>(nullptr)), "");
  EXPECT_EQ(GetKey(static_cast<const typename F::LookupResp*>(nullptr)), nullptr);

  auto k = this->FullKey();
  // GetCreatedAt returns the held pointer itself, so the two addresses match.
  EXPECT_EQ(GetCreatedAt(k.get()).get(), k->CreatedAt.get());
  EXPECT_EQ(GetKey(k.get()), "k");
  EXPECT_EQ(GetUserID(k.get())->LowBits, 4u);
  k->Reset();
  EXPECT_TRUE(k->Equal(Key{}));
  EXPECT_EQ(k->CreatedAt, nullptr);
  auto l = this->List({});
  // Reset makes Keys absent rather than present and empty.
  l->Reset();
  EXPECT_FALSE(l->Keys.has_value());
  typename F::ListReq r;
  r.Reset();
  EXPECT_EQ(r.Size(), 0);
}

// ==== the worked examples of each family ========================================================

TEST(CloudDeployKeyMessages, WorkedExample) {
  auto meta = Make<DeploymentKeyMetadata>([](auto& m) {
    m.ID = U(1, 2);
    m.CreatedAt = TS(1600000000, 0);
    m.Desc = "ci";
  });
  // std::optional::emplace(1, meta) constructs a one-element vector holding meta.
  auto list = Make<ListDeploymentKeyResponse>([&](auto& m) { m.Keys.emplace(1, meta); });
  // The metadata is 18 bytes: ID 6, then CreatedAt 8 (key, length 06, then 08 and a five-byte
  // Seconds varint with no Nanos), then Desc 4. As the only list element it gains the key 0a and
  // the length 0x12, 20 bytes in all, which matches the Size checks below.
  RunRows({
      Wire("DeploymentKeyMetadata", meta, "0a 04 10 01 18 02 1a 06 08 80 a0 f8 fa 05 22 02 63 69"),
      Wire("as the only list element", list, "0a 12 0a 04 10 01 18 02 1a 06 08 80 a0 f8 fa 05 22 02 63 69"),
      Text("DeploymentKeyMetadata", meta,
           "&DeploymentKeyMetadata{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},CreatedAt:2020-09-13T12:26:40Z,Desc:ci,"
           "OrgID:nil,UserID:nil,}",
           "&cloudpb.DeploymentKeyMetadata{ID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\n"
           "CreatedAt: &types.Timestamp{Seconds: 1600000000,\nNanos: 0,\n},\nDesc: \"ci\",\n}"),
      Text("CreateDeploymentKeyRequest", Make<CreateDeploymentKeyRequest>([](auto& m) { m.Desc = "ci"; }),
           "&CreateDeploymentKeyRequest{Desc:ci,}", "&cloudpb.CreateDeploymentKeyRequest{Desc: \"ci\",\n}"),
  });
  EXPECT_EQ(meta->Size(), 18);
  EXPECT_EQ(list->Size(), 20);
}

TEST(CloudApiKeyMessages, WorkedExample) {
  auto meta = Make<APIKeyMetadata>([](auto& m) {
    m.ID = U(1, 2);
    m.CreatedAt = TS(1600000000, 500000000);
    m.Desc = "ci";
    m.UserID = U(0, 7);
  });
  // 28 bytes in all: ID 6, CreatedAt 14 (a 0x0c payload plus key and length), Desc 4 and UserID 4.
  // As a list element it gets the prefix 0a 1c, and 0x1c is 28.
  const std::string hex = "0a 04 10 01 18 02 1a 0c 08 80 a0 f8 fa 05 10 80 ca b5 ee 01 22 02 63 69 32 02 18 07";
  RunRows({
      Wire("APIKeyMetadata", meta, hex),
      Wire("as the only list element", Make<ListAPIKeyResponse>([&](auto& m) { m.Keys.emplace(1, meta); }), "0a 1c " + hex),
      Text("APIKeyMetadata", meta,
           "&APIKeyMetadata{ID:&uuidpb.UUID{HighBits:1,LowBits:2,},CreatedAt:2020-09-13T12:26:40.5Z,Desc:ci,OrgID:nil,"
           "UserID:&uuidpb.UUID{HighBits:0,LowBits:7,},}",
           "&cloudpb.APIKeyMetadata{ID: &uuidpb.UUID{HighBits: 0x1,\nLowBits: 0x2,\n},\n"
           "CreatedAt: &types.Timestamp{Seconds: 1600000000,\nNanos: 500000000,\n},\nDesc: \"ci\",\n"
           "UserID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x7,\n},\n}"),
      Text("GetAPIKeyRequest", Make<GetAPIKeyRequest>([](auto& m) { m.ID = U(0, 7); }),
           "&GetAPIKeyRequest{ID:&uuidpb.UUID{HighBits:0,LowBits:7,},}",
           "&cloudpb.GetAPIKeyRequest{ID: &uuidpb.UUID{HighBits: 0x0,\nLowBits: 0x7,\n},\n}"),
  });
  EXPECT_EQ(meta->Size(), 28);
}

TEST(CloudKeysSchema, RegisteredAtTheirDescriptorIndex) {
  // Indices 36 to 53 run through the deployment family and then the API family. The metadata
  // record comes before the key for deployment keys but after it for API keys.
  RunRows({
      Registered<DeploymentKeyMetadata>(36, "DeploymentKeyMetadata"),
      Registered<DeploymentKey>(37, "DeploymentKey"),
      Registered<CreateDeploymentKeyRequest>(38, "CreateDeploymentKeyRequest"),
      Registered<ListDeploymentKeyRequest>(39, "ListDeploymentKeyRequest"),
      Registered<ListDeploymentKeyResponse>(40, "ListDeploymentKeyResponse"),
      Registered<GetDeploymentKeyRequest>(41, "GetDeploymentKeyRequest"),
      Registered<GetDeploymentKeyResponse>(42, "GetDeploymentKeyResponse"),
      Registered<LookupDeploymentKeyRequest>(43, "LookupDeploymentKeyRequest"),
      Registered<LookupDeploymentKeyResponse>(44, "LookupDeploymentKeyResponse"),
      Registered<APIKey>(45, "APIKey"),
      Registered<APIKeyMetadata>(46, "APIKeyMetadata"),
      Registered<CreateAPIKeyRequest>(47, "CreateAPIKeyRequest"),
      Registered<ListAPIKeyRequest>(48, "ListAPIKeyRequest"),
      Registered<ListAPIKeyResponse>(49, "ListAPIKeyResponse"),
      Registered<GetAPIKeyRequest>(50, "GetAPIKeyRequest"),
      Registered<GetAPIKeyResponse>(51, "GetAPIKeyResponse"),
      Registered<LookupAPIKeyRequest>(52, "LookupAPIKeyRequest"),
      Registered<LookupAPIKeyResponse>(53, "LookupAPIKeyResponse"),
  });
  struct Case {
    const char* message;
    const char* fields;
  } cases[] = {
      {"DeploymentKeyMetadata", "1:id 3:createdAt 4:desc 5:orgId 6:userId"},
      {"DeploymentKey", "1:id 2:key 3:createdAt 4:desc 5:orgId 6:userId"},
      {"APIKeyMetadata", "1:id 3:createdAt 4:desc 5:orgId 6:userId"},
      {"APIKey", "1:id 2:key 3:createdAt 4:desc 5:orgId 6:userId"},
      {"ListDeploymentKeyRequest", ""},
      {"ListAPIKeyRequest", ""},
      {"ListAPIKeyResponse", "1:keys"},
      {"LookupDeploymentKeyResponse", "1:key"},
  };
  // Metadata records declare fields 1 and 3 to 6, and key records add field 2; the List requests
  // declare no fields.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(DeclaredFields(std::string("ov.cloudapi.") + c.message), c.fields);
  }
}

}  // namespace
