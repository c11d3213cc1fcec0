/*
 * Tests the JWE decryption entry points against keys from CreateEncryptionOptions and from a
 * separate test encryptor. It checks the key members as written, and round trips through the
 * compact, flattened and general JSON forms. It checks the error kind, and for some cases the
 * exact text, for each refused key, header, structure or payload. It also checks the bounds on
 * headers, recipients and inflated output. Two RSA-4096 pairs and one quicker key are made on
 * first use and kept for the process, so every test shares them. Helper lambdas such as header,
 * mutate, opts and padded each change one thing about a good encryption, so each table case
 * isolates one rule, and each refusal must come with an empty plaintext.
 */
#include "ovapi/utils/encryption.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovapi/utils/jose.h"
#include "ovapi/utils/rowbatch.h"
#include "ovapi/utils/tests/jwe_encryptor.h"
#include "runtime/no_destructor.h"
#include "runtime/room.h"

namespace ovapi::utils {
namespace {

using nlohmann::json;

// Views the string's bytes without copying; the view is only valid while `s` lives, so callers
// pass it straight into the call that reads it.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Copies a decrypted byte buffer into a string so it can be compared with the payload text.
std::string AsString(const ovrt::Bytes& b) { return std::string(b.begin(), b.end()); }

// Key generation is slow (RSA-4096): each of the two pairs is made once, when first used.
const KeyPairOptions& Pair(int i) {
  // Makes one pair. An error fails the current test through EXPECT_EQ, but `p` is still returned,
  // so the failure shows in whichever test first asked for that pair.
  auto make = [] {
    auto [p, err] = CreateEncryptionOptions();
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    return p;
  };
  // Kept until the process ends: the process's decryption workers may still hold a job of theirs.
  if (i == 0) {
    // Function-local statics: `make` runs only on the first call for its slot. Any index other
    // than 0 shares the second pair.
    static const ovrt::NoDestructor<KeyPairOptions> first(make());
    return *first;
  }
  static const ovrt::NoDestructor<KeyPairOptions> second(make());
  return *second;
}

// A 2048-bit key made by the test itself, for the tests that need some key but not a fresh
// RSA-4096 pair from CreateEncryptionOptions.
struct QuickKey {
  // Builds the key with the test helper and reads its private JWK back through
  // DecryptionOptions::New with the algorithm names the decoder accepts. So `dec` and `key.pkey`
  // are the two halves of one pair.
  QuickKey() : key(jwetest::MakeTestKey()) {
    dec = DecryptionOptions::New(key.privateJwk, "RSA-OAEP-256", "A256GCM", "DEF");
  }
  // Frees the EVP_PKEY that MakeTestKey returned. A copy of a QuickKey would hold the same
  // pointer, so it is reached only through the one static in Quick().
  ~QuickKey() { EVP_PKEY_free(key.pkey); }
  jwetest::TestKey key;
  std::shared_ptr<const DecryptionOptions> dec;
};
// Made on the first call and kept for the process. C++ runs a function-local static's
// initialisation once, even when threads reach it together.
const QuickKey& Quick() {
  static const QuickKey k;
  return k;
}

// Owns the public half of a key read from JWK text by the test helper, used to encrypt to a pair
// whose private half is under test.
struct PublicKey {
  explicit PublicKey(const std::string& jwk) : pkey(jwetest::PublicKeyFromJWK(jwk)) {}
  ~PublicKey() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey;
};

// Lists the top-level member names of a JSON object in the order they appear in the text. It fails
// the test for any member whose value is not a string.
std::vector<std::string> MemberNames(const std::string& text) {
  std::vector<std::string> names;
  // ordered_json keeps the order of the text.
  const auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : doc.items()) {
    names.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  return names;
}

TEST(CreateEncryptionOptions, WritesBothKeysAsJWKWithTheAlgorithmNames) {
  const KeyPairOptions& p = Pair(0);
  const EncryptionOptions& enc = p.EncOpts;
  ASSERT_NE(p.DecOpts, nullptr);
  const DecryptionOptions& dec = *p.DecOpts;

  // Names come out in byte order. The public key carries only e, kty and n; the private key adds
  // the RSA CRT members and nothing else.
  EXPECT_EQ(MemberNames(enc.JwkKey), (std::vector<std::string>{"e", "kty", "n"}));
  EXPECT_EQ(MemberNames(dec.PrivateJwk()),
            (std::vector<std::string>{"d", "dp", "dq", "e", "kty", "n", "p", "q", "qi"}));
  // Neither text holds blanks, line breaks or '=': the JSON is written without spacing and the
  // base64url values without padding.
  for (const std::string* text : {&enc.JwkKey, &dec.PrivateJwk()}) {
    EXPECT_EQ(text->find_first_of(" \n\t\r="), std::string::npos) << *text;
  }
  json pub = json::parse(enc.JwkKey), priv = json::parse(dec.PrivateJwk());
  EXPECT_EQ(pub["kty"], "RSA");
  EXPECT_EQ(pub["e"], "AQAB");
  // A 4096-bit modulus is 512 bytes. Unpadded base64url writes 4 characters per 3 bytes, so 512 ×
  // 4 / 3 = 682.67 rounds up to 683 characters.
  EXPECT_EQ(pub["n"].get<std::string>().size(), 683u);
  EXPECT_EQ(priv["n"], pub["n"]);
  EXPECT_EQ(priv["e"], pub["e"]);

  // Both halves of the pair must name the same key, content and compression algorithms.
  const std::vector<std::pair<const std::string*, const char*>> algs = {
      {&enc.KeyAlg, "RSA-OAEP-256"},      {&enc.ContentAlg, "A256GCM"},      {&enc.CompressionAlg, "DEF"},
      {&dec.KeyAlg(), "RSA-OAEP-256"},    {&dec.ContentAlg(), "A256GCM"},    {&dec.CompressionAlg(), "DEF"}};
  for (const auto& [alg, want] : algs) EXPECT_EQ(*alg, want);
}

TEST(CreateEncryptionOptions, PrivateMembersAreTheCRTValuesOfTheModulus) {
  json priv = json::parse(Pair(0).DecOpts->PrivateJwk());
  auto bn = [&](const char* name) {
    auto bytes = jwetest::UnB64(priv[name].get<std::string>());
    // Each member must be a minimal big-endian integer with no leading zero byte; `at(0)` throws
    // on an empty member instead of reading past it.
    EXPECT_NE(bytes.at(0), 0) << name << " has a leading zero byte";
    return std::unique_ptr<BIGNUM, decltype(&BN_free)>(jwetest::MemberBN(priv, name), &BN_free);
  };
  // All eight members are read as BIGNUMs, each owned by a unique_ptr that frees it with BN_free.
  auto n = bn("n"), e = bn("e"), d = bn("d"), p = bn("p"), q = bn("q"), dp = bn("dp"), dq = bn("dq"), qi = bn("qi");
  BN_CTX* ctx = BN_CTX_new();
  auto tmp = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), &BN_free); };
  auto r = tmp(), p1 = tmp(), q1 = tmp();
  // Checks the RSA relations among the members: n = p·q with n exactly 4096 bits, dp and dq as d
  // reduced modulo p−1 and q−1, and qi as the inverse of q modulo p.
  BN_mul(r.get(), p.get(), q.get(), ctx);
  EXPECT_EQ(BN_cmp(r.get(), n.get()), 0) << "n != p*q";
  EXPECT_EQ(BN_num_bits(n.get()), 4096);
  BN_sub(p1.get(), p.get(), BN_value_one());
  BN_sub(q1.get(), q.get(), BN_value_one());
  BN_mod(r.get(), d.get(), p1.get(), ctx);
  EXPECT_EQ(BN_cmp(r.get(), dp.get()), 0) << "dp != d mod (p-1)";
  BN_mod(r.get(), d.get(), q1.get(), ctx);
  EXPECT_EQ(BN_cmp(r.get(), dq.get()), 0) << "dq != d mod (q-1)";
  BN_mod_mul(r.get(), qi.get(), q.get(), p.get(), ctx);
  EXPECT_TRUE(BN_is_one(r.get())) << "qi*q != 1 mod p";
  // Since dp ≡ d (mod p−1), checking e·dp ≡ 1 there is the same as checking e·d ≡ 1 modulo p−1,
  // done with the smaller number.
  BN_mod_mul(r.get(), e.get(), dp.get(), p1.get(), ctx);
  EXPECT_TRUE(BN_is_one(r.get())) << "e*d != 1 mod (p-1)";
  BN_CTX_free(ctx);
}

// Pair(0) and Pair(1) come from two separate CreateEncryptionOptions calls, so differing moduli
// and private texts show that each call draws a fresh pair.
TEST(CreateEncryptionOptions, EveryCallMakesANewKeyPair) {
  EXPECT_NE(json::parse(Pair(0).EncOpts.JwkKey)["n"], json::parse(Pair(1).EncOpts.JwkKey)["n"]);
  EXPECT_NE(Pair(0).DecOpts->PrivateJwk(), Pair(1).DecOpts->PrivateJwk());
}

// A payload with some structure, so that compression matters.
std::string Payload(size_t n) {
  std::string s;
  // Appends pieces "row N;" with N = i·7919 mod 1000, so i = 1 gives "row 919;" and i = 2 gives
  // "row 838;". The result is then cut to exactly n bytes; the numbers repeat every 1000 pieces,
  // which gives the deflater something to find.
  for (size_t i = 0; s.size() < n; ++i) s += "row " + std::to_string(i * 7919 % 1000) + ";";
  s.resize(n);
  return s;
}

TEST(DecryptJWE, RoundTripsThroughTheIndependentEncryptor) {
  PublicKey pub(Pair(0).EncOpts.JwkKey);
  const std::string payload = Payload(100000);
  jwetest::Options plainOpts;
  plainOpts.header = R"({"alg":"RSA-OAEP-256","enc":"A256GCM"})";
  plainOpts.compress = false;
  jwetest::Options aadOpts;
  aadOpts.aad64 = jwetest::B64(std::string("extra authenticated data"));

  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string want;
  };
  // Each case builds its JWE lazily in `make`, so an encryption runs only when its case is
  // reached. `want` is the exact plaintext expected under Pair(0).
  const Case cases[] = {
      {"compact", [&] { return jwetest::Encrypt(pub.pkey, payload).Compact(); }, payload},
      {"compact with surrounding blanks",
       [&] { return " \n\t" + jwetest::Encrypt(pub.pkey, payload).Compact() + "\r\n "; }, payload},
      {"compact without zip", [&] { return jwetest::Encrypt(pub.pkey, payload, plainOpts).Compact(); }, payload},
      {"compact, empty payload", [&] { return jwetest::Encrypt(pub.pkey, "").Compact(); }, ""},
      {"compact, empty payload, no zip", [&] { return jwetest::Encrypt(pub.pkey, "", plainOpts).Compact(); }, ""},
      {"compact, extra header members", [&] {
         // Members the decoder does not act on (kid, cty) and a different member order in the
         // protected header must not stop decryption.
         jwetest::Options o;
         o.header = R"({"kid":"k1","cty":"x","alg":"RSA-OAEP-256","zip":"DEF","enc":"A256GCM"})";
         return jwetest::Encrypt(pub.pkey, payload, o).Compact();
       }, payload},
      {"flattened JSON", [&] { return jwetest::Encrypt(pub.pkey, payload).Flattened(); }, payload},
      {"flattened JSON behind blanks", [&] { return "\n  " + jwetest::Encrypt(pub.pkey, payload).Flattened(); }, payload},
      {"flattened JSON with aad",
       [&] { return jwetest::Encrypt(pub.pkey, payload, aadOpts).Flattened(json::object(), aadOpts.aad64); }, payload},
      {"flattened JSON, alg in the recipient header", [&] {
         // alg is moved out of the protected header into the per-recipient header, and the other
         // members stay protected.
         jwetest::Options o;
         o.header = R"({"enc":"A256GCM","zip":"DEF"})";
         return jwetest::Encrypt(pub.pkey, payload, o).Flattened({{"header", {{"alg", "RSA-OAEP-256"}}}});
       }, payload},
      {"general JSON, second recipient is ours", [&] {
         jwetest::Options o;
         o.header = R"({"enc":"A256GCM","zip":"DEF"})";
         jwetest::Parts parts = jwetest::Encrypt(pub.pkey, payload, o);
         // The first recipient names RSA1_5 with a placeholder key, and the object carries an
         // unprotected member too. The decoder must get past both and open the second recipient,
         // which names RSA-OAEP-256 and carries the real wrapped key.
         json j = {{"protected", parts.header64},
                   {"unprotected", {{"jku", "https://example.invalid/keys"}}},
                   {"recipients", json::array({
                                      {{"header", {{"alg", "RSA1_5"}}}, {"encrypted_key", "AAAA"}},
                                      {{"header", {{"alg", "RSA-OAEP-256"}}}, {"encrypted_key", parts.key64}},
                                  })},
                   {"iv", parts.iv64},
                   {"ciphertext", parts.ciphertext64},
                   {"tag", parts.tag64}};
         return j.dump(2);
       }, payload},
      {"general JSON, first of two RSA-OAEP-256 recipients is someone else's", [&] {
         // Both recipients name RSA-OAEP-256, but the first key was wrapped for the quick key, so
         // it does not open under Pair(0). The content must still decrypt through the second
         // recipient.
         EVP_PKEY* other = Quick().key.pkey;
         jwetest::Options o;
         o.header = R"({"enc":"A256GCM","zip":"DEF"})";
         jwetest::Parts parts = jwetest::Encrypt(pub.pkey, payload, o);
         jwetest::Parts foreign = jwetest::Encrypt(other, payload, o);
         auto r = [](const std::string& key) {
           return json{{"header", {{"alg", "RSA-OAEP-256"}}}, {"encrypted_key", key}};
         };
         json j = {{"protected", parts.header64},
                   {"recipients", json::array({r(foreign.key64), r(parts.key64)})},
                   {"iv", parts.iv64},
                   {"ciphertext", parts.ciphertext64},
                   {"tag", parts.tag64}};
         return j.dump();
       }, payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jwe = c.make();
    auto [plain, err] = DecryptJWE(Pair(0).DecOpts.get(), AsBytes(jwe));
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_EQ(AsString(plain), c.want);
  }
}

TEST(DecryptJWE, OneKeyServesSeveralThreadsAtOnce) {
  EVP_PKEY* pub = Quick().key.pkey;
  std::vector<std::string> payloads, jwes;
  // Four payloads of different lengths (1000, 1097, 1194 and 1291 bytes), so a result crossed
  // between threads fails the comparison.
  for (int i = 0; i < 4; ++i) {
    payloads.push_back(Payload(1000 + 97 * i));
    jwes.push_back(jwetest::Encrypt(pub, payloads.back()).Compact());
  }
  // One counter per thread, each written only by its own thread, so no lock is needed; each must
  // reach 3.
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop variable changes while the threads run. Everything
    // else is captured by reference, and the joins below keep those references alive.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(jwes[i]));
        ok[i] += err == nullptr && AsString(plain) == payloads[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 3));
}

TEST(DecryptJWE, ReadsTheKeyBackFromItsJWKText) {
  PublicKey pub(Pair(0).EncOpts.JwkKey);
  std::string jwe = jwetest::Encrypt(pub.pkey, "hello").Compact();
  json priv = json::parse(Pair(0).DecOpts->PrivateJwk());
  // The same private key written with only kty, n, e and d: the decoder must rebuild a working key
  // without the CRT members.
  json noCRT = {{"kty", "RSA"}, {"n", priv["n"]}, {"e", priv["e"]}, {"d", priv["d"]}};
  for (const std::string& jwk : {Pair(0).DecOpts->PrivateJwk(), noCRT.dump()}) {
    auto dec = DecryptionOptions::New(jwk, "RSA-OAEP-256", "A256GCM", "DEF");
    auto [plain, err] = DecryptJWE(dec.get(), AsBytes(jwe));
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_EQ(AsString(plain), "hello");
  }
}

TEST(DecryptJWE, RefusesUnreadableKeysAndUnknownKeyAlgorithmsBeforeDecrypting) {
  json priv = json::parse(Quick().key.privateJwk);
  // `without` and `with` copy the quick key's JWK and drop or replace members, so each case
  // changes one thing about an otherwise valid key.
  auto without = [&](std::initializer_list<const char*> names) {
    json j = priv;
    for (const char* n : names) j.erase(n);
    return j.dump();
  };
  auto with = [&](const char* name, json v) {
    json j = priv;
    j[name] = v;
    return j.dump();
  };
  // A 1024-bit key written the same way: too short.
  std::string shortKey = [] {
    // A real 1024-bit RSA key written in the same JWK shape (n, e and d as unpadded base64url of
    // their big-endian bytes), so only its length makes it invalid.
    EVP_PKEY* k = EVP_RSA_gen(1024);
    auto b64 = [&](const char* param) {
      BIGNUM* bn = nullptr;
      // EVP_PKEY_get_bn_param allocates the BIGNUM, which is freed once its bytes are copied out.
      EVP_PKEY_get_bn_param(k, param, &bn);
      std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, bytes.data());
      BN_free(bn);
      return jwetest::B64(bytes);
    };
    std::string s = json{{"kty", "RSA"}, {"n", b64("n")}, {"e", b64("e")}, {"d", b64("d")}}.dump();
    EVP_PKEY_free(k);
    return s;
  }();
  struct Case {
    const char* name;
    std::string jwk;
    std::string keyAlg;
    ovrt::Error want;
  };
  // Dropping only dp and qi is refused, while the key with no CRT members at all opens in
  // ReadsTheKeyBackFromItsJWKText: the CRT members come all together or not at all. A valid key
  // under an RSA-OAEP, RSA-OAEP-384 or empty algorithm name gives the unsupported-algorithm error,
  // not the invalid-key one.
  const Case cases[] = {
      {"not JSON", "{\"kty\":", "RSA-OAEP-256", ErrInvalidJWK()},
      {"not an object", "[1,2]", "RSA-OAEP-256", ErrInvalidJWK()},
      {"kty EC", with("kty", "EC"), "RSA-OAEP-256", ErrInvalidJWK()},
      {"no d", without({"d"}), "RSA-OAEP-256", ErrInvalidJWK()},
      {"no n", without({"n"}), "RSA-OAEP-256", ErrInvalidJWK()},
      {"part of the CRT values", without({"dp", "qi"}), "RSA-OAEP-256", ErrInvalidJWK()},
      {"n not a string", with("n", 5), "RSA-OAEP-256", ErrInvalidJWK()},
      {"d not base64url", with("d", "ab+/"), "RSA-OAEP-256", ErrInvalidJWK()},
      {"d empty", with("d", ""), "RSA-OAEP-256", ErrInvalidJWK()},
      {"even exponent", with("e", "Ag"), "RSA-OAEP-256", ErrInvalidJWK()},
      {"multi-prime", with("oth", json::array()), "RSA-OAEP-256", ErrInvalidJWK()},
      {"duplicate member", "{\"kty\":\"RSA\",\"kty\":\"RSA\"}", "RSA-OAEP-256", ErrInvalidJWK()},
      {"1024-bit modulus", shortKey, "RSA-OAEP-256", ErrInvalidJWK()},
      {"RSA-OAEP (SHA-1)", Quick().key.privateJwk, "RSA-OAEP", ErrUnsupportedAlgorithm()},
      {"unknown name", Quick().key.privateJwk, "RSA-OAEP-384", ErrUnsupportedAlgorithm()},
      {"empty name", Quick().key.privateJwk, "", ErrUnsupportedAlgorithm()},
  };
  EVP_PKEY* pub = Quick().key.pkey;
  const std::string good = jwetest::Encrypt(pub, "x").Compact();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = DecryptionOptions::New(c.jwk, c.keyAlg, "A256GCM", "DEF");
    // Each bad key gives the same error whether the input is a good JWE or not JSON at all. This
    // shows the key and its algorithm are judged before the input is read.
    for (const std::string& data : {good, std::string("garbage")}) {
      auto [plain, err] = DecryptJWE(dec.get(), AsBytes(data));
      EXPECT_TRUE(ovrt::Is(err, c.want)) << ovrt::Text(err);
      EXPECT_TRUE(plain.empty());
    }
  }
  // Null options give the invalid-key error.
  auto [plain, err] = DecryptJWE(nullptr, AsBytes(good));
  EXPECT_TRUE(ovrt::Is(err, ErrInvalidJWK())) << ovrt::Text(err);
}

// A JSON text that the reader refuses, or that holds another value than an object, says why and
// where: each kind of fault its own text, offsets counted in the text read (the decoded protected
// header; the JWE from its first byte; the key), and nothing of a key quoted.
TEST(DecryptJWE, SaysWhyAHeaderOrAKeyIsNoJSONObject) {
  EVP_PKEY* pub = Quick().key.pkey;
  auto header = [&](const std::string& h) {
    jwetest::Options o;
    o.header = h;
    return jwetest::Encrypt(pub, "payload", o).Compact();
  };
  const std::string flat = jwetest::Encrypt(pub, "payload").Flattened();
  // Prefixes of the two error texts; each case appends the cause and, where the fault has a place,
  // its byte offset.
  const std::string notObject = "malformed JWE: protected header is not a JSON object: ";
  const std::string badKey = "invalid JSON Web Key: not a JSON object: ";
  struct Case {
    const char* name;
    std::string jwk;  // empty: the test's key
    std::string jwe;
    std::string text;
  };
  // In the duplicate-name header, '{' is byte 0, "alg" bytes 1–5, ':' 6, "RSA-OAEP-256" 7–20, ','
  // 21, "enc" 22–26, ':' 27, "A256GCM" 28–36 and ',' 37, so the second "enc" opens at 38. The
  // cut-short header ends with the quote at 20. In the flattened case, three blanks and the 13
  // bytes of {"iv":"AAAA", replace flat's '{', giving 3 + position + 12.
  const Case cases[] = {
      {"a header name given twice", "", header(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","enc":"A256GCM"})"),
       notObject + "a member name given twice, the second time at byte offset 38"},
      {"ill-formed UTF-8 in the header", "", header("{\"alg\":\"\xC0\xAF\"}"),
       notObject + "ill-formed UTF-8 in a string at byte offset 8"},
      {"a header cut short", "", header(R"({"alg":"RSA-OAEP-256")"),
       notObject + "the text ends after byte offset 20, where ',' or '}' should follow"},
      {"a header with a byte-order mark", "", header("\xEF\xBB\xBF{}"), notObject + "a byte-order mark at byte offset 0"},
      {"a header that is an array", "", header("[]"), notObject + "it is an array"},
      {"a header that is a string", "", header(R"("alg")"), notObject + "it is a string"},
      {"a name given twice in the JSON serialisation, after blanks", "", "\n  {\"iv\":\"AAAA\"," + flat.substr(1),
       "malformed JWE: not a JSON object: a member name given twice, the second time at byte offset " +
           std::to_string(3 + flat.find("\"iv\"") + 12)},
      {"a key name given twice", R"({"kty":"RSA","kty":"RSA"})", "", badKey + "a member name given twice, the second time at byte offset 13"},
      {"a key with a byte-order mark", "\xEF\xBB\xBF" + Quick().key.privateJwk, "", badKey + "a byte-order mark at byte offset 0"},
      {"a key cut inside a value", R"({"kty":"RSA","d":"c2VjcmV0)", "", badKey + "a string without its closing quote, opened at byte offset 17"},
      {"a key that is an array", "[1,2]", "", badKey + "it is an array"},
      {"a key with text after it", Quick().key.privateJwk + "x", "",
       badKey + "a byte that starts no JSON token at byte offset " + std::to_string(Quick().key.privateJwk.size()) +
           ", where the end of the text should stand"},
  };
  const std::string good = jwetest::Encrypt(pub, "payload").Compact();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `jwk` means the quick key, and an empty `jwe` means the good compact JWE. So each
    // key case fails on the key alone, and each input case under a working key.
    auto dec = c.jwk.empty() ? Quick().dec : DecryptionOptions::New(c.jwk, "RSA-OAEP-256", "A256GCM", "DEF");
    auto [plain, err] = DecryptJWE(dec.get(), AsBytes(c.jwe.empty() ? good : c.jwe));
    EXPECT_EQ(ovrt::Text(err), c.text);
    EXPECT_TRUE(plain.empty());
  }
}

// Replaces the first character with a different one (A becomes B, anything else becomes A), so the
// part always changes. `s` must not be empty.
std::string FlipFirstChar(std::string s) {
  s.front() = s.front() == 'A' ? 'B' : 'A';
  return s;
}

TEST(DecryptJWE, RefusesEveryAlteredOrForeignJWE) {
  EVP_PKEY* pub = Quick().key.pkey;
  jwetest::TestKey otherKey = jwetest::MakeTestKey();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(otherKey.pkey, &EVP_PKEY_free);
  const std::string payload = Payload(5000);
  // `good` is encrypted once and copied by `mutate`, so each mutated case differs from a valid JWE
  // in one part only; `header` and `opts` instead encrypt afresh with one setting changed.
  const jwetest::Parts good = jwetest::Encrypt(pub, payload);
  auto header = [&](const char* h) {
    jwetest::Options o;
    o.header = h;
    return jwetest::Encrypt(pub, payload, o).Compact();
  };
  auto mutate = [&](std::function<void(jwetest::Parts&)> f) {
    jwetest::Parts p = good;
    f(p);
    return p.Compact();
  };
  auto opts = [&](std::function<void(jwetest::Options&)> f) {
    jwetest::Options o;
    f(o);
    return jwetest::Encrypt(pub, payload, o).Compact();
  };

  struct Case {
    const char* name;
    std::string jwe;
    ovrt::Error want;
  };
  // Three groups. Failed keys or integrity checks give ErrDecryptionFailed; reordering the
  // protected header's members changes its encoded bytes, the authenticated data. Headers naming
  // anything but RSA-OAEP-256, A256GCM and DEF give ErrUnsupportedAlgorithm, with names compared
  // exactly, so lower case fails. Faults of structure give ErrMalformedJWE. A 16-byte tag is 22
  // characters carrying 132 bits, 4 of them unused, so adding 1 to a canonical last character sets
  // one of them; 16 characters leave 12 bytes.
  const Case cases[] = {
      // Wrong keys and altered ciphertexts.
      {"encrypted to another key", jwetest::Encrypt(other.get(), payload).Compact(), ErrDecryptionFailed()},
      {"tag altered", mutate([](auto& p) { p.tag64 = FlipFirstChar(p.tag64); }), ErrDecryptionFailed()},
      {"ciphertext altered", mutate([](auto& p) { p.ciphertext64 = FlipFirstChar(p.ciphertext64); }), ErrDecryptionFailed()},
      {"iv altered", mutate([](auto& p) { p.iv64 = FlipFirstChar(p.iv64); }), ErrDecryptionFailed()},
      {"encrypted key altered", mutate([](auto& p) { p.key64 = FlipFirstChar(p.key64); }), ErrDecryptionFailed()},
      {"header re-encoded (AAD differs)",
       mutate([](auto& p) { p.header64 = jwetest::B64(std::string(R"({"enc":"A256GCM","alg":"RSA-OAEP-256","zip":"DEF"})")); }),
       ErrDecryptionFailed()},
      {"ciphertext truncated", mutate([](auto& p) {
         // Drops the last ciphertext byte; the test expects the tag check to refuse it, not the
         // parser.
         auto ct = jwetest::UnB64(p.ciphertext64);
         ct.resize(ct.size() - 1);
         p.ciphertext64 = jwetest::B64(ct);
       }), ErrDecryptionFailed()},
      {"encrypted key truncated", mutate([](auto& p) {
         // Three bytes off the wrapped key; the test expects this to be reported as a failed
         // decryption rather than as malformed.
         auto key = jwetest::UnB64(p.key64);
         key.resize(key.size() - 3);
         p.key64 = jwetest::B64(key);
       }), ErrDecryptionFailed()},
      {"ciphertext of the other key's JWE", mutate([&](auto& p) {
         // A whole ciphertext from another encryption keeps every part well-formed, so only the
         // authentication can refuse it.
         p.ciphertext64 = jwetest::Encrypt(other.get(), payload).ciphertext64;
       }), ErrDecryptionFailed()},
      {"key wrapped with RSA-OAEP (SHA-1) but labelled RSA-OAEP-256",
       opts([](auto& o) { o.oaepDigest = "SHA1"; }), ErrDecryptionFailed()},
      {"128-bit content key under A256GCM", opts([](auto& o) { o.cekBytes = 16; }), ErrDecryptionFailed()},
      // Headers naming other algorithms.
      {"alg RSA-OAEP", header(R"({"alg":"RSA-OAEP","enc":"A256GCM","zip":"DEF"})"), ErrUnsupportedAlgorithm()},
      {"alg RSA1_5", header(R"({"alg":"RSA1_5","enc":"A256GCM","zip":"DEF"})"), ErrUnsupportedAlgorithm()},
      {"alg dir", header(R"({"alg":"dir","enc":"A256GCM"})"), ErrUnsupportedAlgorithm()},
      {"alg in lower case", header(R"({"alg":"rsa-oaep-256","enc":"A256GCM"})"), ErrUnsupportedAlgorithm()},
      {"enc A128GCM", header(R"({"alg":"RSA-OAEP-256","enc":"A128GCM","zip":"DEF"})"), ErrUnsupportedAlgorithm()},
      {"enc A256CBC-HS512", header(R"({"alg":"RSA-OAEP-256","enc":"A256CBC-HS512"})"), ErrUnsupportedAlgorithm()},
      {"zip GZ", header(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"GZ"})"), ErrUnsupportedAlgorithm()},
      {"zip not a string", header(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":1})"), ErrUnsupportedAlgorithm()},
      {"no alg", header(R"({"enc":"A256GCM","zip":"DEF"})"), ErrMalformedJWE()},
      {"no enc", header(R"({"alg":"RSA-OAEP-256","zip":"DEF"})"), ErrMalformedJWE()},
      {"alg not a string", header(R"({"alg":["RSA-OAEP-256"],"enc":"A256GCM"})"), ErrMalformedJWE()},
      {"crit", header(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF","crit":["exp"],"exp":1})"), ErrMalformedJWE()},
      {"duplicate header member", header(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","enc":"A256GCM"})"), ErrMalformedJWE()},
      // Structure.
      {"empty input", "", ErrMalformedJWE()},
      {"only blanks", " \n ", ErrMalformedJWE()},
      {"four parts", good.Compact().substr(0, good.Compact().rfind('.')), ErrMalformedJWE()},
      {"six parts", good.Compact() + ".AAAA", ErrMalformedJWE()},
      {"empty protected header", mutate([](auto& p) { p.header64 = ""; }), ErrMalformedJWE()},
      {"header not base64url", mutate([](auto& p) { p.header64 = "e30*"; }), ErrMalformedJWE()},
      {"header not JSON", mutate([](auto& p) { p.header64 = jwetest::B64(std::string("alg")); }), ErrMalformedJWE()},
      {"header a JSON array", mutate([](auto& p) { p.header64 = jwetest::B64(std::string("[]")); }), ErrMalformedJWE()},
      {"padded tag", mutate([](auto& p) { p.tag64 += "=="; }), ErrMalformedJWE()},
      {"blank inside", mutate([](auto& p) { p.ciphertext64 = p.ciphertext64.substr(0, 4) + " " + p.ciphertext64.substr(4); }), ErrMalformedJWE()},
      // The tag's last character carries four unused bits: canonical ones are A, Q, g and w.
      {"non-canonical last character", mutate([](auto& p) { p.tag64.back() += 1; }),
       ErrMalformedJWE()},
      {"tag of 12 bytes", mutate([](auto& p) { p.tag64 = p.tag64.substr(0, 16); }), ErrMalformedJWE()},
      {"iv of 16 bytes", opts([](auto& o) { o.ivBytes = 16; }), ErrMalformedJWE()},
      {"iv missing", mutate([](auto& p) { p.iv64 = ""; }), ErrMalformedJWE()},
  };
  // Every refusal must come with an empty plaintext as well as the expected error kind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(c.jwe));
    EXPECT_TRUE(ovrt::Is(err, c.want)) << ovrt::Text(err);
    EXPECT_TRUE(plain.empty());
  }
}

TEST(DecryptJWE, ChecksTheJSONSerialisation) {
  EVP_PKEY* pub = Quick().key.pkey;
  const jwetest::Parts good = jwetest::Encrypt(pub, "payload");
  jwetest::Options unprotectedZip;
  unprotectedZip.header = R"({"alg":"RSA-OAEP-256","enc":"A256GCM"})";
  const jwetest::Parts noZipHeader = jwetest::Encrypt(pub, "payload", unprotectedZip);
  auto flat = [&](json extra) { return good.Flattened(extra); };
  json recipient = {{"encrypted_key", good.key64}};

  struct Case {
    const char* name;
    std::string jwe;
    ovrt::Error want;
  };
  // An aad member is authenticated, so adding one after encryption fails as decryption, while one
  // that is not base64url is malformed. alg and enc may not appear both protected and elsewhere,
  // and zip and crit may not appear unprotected. recipients and a top-level encrypted_key exclude
  // each other. A recipient list that names no RSA-OAEP-256 is unsupported, not malformed.
  const Case cases[] = {
      {"not JSON", "{\"protected\":", ErrMalformedJWE()},
      {"aad added after encryption", good.Flattened(json::object(), jwetest::B64(std::string("x"))), ErrDecryptionFailed()},
      {"aad not base64url", good.Flattened(json::object(), "a+b"), ErrMalformedJWE()},
      {"ciphertext missing", [&] { json j = json::parse(flat({})); j.erase("ciphertext"); return j.dump(); }(), ErrMalformedJWE()},
      {"tag missing", [&] { json j = json::parse(flat({})); j.erase("tag"); return j.dump(); }(), ErrMalformedJWE()},
      {"ciphertext a number", flat({{"ciphertext", 5}}), ErrMalformedJWE()},
      {"empty protected", flat({{"protected", ""}}), ErrMalformedJWE()},
      {"unprotected not an object", flat({{"unprotected", "x"}}), ErrMalformedJWE()},
      {"alg also in the unprotected header", flat({{"unprotected", {{"alg", "RSA-OAEP-256"}}}}), ErrMalformedJWE()},
      {"enc also in the recipient header", flat({{"header", {{"enc", "A256GCM"}}}}), ErrMalformedJWE()},
      {"zip in the unprotected header", noZipHeader.Flattened({{"unprotected", {{"zip", "DEF"}}}}), ErrMalformedJWE()},
      {"crit in the unprotected header", flat({{"unprotected", {{"crit", {"b64"}}}}}), ErrMalformedJWE()},
      {"recipients together with encrypted_key", flat({{"recipients", {recipient}}}), ErrMalformedJWE()},
      {"empty recipients", [&] {
         json j = json::parse(flat({}));
         j.erase("encrypted_key");
         j["recipients"] = json::array();
         return j.dump();
       }(), ErrMalformedJWE()},
      {"recipient not an object", [&] {
         json j = json::parse(flat({}));
         j.erase("encrypted_key");
         j["recipients"] = {"x"};
         return j.dump();
       }(), ErrMalformedJWE()},
      {"no recipient names our algorithm", [&] {
         json j = json::parse(jwetest::Encrypt(pub, "payload", [] {
                                jwetest::Options o;
                                o.header = R"({"enc":"A256GCM","zip":"DEF"})";
                                return o;
                              }()).Flattened());
         j.erase("encrypted_key");
         j["recipients"] = {{{"header", {{"alg", "RSA-OAEP"}}}, {"encrypted_key", good.key64}},
                            {{"header", {{"alg", "ECDH-ES"}}}}};
         return j.dump();
       }(), ErrUnsupportedAlgorithm()},
      {"duplicate top-level member", "{\"iv\":\"AAAA\"," + flat({}).substr(1), ErrMalformedJWE()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(c.jwe));
    EXPECT_TRUE(ovrt::Is(err, c.want)) << ovrt::Text(err);
    EXPECT_TRUE(plain.empty());
  }
}

// The JSON serialisation is read as JSON is: names and values written with escapes are the same
// names and values, and the whole text is checked, members that decryption does not use included.
TEST(DecryptJWE, ReadsTheJSONSerialisationAsJSON) {
  EVP_PKEY* pub = Quick().key.pkey;
  const jwetest::Parts good = jwetest::Encrypt(pub, "payload");
  const std::string flat = good.Flattened();
  // "protected" and the ciphertext's first character written as \u escapes.
  std::string escaped = flat;
  escaped.replace(escaped.find("\"protected\""), 11, "\"\\u0070rotected\"");
  const size_t ct = escaped.find("\"ciphertext\":\"") + 14;
  escaped.replace(ct, 1, "\\u00" + [&] {
    char hex[3];
    // Two hex digits and the terminating NUL make the three bytes of `hex`.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(good.ciphertext64[0]));
    return std::string(hex);
  }());
  // 10,000 levels of nesting inside an unused member must be read through, and the JWE must still
  // decrypt.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // Splices one member in right after the opening brace of the good flattened JWE.
  auto with = [&](const std::string& member) { return "{" + member + "," + flat.substr(1); };
  auto withHeader = [&](const std::string& header) {
    jwetest::Options o;
    o.header = header;
    return jwetest::Encrypt(pub, "payload", o).Compact();
  };
  // The least number a double's rounding takes to infinity, to 49 digits (still above it), and
  // the largest double.
  const std::string pastMax = "1.79769313486231580793728971405303415079934132771e308";
  const std::string max = "1.7976931348623157e308";
  const std::string headerWith = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF",)";

  struct Case {
    const char* name;
    std::string jwe;
    ovrt::Error want;  // null: decrypts
  };
  // Numbers are read as doubles: the largest finite one passes, and anything that rounds to
  // infinity, 1e400 included, is malformed, in the serialisation and in the header alike. Names
  // are compared after escapes are resolved, so an escaped spelling still duplicates a plain one.
  // The duplicate check reaches nested objects, but the same name in two separate objects is
  // allowed.
  const Case cases[] = {
      {"names and values with escapes", escaped, nullptr},
      {"header names and values with escapes", withHeader(R"({"\u0061lg":"RSA-OAEP-256","enc":"A256\u0047CM","zip":"DEF"})"),
       nullptr},
      {"the largest double", with("\"x\":" + max), nullptr},
      {"the largest double, in the protected header", withHeader(headerWith + "\"x\":" + max + "}"), nullptr},
      {"a number that rounds to infinity", with("\"x\":" + pastMax), ErrMalformedJWE()},
      {"a number that rounds to infinity, in the protected header", withHeader(headerWith + "\"x\":" + pastMax + "}"),
       ErrMalformedJWE()},
      {"a top-level name given twice, once with escapes", "{\"\\u0069v\":\"AAAA\"," + flat.substr(1), ErrMalformedJWE()},
      {"a name given twice, both with escapes", with(R"("x":{"\u0061b":1,"a\u0062":2})"), ErrMalformedJWE()},
      {"a name given twice with escapes, in the protected header", withHeader(headerWith + R"("\u007aip":"DEF"})"),
       ErrMalformedJWE()},
      {"a protected name in the unprotected header, with escapes", with(R"("unprotected":{"\u0061lg":"RSA-OAEP-256"})"),
       ErrMalformedJWE()},
      {"a member nested 10,000 deep", with("\"x\":" + deep), nullptr},
      {"unused members of every kind", with(R"("x":{"a":[1,-2.5e3,true,false,null,"\ud83d\ude00é"],"b":{}})"), nullptr},
      {"a name given twice inside an unused member", with(R"("x":{"a":1,"\u0061":2})"), ErrMalformedJWE()},
      {"the same name in two objects", with(R"("x":[{"a":1},{"a":2}])"), nullptr},
      {"a number out of range", with(R"("x":1e400)"), ErrMalformedJWE()},
      {"a lone surrogate", with(R"("x":"\udc00")"), ErrMalformedJWE()},
      {"invalid UTF-8", with("\"x\":\"\xc0\xaf\""), ErrMalformedJWE()},
      {"an unclosed member", with(std::string("\"x\":") + std::string(100, '[')), ErrMalformedJWE()},
      {"text after the object", flat + "{}", ErrMalformedJWE()},
  };
  // Cases with a null `want` must decrypt to the payload; the others need only the error kind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(c.jwe));
    if (c.want == nullptr) {
      ASSERT_EQ(err, nullptr) << ovrt::Text(err);
      EXPECT_EQ(AsString(plain), "payload");
    } else {
      EXPECT_TRUE(ovrt::Is(err, c.want)) << ovrt::Text(err);
    }
  }
}

// What a JWE may carry is bounded before it is decoded: a header of 16 KiB at most, and a quoted
// piece of input in an error's text.
TEST(DecryptJWE, BoundsItsHeadersAndTheInputItQuotes) {
  EVP_PKEY* pub = Quick().key.pkey;
  // A protected header whose encoding is `encoded` bytes long, padded with a member of its own.
  auto padded = [&](size_t encoded) {
    // Grows the header until its unpadded base64url length, ceil(4·L/3) for L = h.size() + 2 (the
    // closing quote and brace still to come), reaches `encoded`. For example, L = 12288 gives
    // exactly 16384, and L = 12289 gives 16386.
    std::string h = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF","x":")";
    while ((h.size() + 2) * 4 / 3 + ((h.size() + 2) % 3 != 0) < encoded) h += 'y';
    jwetest::Options o;
    o.header = h + "\"}";
    return jwetest::Encrypt(pub, "payload", o).Compact();
  };
  // At 16384 encoded bytes the header opens. 16385 is no possible base64url length, so 16386 is
  // the first length past the bound.
  auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(padded(16384)));
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  EXPECT_EQ(AsString(plain), "payload");
  EXPECT_TRUE(ovrt::Is(DecryptJWE(Quick().dec.get(), AsBytes(padded(16386))).second, ErrMalformedJWE()));

  // A 20,000-character member in the unprotected header is refused as malformed, though decryption
  // does not use it.
  const jwetest::Parts good = jwetest::Encrypt(pub, "payload");
  const std::string longText(20000, 'z');
  EXPECT_TRUE(ovrt::Is(DecryptJWE(Quick().dec.get(), AsBytes(good.Flattened({{"unprotected", {{"x", longText}}}}))).second,
                       ErrMalformedJWE()));
  jwetest::Options zip;
  // An unsupported zip name of 10,000 characters; the error text stays under 200 characters, so
  // the quoted name is cut.
  zip.header = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":")" + std::string(10000, 'Z') + "\"}";
  const ovrt::Error zipErr = DecryptJWE(Quick().dec.get(), AsBytes(jwetest::Encrypt(pub, "payload", zip).Compact())).second;
  EXPECT_TRUE(ovrt::Is(zipErr, ErrUnsupportedAlgorithm())) << ovrt::Text(zipErr);
  EXPECT_LT(ovrt::Text(zipErr).size(), 200u);
}

// A size limit holds to the byte from 0 up: an empty plaintext is within any limit, and any byte
// past it is refused, whatever the inflater's buffer and probe sizes are.
TEST(DecryptJWE, KeepsItsSizeLimitToTheByteFromZero) {
  // Limits 0, 1 and 2 against sizes at, just past and well past them. A size equal to the limit
  // must pass, and one byte more must fail with the exact message.
  EVP_PKEY* pub = Quick().key.pkey;
  for (size_t limit : {size_t{0}, size_t{1}, size_t{2}}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{65}, size_t{66}, size_t{200}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes under a limit of " + std::to_string(limit));
      const std::string payload = Payload(size);
      const std::string jwe = jwetest::Encrypt(pub, payload).Compact();
      auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(jwe), limit);
      // DecodeRowBatch under the same limit must refuse the same oversized payloads. Beyond that,
      // only the empty payload is checked, and it must decode without error.
      auto [batch, batchErr] = DecodeRowBatch(Quick().dec.get(), AsBytes(jwe), limit);
      if (size <= limit) {
        ASSERT_EQ(err, nullptr) << ovrt::Text(err);
        EXPECT_EQ(AsString(plain), payload);
      } else {
        EXPECT_TRUE(ovrt::Is(err, ErrInflatedTooLarge())) << ovrt::Text(err);
        EXPECT_EQ(ovrt::Text(err), "JWE payload inflates beyond the size limit: " + std::to_string(limit) + " bytes");
        EXPECT_TRUE(plain.empty());
        EXPECT_TRUE(ovrt::Is(batchErr, ErrInflatedTooLarge())) << ovrt::Text(batchErr);
      }
      if (size == 0) {
        EXPECT_EQ(batchErr, nullptr) << ovrt::Text(batchErr);
      }
    }
  }
}

// A JWE lists a handful of recipients at most: at the bound it opens, past it it is refused as
// malformed while it is read, before any key is tried (so a wrong key fails the same way), whether
// the recipients name our algorithm or not.
TEST(DecryptJWE, RefusesMoreRecipientsThanAHandful) {
  EVP_PKEY* pub = Quick().key.pkey;
  // Static, so this second 2048-bit key is made once even if the test runs again.
  static const jwetest::TestKey other = jwetest::MakeTestKey();
  const auto wrongKey = DecryptionOptions::New(other.privateJwk, "RSA-OAEP-256", "A256GCM", "DEF");
  jwetest::Options o;
  o.header = R"({"enc":"A256GCM","zip":"DEF"})";
  const jwetest::Parts ours = jwetest::Encrypt(pub, "payload", o);
  const std::string foreignKey = jwetest::Encrypt(other.pkey, "payload", o).key64;
  // `n` recipients, ours last; the others name `alg` with a key of their own.
  auto general = [&](size_t n, const char* alg) {
    json recipients = json::array();
    // n − 1 foreign recipients, each naming `alg` and carrying a key wrapped for `other`, then
    // ours last.
    for (size_t i = 0; i + 1 < n; ++i) recipients.push_back({{"header", {{"alg", alg}}}, {"encrypted_key", foreignKey}});
    recipients.push_back({{"header", {{"alg", "RSA-OAEP-256"}}}, {"encrypted_key", ours.key64}});
    return json{{"protected", ours.header64}, {"recipients", recipients}, {"iv", ours.iv64},
                {"ciphertext", ours.ciphertext64}, {"tag", ours.tag64}}.dump();
  };
  for (const char* alg : {"RSA-OAEP-256", "RSA1_5"}) {
    SCOPED_TRACE(alg);
    // At exactly kMaxRecipients the JWE opens, whether the others name RSA-OAEP-256 or RSA1_5.
    auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(general(jwe::kMaxRecipients, alg)));
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_EQ(AsString(plain), "payload");
    const std::string past = general(jwe::kMaxRecipients + 1, alg);
    // One recipient more gives the same text under the wrong key too, so the count is refused
    // before any key decides the result.
    for (const DecryptionOptions* key : {Quick().dec.get(), wrongKey.get()}) {
      const ovrt::Error pastErr = DecryptJWE(key, AsBytes(past)).second;
      EXPECT_TRUE(ovrt::Is(pastErr, ErrMalformedJWE())) << ovrt::Text(pastErr);
      EXPECT_EQ(ovrt::Text(pastErr), "malformed JWE: more than " + std::to_string(jwe::kMaxRecipients) + " recipients");
    }
  }
}

// The protected header's bound holds for its value, escapes resolved, and is checked before the
// value is copied: a value past it written with an escape is refused having copied nothing, and
// one within it opens however long its escapes make its text.
TEST(DecryptJWE, BoundsAnEscapedProtectedHeaderBeforeCopyingIt) {
  EVP_PKEY* pub = Quick().key.pkey;
  // The flattened JWE with its protected header's value written with escapes: every character
  // (`all`) or only the first.
  auto escaped = [](const jwetest::Parts& parts, bool all) {
    std::string value;
    for (size_t i = 0; i < parts.header64.size(); ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(parts.header64[i]));
      value += i == 0 || all ? std::string(hex) : std::string(1, parts.header64[i]);
    }
    std::string text = parts.Flattened();
    // Replaces the first place the encoded header appears in the flattened text with its escaped
    // form.
    const size_t at = text.find(parts.header64);
    return text.replace(at, parts.header64.size(), value);
  };
  // A protected header whose encoding is `encoded` bytes long.
  auto padded = [&](size_t encoded) {
    std::string h = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF","x":")";
    while ((h.size() + 2) * 4 / 3 + ((h.size() + 2) % 3 != 0) < encoded) h += 'y';
    jwetest::Options o;
    o.header = h + "\"}";
    return jwetest::Encrypt(pub, "payload", o);
  };
  struct Case {
    const char* name;
    std::string jwe;
    bool opens;
  };
  jwetest::Parts huge = jwetest::Encrypt(pub, "payload");
  // 4 << 20 = 4,194,304 extra characters, so a copy of the value would show in the room's peak as
  // megabytes.
  huge.header64 += std::string(4 << 20, 'A');
  const Case cases[] = {
      {"one escape", escaped(jwetest::Encrypt(pub, "payload"), false), true},
      {"at the bound, every character escaped", escaped(padded(16384), true), true},
      {"past the bound, every character escaped", escaped(padded(16388), true), false},
      {"4 MiB after one escape", escaped(huge, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh room for each case; the refused ones must keep its peak under 4 KiB, well below even
    // the 16388 bytes of a copied value.
    ovrt::Room room;
    ovrt::Room::Scope scope(room);
    auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(c.jwe));
    if (c.opens) {
      ASSERT_EQ(err, nullptr) << ovrt::Text(err);
      EXPECT_EQ(AsString(plain), "payload");
      continue;
    }
    EXPECT_EQ(ovrt::Text(err), "malformed JWE: protected header is longer than 16384 bytes");
    EXPECT_LT(room.Peak(), size_t{4} << 10);
  }
}

// A header's JSON is one object and nothing else: a byte-order mark before it, or a NUL and more
// after it, is refused, as a NUL after the JSON serialisation's object is.
TEST(DecryptJWE, RefusesAByteOrderMarkOrANulAroundTheJSON) {
  EVP_PKEY* pub = Quick().key.pkey;
  const std::string header = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF"})";
  auto withHeader = [&](const std::string& h) {
    jwetest::Options o;
    o.header = h;
    return jwetest::Encrypt(pub, "payload", o);
  };
  // Built with an explicit length of 8: the constructor from a plain literal would stop at the NUL
  // and give an empty string.
  const std::string nulAfter = std::string("\0garbage", 8);
  struct Case {
    const char* name;
    std::string jwe;
  };
  const Case cases[] = {
      {"a byte-order mark before the protected header, compact", withHeader("\xEF\xBB\xBF" + header).Compact()},
      {"a byte-order mark before the protected header, flattened", withHeader("\xEF\xBB\xBF" + header).Flattened()},
      {"a NUL after the protected header, compact", withHeader(header + nulAfter).Compact()},
      {"a NUL after the protected header, flattened", withHeader(header + nulAfter).Flattened()},
      {"a NUL after the JSON serialisation", withHeader(header).Flattened() + nulAfter},
  };
  // The unchanged flattened JWE opens, so each refusal below comes only from the added bytes.
  ASSERT_EQ(DecryptJWE(Quick().dec.get(), AsBytes(withHeader(header).Flattened())).second, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(c.jwe));
    EXPECT_TRUE(ovrt::Is(err, ErrMalformedJWE())) << ovrt::Text(err);
    EXPECT_TRUE(plain.empty());
  }
}

// Whatever size the inflater expects, it gives the plaintext, and no more than the limit.
TEST(InflateJWE, GivesThePlaintextWhateverSizeItExpects) {
  const std::string text = [] {
    std::string s;
    // About 300,000 bytes of "row N;" pieces with N mod 100000, so the text compresses but not
    // trivially.
    for (size_t i = 0; s.size() < 300000; ++i) s += "row " + std::to_string(i * 7919 % 100000) + ";";
    return s;
  }();
  const std::string deflated = jwetest::RawDeflate(text);
  // Expected sizes from 0 up to ten times the real one, including one each side of it; the
  // expectation must not change the output.
  for (size_t expected : {size_t{0}, size_t{1}, text.size() - 1, text.size(), text.size() + 1, 10 * text.size()}) {
    SCOPED_TRACE(expected);
    auto [plain, err] = InflateJWE(AsBytes(deflated), kMaxInflatedSize, expected);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_EQ(AsString(plain), text);
    // Limits of text.size() − 1 and text.size() show that the limit counts inflated bytes exactly,
    // whatever size was expected.
    EXPECT_TRUE(ovrt::Is(InflateJWE(AsBytes(deflated), text.size() - 1, expected).second, ErrInflatedTooLarge()));
    EXPECT_EQ(InflateJWE(AsBytes(deflated), text.size(), expected).second, nullptr);
  }
}

TEST(DecryptJWE, RefusesBadOrOversizedCompressedPayloads) {
  EVP_PKEY* pub = Quick().key.pkey;
  // Encrypt already-"compressed" bytes by hand: no compression by the encryptor, but a header
  // that says DEF.
  jwetest::Options o;
  // Turns the encryptor's compression off, so the ciphertext holds exactly the bytes given while
  // the header still names DEF.
  o.compress = false;
  auto encrypt = [&](const std::string& deflated) { return jwetest::Encrypt(pub, deflated, o).Compact(); };
  // 1 MiB of zero bytes deflates to a short stream, so the limit cases test inflated size, not
  // ciphertext size.
  const std::string zeros(1 << 20, '\0');
  const std::string deflated = jwetest::RawDeflate(zeros);

  struct Case {
    const char* name;
    std::string jwe;
    size_t limit;
    ovrt::Error want;  // null: success
  };
  const Case cases[] = {
      {"exactly at the limit", encrypt(deflated), zeros.size(), nullptr},
      {"one byte over the limit", encrypt(deflated), zeros.size() - 1, ErrInflatedTooLarge()},
      {"far over the limit", encrypt(deflated), 4096, ErrInflatedTooLarge()},
      {"not DEFLATE", encrypt("this is not deflate"), kMaxInflatedSize, ErrMalformedJWE()},
      {"truncated stream", encrypt(deflated.substr(0, deflated.size() / 2)), kMaxInflatedSize, ErrMalformedJWE()},
      {"data after the stream", encrypt(deflated + "xx"), kMaxInflatedSize, ErrMalformedJWE()},
      {"empty ciphertext", encrypt(""), kMaxInflatedSize, ErrMalformedJWE()},
      {"zlib header (not raw)", [&] {
         // zlib's compress writes the zlib-wrapped format, with its header and checksum, which is
         // not the raw DEFLATE the decoder reads; compressBound gives room for the worst case.
         std::string z(compressBound(5), '\0');
         uLongf n = z.size();
         compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>("hello"), 5);
         z.resize(n);
         return encrypt(z);
       }(), kMaxInflatedSize, ErrMalformedJWE()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(c.jwe), c.limit);
    if (c.want == nullptr) {
      ASSERT_EQ(err, nullptr) << ovrt::Text(err);
      EXPECT_EQ(AsString(plain), zeros);
    } else {
      EXPECT_TRUE(ovrt::Is(err, c.want)) << ovrt::Text(err);
      EXPECT_TRUE(plain.empty());
    }
  }
  // Without a limit of the caller's, kMaxInflatedSize applies (16 KiB that would inflate to 16 MiB
  // and one byte).
  const std::string bomb = jwetest::RawDeflate(std::string(kMaxInflatedSize + 1, '\0'));
  // With no limit argument kMaxInflatedSize applies, so kMaxInflatedSize + 1 zeros are one byte
  // too many.
  auto [plain, err] = DecryptJWE(Quick().dec.get(), AsBytes(encrypt(bomb)));
  EXPECT_TRUE(ovrt::Is(err, ErrInflatedTooLarge())) << ovrt::Text(err);
  EXPECT_TRUE(plain.empty());
}

}  // namespace
}  // namespace ovapi::utils
