// The plugin executable's allocator settings (pkg/malloc_conf.cc, linked only into an executable
// that links jemalloc: cmake/allocator.cmake defines OV_PLUGIN_JEMALLOC there).
#pragma once

#include "host/log/log.h"

namespace pkg {

// Writes a warning to `log` for each setting made at start that the allocator refused; nothing
// when they all hold.
void LogAllocatorSetUp(host::log::Logger& log);

}  // namespace pkg
