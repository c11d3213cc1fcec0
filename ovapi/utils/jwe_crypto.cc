// The cryptography of opening a JWE (jwe_crypto.h).
#include "ovapi/utils/jwe_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace ovapi::utils::jwe {
namespace {

// The deleters let each unique_ptr free its OpenSSL context on every return path, including the
// early failures.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

bool UnwrapKey(EVP_PKEY* pkey, std::span<const uint8_t> encrypted, std::span<uint8_t> scratch,
               std::array<uint8_t, kCEKBytes>* cek) {
  // The context is built from the key alone, with no library context or property query. Any
  // failure while setting up OAEP with SHA-256 as both the hash and the MGF1 hash returns false,
  // and the error queue is cleared so later OpenSSL calls on this thread see no stale entries.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  // outLen starts as scratch's capacity, and EVP_PKEY_decrypt replaces it with the length it
  // wrote. A result that decodes but is not exactly kCEKBytes long still counts as failure.
  size_t outLen = scratch.size();
  bool ok = EVP_PKEY_decrypt(ctx.get(), scratch.data(), &outLen, encrypted.data(), encrypted.size()) == 1 &&
            outLen == kCEKBytes;
  if (ok) std::copy_n(scratch.begin(), kCEKBytes, cek->begin());
  // Scratch is wiped on success and on failure alike, because it may hold the key.
  OPENSSL_cleanse(scratch.data(), scratch.size());
  ERR_clear_error();
  return ok;
}

bool OpenGCM(const std::array<uint8_t, kCEKBytes>& cek, const std::array<uint8_t, kIVBytes>& iv,
             std::initializer_list<std::string_view> aad, std::span<const uint8_t> ciphertext,
             const std::array<uint8_t, kTagBytes>& tag, std::span<uint8_t> plain) {
  // EVP_DecryptUpdate takes an int length, so the AAD and the ciphertext are fed in pieces of at
  // most 1 GiB, which stays under INT_MAX.
  constexpr size_t kChunk = size_t{1} << 30;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cek.data(), iv.data()) != 1) {
    ERR_clear_error();
    return false;
  }
  int len = 0;
  // With a null output, GCM takes each piece as additional data. The pieces are absorbed in order
  // as one concatenated string.
  for (std::string_view piece : aad) {
    for (size_t off = 0; off < piece.size(); off += kChunk) {
      size_t n = std::min(kChunk, piece.size() - off);
      if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(piece.data()) + off,
                            static_cast<int>(n)) != 1) {
        ERR_clear_error();
        return false;
      }
    }
  }
  size_t written = 0;
  bool ok = true;
  // Plain is written at the running offset `written`. GCM emits as many bytes as it is given, so
  // plain may alias the ciphertext.
  for (size_t off = 0; ok && off < ciphertext.size(); off += kChunk) {
    size_t n = std::min(kChunk, ciphertext.size() - off);
    ok = EVP_DecryptUpdate(ctx.get(), plain.data() + written, &len, ciphertext.data() + off, static_cast<int>(n)) == 1;
    written += static_cast<size_t>(len);
  }
  // The tag is copied because the control call takes a non-const pointer.
  uint8_t tagCopy[kTagBytes];
  std::copy(tag.begin(), tag.end(), tagCopy);
  uint8_t final[16];
  // The tag is set only after all the data and before Final, which fails when the tag does not
  // match. `written` must also cover every ciphertext byte.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tagCopy) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), final, &len) == 1 && written == ciphertext.size();
  // When plain is the ciphertext itself, a failure wipes the ciphertext too.
  if (!ok) OPENSSL_cleanse(plain.data(), plain.size());
  ERR_clear_error();
  return ok;
}

}  // namespace ovapi::utils::jwe
