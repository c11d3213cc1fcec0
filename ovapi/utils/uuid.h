// UUID text: 16 bytes as the canonical lower-case 8-4-4-4-12 hexadecimal text (36 characters).
//
//   std::string UUIDText(std::span<const uint8_t> b);
//       The text of b[0..15] in order; for a buffer of any other length, the all-zero UUID text.
//   std::string UUIDText(uint64_t high, uint64_t low);
//       The text of the 16 bytes `high` then `low`, each most significant byte first.
//   std::string ProtoToUUIDStr(const uuidpb::UUID* uuid);
//       The text of a schema UUID: HighBits then LowBits; a null UUID gives the all-zero text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace uuidpb {
class UUID;
}  // namespace uuidpb

namespace ovapi::utils {

std::string UUIDText(std::span<const uint8_t> b);
std::string UUIDText(uint64_t high, uint64_t low);
std::string ProtoToUUIDStr(const uuidpb::UUID* uuid);

}  // namespace ovapi::utils
