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
// process, so this is a reserve: metered, one operation took 4.5 KiB with a 2048-bit key and
// 12.3 KiB with a 4096-bit one, and the first on a key not prepared for the thread (its blinding
// values made) 9.9 and 23.6 KiB; decode_room_check.cc meters it against the room.
inline constexpr size_t kOpenSSLPerModulusByte = 48;
inline constexpr size_t kOpenSSLFixed = 4096;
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
