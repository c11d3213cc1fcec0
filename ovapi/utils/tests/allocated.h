// The allocator's own count of the bytes it has handed out and not taken back: glibc's, or the
// sanitizer's in a build with AddressSanitizer, by either compiler (which counts no block headers).
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>

// Whether AddressSanitizer is on: gcc defines __SANITIZE_ADDRESS__, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define OV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OV_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(OV_ADDRESS_SANITIZER)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ovapi_testing {

inline int64_t AllocatedBytes() {
#if defined(OV_ADDRESS_SANITIZER)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

}  // namespace ovapi_testing
