// Hex helpers for byte-level tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/message.h"

namespace ovtest {

// "0a 01 ff" -> bytes (spaces ignored).
inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  // Digits are taken two at a time after the spaces are removed, so a trailing odd digit is
  // dropped because the loop needs i + 1 to be inside the string. Each pair is read as base 16;
  // for example "0a 01 ff" gives 0x0a, 0x01 and 0xff.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); i++) {
    // The first byte gets no leading space, so the text never starts or ends with a space; the
    // 4-byte buffer holds " xx" plus the terminator.
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    out += buf;
  }
  return out;
}

template <class M>
std::string Encode(const M& m) {
  auto [b, err] = m.Marshal();
  if (err) return "error: " + ovrt::Text(err);
  // This catches a Size() that disagrees with the number of bytes Marshal actually wrote.
  if (static_cast<int64_t>(b.size()) != m.Size()) return "size mismatch";
  return Hex(b);
}

}  // namespace ovtest
