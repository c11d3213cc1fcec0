// A table of the library's predefined errors made as the first initialiser of the program runs,
// as an independent client would keep one (to tell which package an error came from), and a
// check of the errors at the very end of the process, after every static object was destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace early {

struct Entry {
  const char* name;
  const ovrt::Error* error;  // as taken while the table was initialised
  const char* text;
};

// The table, as initialised before any other initialiser of the program.
std::span<const Entry> Table();

// A record's encoding cut short inside a length-delimited field, and one whose first tag is a varint
// that runs past ten bytes: a decode refuses them with ovrt::ErrUnexpectedEnd and with the
// package's ErrIntegerOverflow.
inline constexpr uint8_t kTruncated[] = {0x0a, 0x05, 0x01};
inline constexpr uint8_t kOverlong[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};

// Decodes `data` as a tamrikpb::RowBatchData.
ovrt::Error DecodeRowBatch(std::span<const uint8_t> data);

// What the same first initialiser saw, before any initialiser of the library ran: each table
// entry's text (ovrt::Text of its error) and the errors of decoding kTruncated and kOverlong, as a
// program's own static initialiser (a default record, a table built at start-up) would get them.
struct EarlyView {
  std::vector<std::string> texts;  // in the order of Table()
  ovrt::Error truncated;
  ovrt::Error overlong;
};
const EarlyView& Early();

// From here on, the process's exit checks, after static destruction, that every entry still holds
// its error and text; a mismatch ends the process with exit status 3 and a line on stderr.
void CheckAtTheEnd();

}  // namespace early
