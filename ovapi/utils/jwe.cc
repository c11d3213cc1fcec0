// Decryption of JSON Web Encryption objects (compact and JSON serialisation) with RSA-OAEP-256
// key management, A256GCM content encryption and optional raw-DEFLATE compression: the
// orchestration of the steps, each in a file of its own (the JOSE structure, its JSON texts read
// by the run time's reader, jose.h; the key's unwrapping and the content's decryption,
// jwe_crypto.h; inflation, inflate.h).
//
// What opening and inflating take is asked of the thread's room (runtime/room.h), looked up once
// here and handed to each step, before it is taken, in the allocator's bytes.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "ovapi/utils/crypto_internal.h"
#include "ovapi/utils/inflate.h"
#include "ovapi/utils/jose.h"
#include "ovapi/utils/jwe_crypto.h"
#include "runtime/base64.h"
#include "runtime/room.h"

namespace ovapi::utils {
namespace {

using namespace jwe;

// Recipients whose key management algorithm is `keyAlg`, into `candidates`; every header check is
// made before any decryption.
ovrt::Error Candidates(const Parsed& p, const std::string& keyAlg, Held<const Recipient*>* candidates,
                       bool* compressed) {
  if (p.hasShared) {
    if (ovrt::Error err = Shared(p.protectedHeader, p.shared)) return err;
  }
  for (const Recipient& r : p.recipients.v()) {
    bool ours = false;
    if (ovrt::Error err = CheckRecipient(p, r, keyAlg, &ours, compressed)) return err;
    if (!ours) continue;
    if (ovrt::Error err = candidates->Push(&r)) return err;
  }
  if (candidates->v().empty()) return Fail(ErrUnsupportedAlgorithm(), "no recipient uses \"" + Quoted(keyAlg) + "\"");
  return nullptr;
}

// What trying the candidates holds: the ciphertext (decrypted in place where one recipient is
// tried; several decrypt into a buffer of their own, since a failed try spoils what it
// decrypted), the encrypted key, OpenSSL's room for its result, and a copy of an escaped key.
struct Attempt {
  explicit Attempt(ovrt::Room* room) : ciphertext(room), plain(room), encryptedKey(room), scratch(room), keyOwned(room) {}
  Held<uint8_t> ciphertext, plain, encryptedKey, scratch;
  Held<char> keyOwned;
};

// Tries the candidates' encrypted keys in turn; *opened tells whether one decrypted the content.
// A key that does not unwrap is replaced by a random one, so that a bad key and a bad tag fail
// alike and at the same point (no padding oracle); a key whose length is not the modulus's (which
// anyone can see) is not tried.
ovrt::Error TryCandidates(const Parsed& p, const std::vector<const Recipient*>& candidates, EVP_PKEY* pkey,
                          const Content& content, Attempt* a, bool* opened) {
  const bool inPlace = candidates.size() == 1;
  const size_t modulus = a->scratch.v().size();
  *opened = false;
  for (const Recipient* r : candidates) {
    std::string_view key64;
    if (ovrt::Error err = Unescaped(r->encryptedKey, &a->keyOwned, &key64)) return err;
    size_t keyLen = 0;
    if (!B64Length(key64, &keyLen)) return Malformed("encrypted_key is not base64url");
    if (keyLen != modulus) continue;
    a->encryptedKey.v().resize(modulus);
    if (!ovrt::base64::DecodeInto(key64, ovrt::base64::Alphabet::URL, a->encryptedKey.v())) {
      return Malformed("encrypted_key is not base64url");  // checked above: not reached
    }
    std::array<uint8_t, kCEKBytes> cek{};
    if (!UnwrapKey(pkey, a->encryptedKey.v(), a->scratch.v(), &cek)) {
      if (RAND_bytes(cek.data(), static_cast<int>(cek.size())) != 1) {
        ERR_clear_error();
        cek.fill(0);
      }
    }
    std::vector<uint8_t>& out = inPlace ? a->ciphertext.v() : a->plain.v();
    if (!inPlace) out.resize(a->ciphertext.v().size());
    const std::string_view dot = p.hasAAD ? "." : "";
    *opened = OpenGCM(cek, content.iv, {p.protected64, dot, p.hasAAD ? p.aad64 : std::string_view()},
                      a->ciphertext.v(), content.tag, out);
    OPENSSL_cleanse(cek.data(), cek.size());
    if (*opened) return nullptr;
  }
  return nullptr;
}

// The room given back when it goes.
struct GiveBack {
  ovrt::Room* room;
  size_t n;
  ~GiveBack() {
    if (room != nullptr) room->Give(n);
  }
};

}  // namespace

ovrt::Result<OpenedJWE> OpenJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data) {
  if (decOpts == nullptr) return {{}, Fail(ErrInvalidJWK(), "no decryption key")};
  if (decOpts->keyErr_) return {{}, decOpts->keyErr_};
  if (decOpts->KeyAlg() != kKeyAlg) {
    return {{}, Fail(ErrUnsupportedAlgorithm(), "key management algorithm \"" + decOpts->KeyAlg() + "\"")};
  }

  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return {{}, Malformed("empty input")};

  // Everything below is asked of the room before it is taken; only the content stays.
  ovrt::Room* room = ovrt::Room::Current();
  Parsed p(room);
  p.textAt = static_cast<size_t>(text.data() - reinterpret_cast<const char*>(data.data()));
  ovrt::Error err = text.front() == '{' ? ParseJSON(text, &p) : ParseCompact(text, &p);
  if (err) return {{}, err};
  Held<const Recipient*> candidates(room);
  bool compressed = false;
  if ((err = Candidates(p, decOpts->KeyAlg(), &candidates, &compressed))) return {{}, err};

  Content content;
  if ((err = DecodeContent(p, &content))) return {{}, err};
  Attempt a(room);
  if ((err = DecodeHeld(p.ciphertext64, "ciphertext", &a.ciphertext))) return {{}, err};
  const bool inPlace = candidates.v().size() == 1;
  if (!inPlace && (err = a.plain.Reserve(a.ciphertext.v().size()))) return {{}, err};
  // The key's unwrapping: the encrypted key, OpenSSL's room for its result, and what OpenSSL
  // allocates for itself.
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(decOpts->key_->pkey));
  if ((err = a.encryptedKey.Reserve(modulus)) || (err = a.scratch.Reserve(modulus))) return {{}, err};
  a.scratch.v().resize(modulus);
  const size_t openssl = OpenSSLReserve(modulus);
  if (room != nullptr && !room->Take(openssl)) return {{}, ovrt::ErrNoRoom};
  GiveBack opensslBack{room, room != nullptr ? openssl : 0};

  bool opened = false;
  if ((err = TryCandidates(p, candidates.v(), decOpts->key_->pkey, content, &a, &opened))) return {{}, err};
  if (!opened) return {{}, Fail(ErrDecryptionFailed(), "the content does not decrypt with this key")};
  ovrt::Bytes result;
  (inPlace ? a.ciphertext : a.plain).Keep(&result);
  return {OpenedJWE{std::move(result), compressed}, nullptr};
}

ovrt::Result<ovrt::Bytes> InflateJWE(std::span<const uint8_t> content, size_t maxInflatedSize, size_t expectedSize) {
  return Inflate(content, std::min(maxInflatedSize, kMaxInflatedSize), expectedSize, ovrt::Room::Current());
}

ovrt::Result<ovrt::Bytes> DecryptJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data,
                                     size_t maxInflatedSize) {
  auto [opened, err] = OpenJWE(decOpts, data);
  if (err) return {{}, err};
  if (!opened.compressed) return {std::move(opened.content), nullptr};
  return InflateJWE(opened.content, maxInflatedSize);
}

}  // namespace ovapi::utils
