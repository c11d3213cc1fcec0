/*
 * Turns a JSON Web Key into an OpenSSL RSA public key and uses it to build JWE tokens. Init reads
 * "n" and "e" from the key's JSON, decodes them from base64url, and builds an EVP_PKEY that key_
 * then owns. Encrypt makes a fresh 32-byte content key and IV, wraps the content key with RSA-OAEP
 * (SHA-256 digest and MGF1), compresses the payload with raw DEFLATE, and encrypts it with
 * AES-256-GCM, using the protected header's base64url text as additional data. It then joins the
 * five base64url parts in compact or flattened JSON form. Encrypt fails with "no key" until an
 * Init call has succeeded.
 */
#include "testing/cloud/jwe.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "runtime/base64.h"

namespace standin {
namespace {

// key_ is kept as void* so the header needs no OpenSSL include; this turns it back into a key
// pointer.
EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

// Raw DEFLATE (RFC 1951), as the "DEF" compression of a JWE asks.
bool deflateRaw(std::string_view in, std::string* out) {
  z_stream zs{};
  // windowBits -15 asks zlib for a raw stream with no zlib header or checksum, which is what "DEF"
  // expects.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // A single deflate call with Z_FINISH must fit all output in one go, so the buffer is
  // deflateBound's worst case plus slack; rc is Z_STREAM_END only when the stream was completed.
  out->resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  // Trims the buffer to the bytes actually written.
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

std::string Base64URL(std::string_view data) { return ovrt::base64::Encode(data, ovrt::base64::Alphabet::URL); }

bool Base64URLDecode(std::string_view text, std::string* out) {
  return ovrt::base64::Decode(text, ovrt::base64::Alphabet::URL, out);
}

// The source is left null, so its destructor frees nothing and the key has one owner.
JWEEncrypter::JWEEncrypter(JWEEncrypter&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
JWEEncrypter& JWEEncrypter::operator=(JWEEncrypter&& o) noexcept {
  // A swap hands this object's old key to the source, whose destructor then frees it.
  std::swap(key_, o.key_);
  return *this;
}
JWEEncrypter::~JWEEncrypter() { EVP_PKEY_free(pkey(key_)); }

ovrt::Error JWEEncrypter::Init(std::string_view jwkPublic) {
  // Parsing without exceptions yields a discarded value on bad text, and that value fails the
  // is_object test below.
  nlohmann::json jwk = nlohmann::json::parse(jwkPublic, nullptr, /*allow_exceptions=*/false);
  if (!jwk.is_object() || jwk.value("kty", "") != "RSA" || !jwk.contains("n") || !jwk.contains("e") ||
      !jwk["n"].is_string() || !jwk["e"].is_string()) {
    return ovrt::New("stand-in: the request's key is not an RSA JSON Web Key");
  }
  std::string n, e;
  if (!Base64URLDecode(jwk["n"].get<std::string>(), &n) || !Base64URLDecode(jwk["e"].get<std::string>(), &e)) {
    return ovrt::New("stand-in: bad base64url in the request's key");
  }
  // BN_bin2bn reads the decoded modulus and exponent as big-endian unsigned bytes.
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failing step, and params is assigned inside it; the frees that
  // follow run on every path and accept null.
  bool ok = bn && be && bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  BN_free(bn);
  BN_free(be);
  if (!ok) {
    EVP_PKEY_free(key);
    return ovrt::New("stand-in: cannot make an RSA key from the request's key");
  }
  // The old key is replaced only after the new one is fully built, so a failed Init keeps any
  // earlier key.
  EVP_PKEY_free(pkey(key_));
  key_ = key;
  return nullptr;
}

ovrt::Result<std::string> JWEEncrypter::Encrypt(std::string_view payload, JWEForm form) const {
  auto fail = [](const char* what) { return ovrt::Result<std::string>{"", ovrt::Errorf("stand-in JWE: %s", what)}; };
  if (key_ == nullptr) return fail("no key");

  // The header is fixed, so protectedB64, which is also the GCM additional data, is the same on
  // every call.
  const std::string header = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF"})";
  const std::string protectedB64 = Base64URL(header);

  // 32 bytes is the AES-256 key size, 12 bytes is the GCM IV length set below, and 16 bytes is the
  // full GCM tag.
  unsigned char cek[32], iv[12], tag[16];
  if (RAND_bytes(cek, sizeof cek) != 1 || RAND_bytes(iv, sizeof iv) != 1) return fail("no random bytes");

  // Key management: RSAES-OAEP with SHA-256 and MGF1 with SHA-256.
  std::string encryptedKey;
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey(key_), nullptr);
    size_t outLen = 0;
    // The first EVP_PKEY_encrypt call, with a null output, only reports the maximum length; the
    // second call writes the data and may shorten outLen.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_encrypt(ctx, nullptr, &outLen, cek, sizeof cek) == 1;
    if (ok) {
      encryptedKey.resize(outLen);
      ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(encryptedKey.data()), &outLen, cek,
                            sizeof cek) == 1;
      encryptedKey.resize(outLen);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return fail("RSA-OAEP-256 failed");
  }

  std::string compressed;
  if (!deflateRaw(payload, &compressed)) return fail("DEFLATE failed");

  // Content encryption: AES-256-GCM, the protected header's base64url text as additional data.
  std::string ciphertext(compressed.size(), '\0');
  {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    // The first update has a null output, which feeds protectedB64 in as additional data; the
    // second update encrypts the compressed payload.
    bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, sizeof iv, nullptr) == 1 &&
              EVP_EncryptInit_ex(c, nullptr, nullptr, cek, iv) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(protectedB64.data()),
                                static_cast<int>(protectedB64.size())) == 1 &&
              EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ciphertext.data()), &len,
                                reinterpret_cast<const unsigned char*>(compressed.data()),
                                static_cast<int>(compressed.size())) == 1;
    total = len;
    // Final writes after the bytes already produced; for GCM it adds nothing, and the tag is read
    // only after it.
    ok = ok && EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ciphertext.data()) + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return fail("A256GCM failed");
    ciphertext.resize(static_cast<size_t>(total));
  }

  const std::string ek = Base64URL(encryptedKey);
  const std::string ivB64 = Base64URL(std::string_view(reinterpret_cast<char*>(iv), sizeof iv));
  const std::string ct = Base64URL(ciphertext);
  const std::string tagB64 = Base64URL(std::string_view(reinterpret_cast<char*>(tag), sizeof tag));
  // Compact form joins header, encrypted key, IV, ciphertext and tag with dots, in that order.
  if (form == JWEForm::Compact) {
    return {protectedB64 + "." + ek + "." + ivB64 + "." + ct + "." + tagB64, nullptr};
  }
  // The object's members come out in nlohmann's sorted key order, not the order written here.
  nlohmann::json j = {{"protected", protectedB64}, {"encrypted_key", ek}, {"iv", ivB64},
                      {"ciphertext", ct},          {"tag", tagB64}};
  return {j.dump(), nullptr};
}

}  // namespace standin
