/*
 * Encodes bytes as unpadded base64 text and decodes such text back under strict rules. The decode
 * tables are built at compile time and map each byte to its 6-bit value or to kInvalid. A single
 * Walk template checks text and, when asked, also writes the decoded bytes. Every decoding entry
 * point first calls DecodedLength, which rejects impossible lengths and gives the output size, and
 * then runs Walk over whole groups of four characters and a tail of two or three.
 */
#include "runtime/base64.h"

#include <array>

namespace ovrt::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Valid values are 0 to 63 and never have the 0xc0 bits set, while this value does, so OR-ing
// several looked-up values and masking with 0xc0 tests them all at once.
constexpr uint8_t kInvalid = 0xff;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = kInvalid;
  // Any byte outside the alphabet, including every byte of 128 or more, keeps kInvalid.
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr DecodeTable kDecodeStandard = MakeDecodeTable(kStandard);
constexpr DecodeTable kDecodeURL = MakeDecodeTable(kURL);

const char* Chars(Alphabet a) { return a == Alphabet::URL ? kURL : kStandard; }
const DecodeTable& Table(Alphabet a) { return a == Alphabet::URL ? kDecodeURL : kDecodeStandard; }

// Walks `text`, checking it; with kWrite, decodes into `o`, which has room for exactly the decoded
// length of `text`.
template <bool kWrite>
bool Walk(std::string_view text, const DecodeTable& dec, uint8_t* o) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint8_t a = dec[p[i]], b = dec[p[i + 1]], c = dec[p[i + 2]], d = dec[p[i + 3]];
    // A single test rejects the group if any of its four characters is outside the alphabet.
    if ((a | b | c | d) & 0xc0) return false;
    if constexpr (kWrite) {
      uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
      *o++ = static_cast<uint8_t>(v >> 16);
      *o++ = static_cast<uint8_t>(v >> 8);
      *o++ = static_cast<uint8_t>(v);
    }
  }
  const size_t rest = n - i;
  if (rest == 2) {
    uint8_t a = dec[p[i]], b = dec[p[i + 1]];
    if ((a | b) & 0xc0) return false;
    // Two characters carry 12 bits but only 8 are used, so the low 4 bits of b must be zero; for
    // example "QQ" has b = 16 and decodes to 0x41, while "QR" (b = 17) is rejected.
    if (b & 0x0f) return false;  // unused bits must be zero
    if constexpr (kWrite) *o++ = static_cast<uint8_t>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    uint8_t a = dec[p[i]], b = dec[p[i + 1]], c = dec[p[i + 2]];
    if ((a | b | c) & 0xc0) return false;
    // Three characters carry 18 bits for 2 bytes, so the low 2 bits of c are unused and must be
    // zero.
    if (c & 0x03) return false;
    if constexpr (kWrite) {
      *o++ = static_cast<uint8_t>((a << 2) | (b >> 4));
      *o++ = static_cast<uint8_t>((b << 4) | (c >> 2));
    }
  }
  return true;
}

}  // namespace

bool DecodedLength(size_t n, size_t* len) {
  if (n % 4 == 1) return false;
  *len = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
  return true;
}

namespace {

template <class Out>
bool DecodeTo(std::string_view text, Alphabet alphabet, Out* out) {
  out->clear();
  size_t len = 0;
  if (!DecodedLength(text.size(), &len)) return false;
  // Resizing to exactly len bytes lets Walk fill the whole buffer.
  out->resize(len);
  return Walk<true>(text, Table(alphabet), reinterpret_cast<uint8_t*>(out->data()));
}

}  // namespace

std::string Encode(std::span<const uint8_t> data, Alphabet alphabet) {
  const char* chars = Chars(alphabet);
  std::string out;
  // This reserves ceil(4n/3) characters; for n = 4 that is 18 / 3 = 6, four characters plus two
  // for the leftover byte.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    // The two spare low bits of the second character stay zero, which is what Walk requires when
    // it decodes.
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
  }
  return out;
}

bool Valid(std::string_view text, Alphabet alphabet) {
  size_t len = 0;
  // Walk<false> never writes through its output pointer, so null is fine here.
  return DecodedLength(text.size(), &len) && Walk<false>(text, Table(alphabet), nullptr);
}

bool DecodeInto(std::string_view text, Alphabet alphabet, std::span<uint8_t> out) {
  size_t len = 0;
  // A size mismatch is rejected before anything is written into `out`.
  if (!DecodedLength(text.size(), &len) || len != out.size()) return false;
  return Walk<true>(text, Table(alphabet), out.data());
}

bool Decode(std::string_view text, Alphabet alphabet, ovrt::Bytes* out) { return DecodeTo(text, alphabet, out); }
bool Decode(std::string_view text, Alphabet alphabet, std::string* out) { return DecodeTo(text, alphabet, out); }

}  // namespace ovrt::base64
