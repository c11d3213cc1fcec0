// Base64 without '=' padding (RFC 4648), in the standard alphabet ("+/") or the URL- and
// file-name-safe one ("-_"). JSON Web Keys and JSON Web Encryption objects write their binary
// members in the URL alphabet; the plugin handshake writes its certificate in the standard one.
//
//   std::string text = ovrt::base64::Encode(bytes, ovrt::base64::Alphabet::URL);
//   ovrt::Bytes back;
//   if (!ovrt::base64::Decode(text, ovrt::base64::Alphabet::URL, &back)) { ... }
//
// Decoding is strict: only the 64 characters of the alphabet, no padding, no white space, a length
// that is not 1 modulo 4, and zero bits in the unused low bits of the last character (so every
// byte string has exactly one accepted text). A caller that accepts padding strips it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/message.h"

namespace ovrt::base64 {

enum class Alphabet : uint8_t {
  Standard,  // A-Z a-z 0-9 + /
  URL,       // A-Z a-z 0-9 - _
};

// The unpadded text of `data`.
std::string Encode(std::span<const uint8_t> data, Alphabet alphabet);
inline std::string Encode(std::string_view data, Alphabet alphabet) {
  return Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), alphabet);
}

// The bytes of `text` into `out` (replacing its contents); false on any violation of the rules
// above, `out` then being unspecified.
[[nodiscard]] bool Decode(std::string_view text, Alphabet alphabet, ovrt::Bytes* out);
[[nodiscard]] bool Decode(std::string_view text, Alphabet alphabet, std::string* out);

// For a caller that places the bytes itself: the decoded length of a text of n characters (false
// when no text has that length); whether `text` follows the rules above, decoding nothing; and the
// bytes of `text` into `out`, which must be exactly its decoded length (false on any violation, or
// a length that differs, `out` then being unspecified).
[[nodiscard]] bool DecodedLength(size_t n, size_t* len);
[[nodiscard]] bool Valid(std::string_view text, Alphabet alphabet);
[[nodiscard]] bool DecodeInto(std::string_view text, Alphabet alphabet, std::span<uint8_t> out);

}  // namespace ovrt::base64
