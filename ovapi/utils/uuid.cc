/*
 * Formats 16 bytes as UUID text; the integer overload splits `high` and `low` into bytes, most
 * significant first, and hands them to the span overload, which the schema overload reaches
 * through its two halves.
 */
#include "ovapi/utils/uuid.h"

#include "ovapi/proto/uuidpb/uuid.ov.h"

namespace ovapi::utils {

std::string UUIDText(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr uint8_t kZero[16] = {};
  if (b.size() != 16) b = kZero;
  std::string out(36, '-');  // the dashes stay at 8, 13, 18 and 23
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Steps over a dash before bytes 4, 6, 8 and 10, so byte 4 starts at index 9, after the dash
    // at 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0f];
  }
  return out;
}

std::string UUIDText(uint64_t high, uint64_t low) {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    // Byte i takes bits 56-8i and up, so b[0] is the top byte of `high`.
    b[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return UUIDText(std::span<const uint8_t>(b));
}

std::string ProtoToUUIDStr(const uuidpb::UUID* uuid) {
  return UUIDText(uuidpb::GetHighBits(uuid), uuidpb::GetLowBits(uuid));
}

}  // namespace ovapi::utils
