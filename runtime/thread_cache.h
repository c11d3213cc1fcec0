// The memory the allocator keeps for one thread alone.
//
// jemalloc, the plugin executable's allocator, keeps a cache of freed blocks per thread, which
// only that thread reuses and only its own allocations trim. A thread that waits a long time for
// work (a call worker between dashboard refreshes) would keep its cache for as long as it waits.
#pragma once

#include <cstddef>

// jemalloc's control interface, present only where jemalloc is linked in.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace ovrt {

// Hands the calling thread's cache back to the shared heap, where any thread reuses it and it
// goes back to the system as the allocator's settings say for all freed memory. Does nothing
// under another allocator (the C library's, a sanitizer's).
inline void ReleaseThreadCache() {
  if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace ovrt
