// Base64url (the URL- and file-name-safe alphabet, without '=' padding), as JSON Web Keys and
// JSON Web Encryption objects write their binary members.
//
//   std::string Base64URLEncode(std::span<const uint8_t> data);
//       The unpadded base64url text of `data`.
//   bool Base64URLDecode(std::string_view text, ovrt::Bytes* out);
//       Strict decoding: only the 64 characters of the alphabet, no padding, no white space, a
//       length that is not 1 modulo 4, and zero bits in the unused low bits of the last
//       character (so every byte string has exactly one accepted text). False on any violation;
//       `out` is then unspecified.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/message.h"

namespace ovapi::utils {

std::string Base64URLEncode(std::span<const uint8_t> data);
bool Base64URLDecode(std::string_view text, ovrt::Bytes* out);

}  // namespace ovapi::utils
