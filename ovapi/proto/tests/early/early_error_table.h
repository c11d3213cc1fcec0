// A table of the library's predefined errors made as the first initialiser of the program runs,
// as an independent client would keep one (to tell which package an error came from), and a
// check of the errors at the very end of the process, after every static object was destroyed.
#pragma once

#include <cstddef>
#include <span>

#include "runtime/error.h"

namespace early {

struct Entry {
  const char* name;
  const ovrt::Error* error;  // as taken while the table was initialised
  const char* text;
};

// The table, as initialised before any other initialiser of the program.
std::span<const Entry> Table();

// From here on, the process's exit checks, after static destruction, that every entry still holds
// its error and text; a mismatch ends the process with exit status 3 and a line on stderr.
void CheckAtTheEnd();

}  // namespace early
