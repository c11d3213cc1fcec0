// A JWE encryptor for tests, written directly against OpenSSL's EVP interface and zlib. It shares
// no code with the decryptor under test (its own base64url, its own key reading), so a round trip
// checks the decryptor against an independent reading of the JWE format.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jwetest {

// Produces base64url without padding. EVP_EncodeBlock writes 4 characters for every 3 input bytes
// plus a terminating NUL, which is what the extra 1 in the buffer size is for. The result is then
// cut to the returned length, trailing '=' is stripped, and '+' and '/' are mapped to '-' and '_'.
inline std::string B64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}
inline std::string B64(const std::vector<uint8_t>& v) {
  return B64(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// Reverses B64: it maps the characters back and pads to a multiple of 4. EVP_DecodeBlock counts
// each '=' as a zero byte, so its length is always a multiple of 3. A two-character input, for
// example, gets pad 2 and decodes to 3 bytes, and 3 − 2 leaves its one real byte. A negative
// return throws.
inline std::vector<uint8_t> UnB64(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Reads a JWK member as base64url big-endian bytes into a newly allocated BIGNUM that the caller
// frees. jwk.at throws if the member is absent.
inline BIGNUM* MemberBN(const nlohmann::json& jwk, const char* name) {
  auto bytes = UnB64(jwk.at(name).get<std::string>());
  return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

// The RSA public key of a public (or private) JWK text.
inline EVP_PKEY* PublicKeyFromJWK(const std::string& text) {
  // Only "n" and "e" are read, so a private JWK text works as well. The caller owns the returned
  // key.
  auto jwk = nlohmann::json::parse(text);
  BIGNUM* n = MemberBN(jwk, "n");
  BIGNUM* e = MemberBN(jwk, "e");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    throw std::runtime_error("cannot build public key");
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return pkey;
}

inline std::string RawDeflate(std::string_view in) {
  z_stream zs{};
  // A window of −15 makes zlib write raw deflate with no zlib header or checksum, the form that
  // "zip":"DEF" names.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized by deflateBound so that one Z_FINISH call must end the stream. Anything
  // else is treated as failure.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A quick RSA key for tests (2048 bits: generating 4096-bit keys costs about a second each) with
// its private JSON Web Key text, written here independently of the library's writer.
struct TestKey {
  EVP_PKEY* pkey = nullptr;
  std::string privateJwk;
};
inline TestKey MakeTestKey(unsigned bits = 2048) {
  TestKey k;
  // The caller owns k.pkey.
  k.pkey = EVP_RSA_gen(bits);
  auto b64 = [&](const char* param) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k.pkey, param, &bn);
    // Each parameter is written big-endian at its minimal length before base64url, as JWK members
    // are.
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return B64(bytes);
  };
  nlohmann::json j = {{"kty", "RSA"},
                      {"n", b64(OSSL_PKEY_PARAM_RSA_N)},
                      {"e", b64(OSSL_PKEY_PARAM_RSA_E)},
                      {"d", b64(OSSL_PKEY_PARAM_RSA_D)},
                      {"p", b64(OSSL_PKEY_PARAM_RSA_FACTOR1)},
                      {"q", b64(OSSL_PKEY_PARAM_RSA_FACTOR2)},
                      {"dp", b64(OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                      {"dq", b64(OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                      {"qi", b64(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}};
  k.privateJwk = j.dump();
  return k;
}

struct Options {
  // The header is encoded exactly as given, so a test can declare an alg, enc or zip that
  // disagrees with compress, oaepDigest or cekBytes.
  std::string header = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF"})";
  bool compress = true;
  const char* oaepDigest = "SHA256";  // OAEP and MGF1 digest
  // A value of 16 selects AES-128-GCM in Encrypt. Any other size selects AES-256-GCM.
  size_t cekBytes = 32;
  size_t ivBytes = 12;
  std::string aad64;  // JSON serialisation's "aad" member (base64url), empty for none
};

// The five base64url parts of a JWE.
struct Parts {
  std::string header64, key64, iv64, ciphertext64, tag64;

  std::string Compact() const { return header64 + "." + key64 + "." + iv64 + "." + ciphertext64 + "." + tag64; }
  // Flattened JSON serialisation; `extra` members are merged into the top level.
  std::string Flattened(const nlohmann::json& extra = nlohmann::json::object(), const std::string& aad64 = "") const {
    nlohmann::json j = {{"protected", header64}, {"encrypted_key", key64}, {"iv", iv64},
                        {"ciphertext", ciphertext64}, {"tag", tag64}};
    if (!aad64.empty()) j["aad"] = aad64;
    // Members of `extra` replace same-named ones, so a test can overwrite a part.
    if (extra.is_object()) j.update(extra);
    return j.dump();
  }
};

// Each call draws a fresh random content key and IV. The content key is wrapped with RSA-OAEP
// using o.oaepDigest for both OAEP and MGF1.
inline Parts Encrypt(EVP_PKEY* pub, std::string_view payload, const Options& o = Options()) {
  Parts out;
  out.header64 = B64(o.header);
  std::vector<uint8_t> cek(o.cekBytes), iv(o.ivBytes);
  RAND_bytes(cek.data(), static_cast<int>(cek.size()));
  RAND_bytes(iv.data(), static_cast<int>(iv.size()));

  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  EVP_PKEY_encrypt_init(pctx);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md_name(pctx, o.oaepDigest, nullptr);
  EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, o.oaepDigest, nullptr);
  size_t keyLen = 0;
  // A call with a null output asks only for the wrapped key's size.
  EVP_PKEY_encrypt(pctx, nullptr, &keyLen, cek.data(), cek.size());
  std::vector<uint8_t> ek(keyLen);
  if (EVP_PKEY_encrypt(pctx, ek.data(), &keyLen, cek.data(), cek.size()) != 1) throw std::runtime_error("oaep");
  ek.resize(keyLen);
  EVP_PKEY_CTX_free(pctx);
  out.key64 = B64(ek);

  std::string plain = o.compress ? RawDeflate(payload) : std::string(payload);
  // The additional authenticated data is the encoded protected header text, followed by "." and
  // aad64 when the JSON "aad" member is used.
  std::string aad = out.header64 + (o.aad64.empty() ? "" : "." + o.aad64);
  const EVP_CIPHER* cipher = o.cekBytes == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, cipher, nullptr, nullptr, nullptr);
  // The IV length must be set before the key and IV are given, or ivBytes other than 12 would not
  // take effect.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, cek.data(), iv.data());
  int len = 0;
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size()));
  // GCM output is as long as its input. The extra 16 bytes only give Final room.
  std::vector<uint8_t> ct(plain.size() + 16);
  EVP_EncryptUpdate(c, ct.data(), &len, reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  int total = len;
  EVP_EncryptFinal_ex(c, ct.data() + total, &len);
  total += len;
  ct.resize(static_cast<size_t>(total));
  std::vector<uint8_t> tag(16);
  // The 16-byte tag is available only after EVP_EncryptFinal_ex has run.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  out.iv64 = B64(iv);
  out.ciphertext64 = B64(ct);
  out.tag64 = B64(tag);
  return out;
}

}  // namespace jwetest
