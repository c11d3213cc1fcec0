// The cryptography of opening a JWE: the content key unwrapped with RSAES-OAEP (SHA-256,
// MGF1-SHA-256), the content decrypted with AES-256-GCM, and the room kept for what OpenSSL
// allocates for itself meanwhile. Internal to ovapi/utils.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace ovapi::utils::jwe {

inline constexpr size_t kCEKBytes = 32;  // A256GCM
inline constexpr size_t kIVBytes = 12;
inline constexpr size_t kTagBytes = 16;

// What OpenSSL allocates for itself while it opens one batch (the RSA operation's contexts and
// numbers, the cipher's context), asked of the room before the RSA operation and given back after.
// OpenSSL's blocks cannot be counted one by one without replacing its allocator for the whole
// process, so this is a reserve, metered with a 4096-bit key (decode_room_check.cc meters it
// against the room). In the plugin the process's first RSA operation is the key supply's set-up
// of its first pair (GenerateEncryptionOptions), on a generator thread, before any batch: the
// process's one-time state (about 205 KB: the providers' algorithms, the random generators) is
// made there, outside any room, and every pair comes prepared for all threads. A decoding thread's
// first batch then takes about 14 KB of OpenSSL's, later ones 13 KB. The most one operation takes
// is a thread's first with a key not prepared (one read from its JWK text): about 27.7 KB. The
// reserve is that and a quarter more: 34.8 KB. After its first operation a thread keeps about
// 1 KB of OpenSSL's while it lives: the thread's, not a batch's, and no room counts it.
inline constexpr size_t kOpenSSLPerModulusByte = 56;
inline constexpr size_t kOpenSSLFixed = 6144;
inline constexpr size_t OpenSSLReserve(size_t modulus) { return kOpenSSLFixed + kOpenSSLPerModulusByte * modulus; }

// RSAES-OAEP with SHA-256 and MGF1-SHA-256; `encrypted` is as long as the modulus, `scratch` is
// OpenSSL's room for the result (as long as the modulus, wiped after). False on any failure.
bool UnwrapKey(EVP_PKEY* pkey, std::span<const uint8_t> encrypted, std::span<uint8_t> scratch,
               std::array<uint8_t, kCEKBytes>* cek);

// AES-256-GCM decryption with tag check into `plain` (as long as the ciphertext; it may be the
// ciphertext itself), the pieces of `aad` in turn as additional data. False when the tag does not
// verify; `plain` is then wiped.
bool OpenGCM(const std::array<uint8_t, kCEKBytes>& cek, const std::array<uint8_t, kIVBytes>& iv,
             std::initializer_list<std::string_view> aad, std::span<const uint8_t> ciphertext,
             const std::array<uint8_t, kTagBytes>& tag, std::span<uint8_t> plain);

}  // namespace ovapi::utils::jwe
