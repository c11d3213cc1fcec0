// The heap blocks that chosen threads allocate and free, counted as they are made and let go: not
// the allocator's totals for the process, which move with whatever else the process holds,
// caches included.
//
// Without AddressSanitizer, the test binary's own operator new and delete count
// (runtime/tests/heap_count.cc, linked into the binaries that use this; the C library's malloc,
// which zlib and OpenSSL call directly, is not counted); with it, the sanitizer's allocation hooks,
// which see malloc too and keep the sanitizer's checks of new and delete. Each block is counted at
// the allocator's size for it: the C library's block with its header, or jemalloc's size class
// (ovrt::AllocatorBlock's sizes, though a free block the C library hands out whole may be a little
// larger than the bytes asked need); under the sanitizer, whose blocks carry its redzones, the C
// library's block for the bytes the sanitizer says each block holds (CLibraryBlock below): what the
// same block takes without it. The count never asks the code it checks: ovrt::AllocatorBlock is
// what the room counts with, so a count made with it would fall short with it.
//
//   size_t heapcount::CLibraryBlock(size_t n)   the C library's block for n bytes asked, by its
//                                 own rule: 8 bytes of header rounded up to 16, 32 at least; from
//                                 128 KiB, mapped on its own, whole pages with the header
//
//   heapcount::Start() / Stop()   this thread alone: from zero at Start; Stop gives the most held
//                                 at once since, and Held() what it held at Stop (what is left).
//   class heapcount::Tally        a count that several threads add to: Join(tally) on a thread
//                                 makes that thread's blocks count into it from then on (until
//                                 Leave). Open() starts it from zero, Close() stops it; Now()
//                                 and Peak() are the bytes held, now and at most, since Open. A
//                                 tally outlives every thread that joined it (keep it static).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Whether AddressSanitizer is on: gcc defines __SANITIZE_ADDRESS__, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define OV_HEAP_COUNT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OV_HEAP_COUNT_ASAN 1
#endif
#endif

namespace heapcount {

inline size_t CLibraryBlock(size_t n) {
  if (n == 0) return 0;
  constexpr size_t kHeader = 8, kAlign = 16, kLeast = 32, kMapFrom = 128 << 10, kPage = 4096;
  size_t chunk = (n + kHeader + kAlign - 1) & ~(kAlign - 1);
  if (chunk < kLeast) chunk = kLeast;
  if (chunk < kMapFrom) return chunk;
  return (chunk + kHeader + kPage - 1) & ~(kPage - 1);
}

class Tally {
 public:
  void Open() {
    now_.store(0);
    peak_.store(0);
    open_.store(true);
  }
  void Close() { open_.store(false); }
  int64_t Now() const { return now_.load(); }
  int64_t Peak() const { return peak_.load(); }

  void Add(int64_t bytes) {
    if (!open_.load(std::memory_order_relaxed)) return;
    const int64_t now = now_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<int64_t> now_{0};
  std::atomic<int64_t> peak_{0};
};

// The calling thread's blocks count into `tally` (null: into none) from now on.
void Join(Tally* tally);
inline void Leave() { Join(nullptr); }

// The calling thread alone, from zero: its blocks are counted until Stop, which gives the most it
// held at once beyond what it held at Start.
void Start();
int64_t Stop();
int64_t Held();

}  // namespace heapcount
