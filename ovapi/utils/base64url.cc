/*
 * Encodes bytes as unpadded base64url and decodes such text strictly, using one 64-character
 * alphabet and a reverse table built at compile time. Encoding packs each three bytes into 24 bits
 * and writes four 6-bit characters; a trailing one or two bytes give two or three characters.
 * Decoding reverses this and refuses any character outside the alphabet.
 */
#include "ovapi/utils/base64url.h"

#include <array>

namespace ovapi::utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  // Bytes outside the alphabet map to 0xff, whose top two bits let decoding check several
  // characters at once.
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64URLEncode(std::span<const uint8_t> data) {
  std::string out;
  // The unpadded length: 5 bytes give (20 + 2) / 3 = 7 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool Base64URLDecode(std::string_view text, ovrt::Bytes* out) {
  out->clear();
  // One leftover character carries 6 bits, less than a byte.
  if (text.size() % 4 == 1) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t rest = n % 4;
  // The exact output size: 6 characters give 1 * 3 + (2 - 1) = 4 bytes.
  out->resize(n / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  uint8_t* o = out->data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint8_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    // Valid values are below 64, so any 0xc0 bit means an invalid character.
    if ((a | b | c | d) & 0xc0) return false;
    uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  }
  if (rest == 2) {
    uint8_t a = kDecode[p[i]], b = kDecode[p[i + 1]];
    if ((a | b) & 0xc0) return false;
    if (b & 0x0f) return false;  // unused bits must be zero
    *o++ = static_cast<uint8_t>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    uint8_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]];
    if ((a | b | c) & 0xc0) return false;
    // Three characters carry 18 bits for 16 data bits; the two spare bits must be zero.
    if (c & 0x03) return false;
    *o++ = static_cast<uint8_t>((a << 2) | (b >> 4));
    *o++ = static_cast<uint8_t>((b << 4) | (c >> 2));
  }
  return true;
}

}  // namespace ovapi::utils
