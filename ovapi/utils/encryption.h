// Encryption of script results: the key pair that a Tamrik client sends the public half of, and
// the decryption of the JSON Web Encryption (JWE) objects in which the Tamrik returns row batches.
//
// Public API (namespace ovapi::utils):
//
//   struct EncryptionOptions { JwkKey, KeyAlg, ContentAlg, CompressionAlg }
//       What travels with a script request: the PUBLIC key as a JSON Web Key text and the three
//       algorithm names. Fills tamrikpb::ExecuteScriptRequest_EncryptionOptions field by field
//       (see ToProto in ovapi/utils/rowbatch.h).
//
//   class DecryptionOptions
//       What stays in the client: the PRIVATE key and the same three algorithm names. It has no
//       text form on purpose (no String(), no operator<<): the private key must never reach a log
//       or a printed record. Immutable after construction and safe to share between threads.
//       DecryptionOptions::New(privateJwk, keyAlg, contentAlg, compressionAlg) builds one from a
//       private JSON Web Key text; it never fails: a key that cannot be read is kept as an error
//       that every DecryptJWE with these options returns. The text is read as strict JSON: one
//       object, blanks (space, tab, line feed, carriage return) around it and nothing else, so a
//       byte-order mark before it is refused, as are ill-formed UTF-8, escapes of half a
//       surrogate pair, numbers beyond a double's range and a member name given twice. A text
//       that is not such an object gives an ErrInvalidJWK error that says why and at which byte
//       offset, quoting nothing of the key.
//
//   ovrt::Result<KeyPairOptions> CreateEncryptionOptions(const ovrt::Context& ctx = {});
//       A fresh RSA-4096 key pair (two primes, e = 65537, from the system's secure random
//       source): KeyPairOptions{EncOpts (public JWK), DecOpts (private key)}, with the
//       algorithm names "RSA-OAEP-256", "A256GCM" and "DEF". Every call gets a new pair of its
//       own, taken from the process's key supply (ovapi/utils/key_supply.h), which generates
//       pairs ahead of demand; no pair is ever given to two callers. A call that has to wait for
//       a pair ends with ctx's error as soon as ctx is cancelled or its deadline passes.
//
//   ovrt::Result<KeyPairOptions> GenerateEncryptionOptions(const std::atomic<bool>* stop = nullptr);
//       Generates one such pair now, on the calling thread (what the key supply runs). When
//       `stop` becomes true the generation is abandoned and gives an ErrKeyGeneration error.
//       The pair is ready to use: the one-time set-up of the private key's operations (the
//       Montgomery contexts and blinding values that OpenSSL makes on a key's first use, for this
//       thread and for all others) is done here, by unwrapping a random secret wrapped to the
//       public key, which also checks the pair; a pair that fails the check is an ErrKeyGeneration
//       error.
//       The public JWK text is {"e":…,"kty":"RSA","n":…} and the private one
//       {"d":…,"dp":…,"dq":…,"e":…,"kty":"RSA","n":…,"p":…,"q":…,"qi":…}: members in ascending
//       name order, no white space, integers as unpadded base64url of their minimal big-endian
//       bytes.
//
//   ovrt::Result<ovrt::Bytes> DecryptJWE(const DecryptionOptions* decOpts,
//                                        std::span<const uint8_t> data,
//                                        size_t maxInflatedSize = kMaxInflatedSize);
//       The plaintext of one JWE, in compact serialisation or in JSON serialisation (general or
//       flattened; chosen by whether the first non-blank character is '{'). The key management
//       algorithm must be decOpts' KeyAlg and that must be "RSA-OAEP-256" (RSAES-OAEP, SHA-256,
//       MGF1-SHA-256); content encryption must be "A256GCM" (96-bit IV, 128-bit tag, the
//       protected header and any JSON "aad" as additional data); "zip" must be "DEF" (raw
//       DEFLATE, inflated to at most min(maxInflatedSize, kMaxInflatedSize) bytes) or absent,
//       and only in the protected header; a "crit" header is refused. Any failed check gives an
//       error and no plaintext.
//
//   ovrt::Result<OpenedJWE> OpenJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data);
//   ovrt::Result<ovrt::Bytes> InflateJWE(std::span<const uint8_t> content, size_t maxInflatedSize,
//                                        size_t expectedSize = 0);
//       DecryptJWE in its two steps, for a caller that keeps the opened content between them (a
//       decryption stopped for want of memory is taken up again without a second RSA
//       operation). OpenJWE makes every check and decrypts: OpenedJWE{content, compressed}.
//       InflateJWE inflates compressed content as DecryptJWE does; `expectedSize` (0: not known)
//       is what the caller expects it to inflate to, the size of the first buffer.
//       What a JWE may carry is bounded before it is decoded: a header (the protected one as
//       encoded, the others as written) of at most 16 KiB; at most four recipients listed; an
//       encrypted key not as long as the key's modulus is not decoded (that recipient is not
//       tried). Past a bound the JWE is malformed. A plaintext longer than the inflate limit (of
//       any size, 0 included) is ErrInflatedTooLarge.
//       Both ask the room set on the thread (runtime/room.h), if any, before they allocate, in
//       the allocator's bytes: OpenJWE for what reading the JSON texts keeps (the names of the
//       open objects while it checks them, the headers' members and the recipients, as views of
//       the text, and a copy of a string with escapes), the decoded protected header, the
//       ciphertext (decrypted in place when one recipient is tried, else into a buffer of its
//       own), the encrypted key and the unwrapped key's room, and a reserve for OpenSSL's own
//       blocks, all before the RSA operation; InflateJWE for zlib's state and window and each
//       buffer of the plaintext, which starts at `expectedSize`, or four times the content's
//       size, within the limit and what the room has left, and doubles, the old and the new
//       buffer both held while it grows (never zero-filled: its pages beyond the plaintext are
//       never touched). Refused, they stop with ovrt::ErrNoRoom and keep nothing. zlib's allocation failing while the room did not refuse throws
//       std::bad_alloc.
//
// Errors are ovrt::Error values whose cause is one of the predefined values below, so callers
// may test them with ovrt::Is. Decryption failures (wrong key, altered ciphertext, tag or
// header) all give ErrDecryptionFailed, without saying which step failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/grpc/context.h"
#include "runtime/message.h"

namespace ovapi::utils {

inline constexpr std::string_view kKeyAlg = "RSA-OAEP-256";
inline constexpr std::string_view kContentAlg = "A256GCM";
inline constexpr std::string_view kCompressionAlg = "DEF";
inline constexpr int kRSAKeyBits = 4096;
// Largest plaintext that a compressed JWE payload may inflate to (decompression-bomb guard): four
// times the largest message that the cloud connection receives (4 MiB), so that one encrypted
// batch costs about what a plain one can. A row batch decodes to at most a few dozen bytes of
// memory per byte of its encoding.
inline constexpr size_t kMaxInflatedSize = size_t{16} << 20;

// Predefined error values (made once; compare with ovrt::Is).
const ovrt::Error& ErrKeyGeneration();         // "key generation failed"
const ovrt::Error& ErrInvalidJWK();            // "invalid JSON Web Key"
const ovrt::Error& ErrUnsupportedAlgorithm();  // "unsupported JWE algorithm"
const ovrt::Error& ErrMalformedJWE();          // "malformed JWE"
const ovrt::Error& ErrDecryptionFailed();      // "JWE decryption failed"
const ovrt::Error& ErrInflatedTooLarge();      // "JWE payload inflates beyond the size limit"

struct EncryptionOptions {
  std::string JwkKey;
  std::string KeyAlg;
  std::string ContentAlg;
  std::string CompressionAlg;
};

struct OpenedJWE {
  ovrt::Bytes content;
  bool compressed = false;
};

class DecryptionOptions {
 public:
  static std::shared_ptr<const DecryptionOptions> New(std::string privateJwk, std::string keyAlg,
                                                      std::string contentAlg,
                                                      std::string compressionAlg);

  DecryptionOptions(const DecryptionOptions&) = delete;
  DecryptionOptions& operator=(const DecryptionOptions&) = delete;
  ~DecryptionOptions();

  const std::string& KeyAlg() const { return keyAlg_; }
  const std::string& ContentAlg() const { return contentAlg_; }
  const std::string& CompressionAlg() const { return compressionAlg_; }
  // The private key as JSON Web Key text. Secret: never log or print it.
  const std::string& PrivateJwk() const { return jwk_; }

  struct Key;  // the parsed private key (opaque)

 private:
  DecryptionOptions() = default;
  friend ovrt::Result<OpenedJWE> OpenJWE(const DecryptionOptions*, std::span<const uint8_t>);
  friend struct KeyPairFactory;

  std::string jwk_;
  std::string keyAlg_;
  std::string contentAlg_;
  std::string compressionAlg_;
  std::shared_ptr<const Key> key_;  // null when keyErr_ is set
  ovrt::Error keyErr_;
};

struct KeyPairOptions {
  EncryptionOptions EncOpts;
  std::shared_ptr<const DecryptionOptions> DecOpts;
};

ovrt::Result<KeyPairOptions> CreateEncryptionOptions(const ovrt::Context& ctx = {});
ovrt::Result<KeyPairOptions> GenerateEncryptionOptions(const std::atomic<bool>* stop = nullptr);

ovrt::Result<OpenedJWE> OpenJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data);
ovrt::Result<ovrt::Bytes> InflateJWE(std::span<const uint8_t> content, size_t maxInflatedSize,
                                     size_t expectedSize = 0);

ovrt::Result<ovrt::Bytes> DecryptJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data,
                                     size_t maxInflatedSize = kMaxInflatedSize);

}  // namespace ovapi::utils
