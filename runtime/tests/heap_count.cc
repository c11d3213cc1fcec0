// The counting behind runtime/tests/heap_count.h: this binary's operator new and delete, or the
// sanitizer's allocation hooks where AddressSanitizer is on.
#include "runtime/tests/heap_count.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(OV_HEAP_COUNT_ASAN)
// The sanitizer's allocator interface (gcc ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#else
// Linked in where the process runs jemalloc.
extern "C" size_t nallocx(size_t size, int flags) __attribute__((weak));
#endif

namespace heapcount {
namespace {

thread_local Tally* joined = nullptr;
thread_local Tally own;

#if defined(OV_HEAP_COUNT_ASAN)
// The sanitizer's blocks carry its own redzones: each is counted as the C library would take it for
// the bytes the sanitizer says the block holds, the block the same allocation takes without the
// sanitizer (CLibraryBlock: the C library's rule, not the code under test's).
void OnMalloc(const volatile void* p, size_t) {
  if (Tally* t = joined; t != nullptr && p != nullptr) {
    t->Add(static_cast<int64_t>(CLibraryBlock(__sanitizer_get_allocated_size(p))));
  }
}
void OnFree(const volatile void* p) {
  if (Tally* t = joined; t != nullptr && p != nullptr) {
    t->Add(-static_cast<int64_t>(CLibraryBlock(__sanitizer_get_allocated_size(p))));
  }
}
const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#else
// The allocator's block for `p`: jemalloc's usable size is its size class; the C library's is its
// block less the 8-byte header of a block from its heap (whose blocks are multiples of 16 bytes),
// or less 16 bytes for a block mapped on its own.
int64_t BlockOf(void* p) {
  const size_t usable = malloc_usable_size(p);
  if (nallocx != nullptr) return static_cast<int64_t>(usable);
  return static_cast<int64_t>(usable + (usable % 16 == 8 ? 8 : 16));
}
#endif

}  // namespace

void Join(Tally* tally) { joined = tally; }

void Start() {
#if defined(OV_HEAP_COUNT_ASAN)
  static_cast<void>(hooked);
#endif
  own.Open();
  Join(&own);
}

int64_t Stop() {
  Leave();
  own.Close();
  return own.Peak();
}

int64_t Held() { return own.Now(); }

#if !defined(OV_HEAP_COUNT_ASAN)
void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (Tally* t = joined) t->Add(BlockOf(p));
  return p;
}
void Free(void* p) noexcept {
  if (Tally* t = joined; t != nullptr && p != nullptr) t->Add(-BlockOf(p));
  std::free(p);
}
#endif

}  // namespace heapcount

#if !defined(OV_HEAP_COUNT_ASAN)
void* operator new(size_t n) { return heapcount::Allocate(n); }
void* operator new[](size_t n) { return heapcount::Allocate(n); }
void operator delete(void* p) noexcept { heapcount::Free(p); }
void operator delete[](void* p) noexcept { heapcount::Free(p); }
void operator delete(void* p, size_t) noexcept { heapcount::Free(p); }
void operator delete[](void* p, size_t) noexcept { heapcount::Free(p); }
#endif
