// Input checks of the generator: every schema construct that it cannot generate, found before any
// code is generated.
#pragma once

#include <string>

#include "gen/names.h"

namespace ovgen {

// Checks `file`; false with one line per unsupported construct in `*error` ("<where>: <what>").
bool Validate(const pb::FileDescriptor* file, std::string* error);

}  // namespace ovgen
