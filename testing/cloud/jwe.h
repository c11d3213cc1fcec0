// JSON Web Encryption of row batches, as a cluster's Tamrik makes them.
//
// The stand-in cloud encrypts each row batch to the public key that the script request carries
// (its JSON Web Key), with key management "RSA-OAEP-256", content encryption "A256GCM" and "DEF"
// compression (raw DEFLATE before encryption). This is written directly on OpenSSL and zlib and
// shares no code with the client library's decryption, so the two check each other.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace standin {

enum class JWEForm {
  Compact,     // header.encrypted_key.iv.ciphertext.tag
  FlattenedJSON,  // {"protected":…,"encrypted_key":…,"iv":…,"ciphertext":…,"tag":…}
};

// An RSA public key read from JSON Web Key text (members "kty" = "RSA", "n" and "e").
class JWEEncrypter {
 public:
  JWEEncrypter() = default;
  JWEEncrypter(JWEEncrypter&&) noexcept;
  JWEEncrypter& operator=(JWEEncrypter&&) noexcept;
  ~JWEEncrypter();

  // Reads the public key. Fails for text that is not an RSA JSON Web Key.
  ovrt::Error Init(std::string_view jwkPublic);

  // Encrypts `payload` with a fresh content key and IV.
  ovrt::Result<std::string> Encrypt(std::string_view payload, JWEForm form = JWEForm::Compact) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// base64url without padding (RFC 4648, section 5).
std::string Base64URL(std::string_view data);
// Decodes base64url without padding; false on any text that Base64URL cannot give.
bool Base64URLDecode(std::string_view text, std::string* out);

}  // namespace standin
