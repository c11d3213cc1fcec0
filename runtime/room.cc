#include "runtime/room.h"

#include <algorithm>

// The size classes of jemalloc, where the process links it (the shipped plugin); null elsewhere.
extern "C" size_t nallocx(size_t size, int flags) __attribute__((weak));

namespace ovrt {

namespace {
constexpr ConstantErrorValue noRoom("decoding stopped: the memory it needs was refused");
}  // namespace
constexpr Error ErrNoRoom(noRoom);

namespace detail {
constinit thread_local Room* currentRoom = nullptr;
}  // namespace detail

size_t AllocatorBlock(size_t n) {
  if (n == 0) return 0;
  if (nallocx != nullptr) return nallocx(n, 0);
  // The C library's block: a header, rounded up to its alignment; a large block is mapped on its
  // own, whole pages with a header of its own (from 128 KiB, the least threshold for it).
  constexpr size_t kHeader = 8;
  constexpr size_t kAlign = 16;
  constexpr size_t kSmallest = 32;
  constexpr size_t kMapped = size_t{128} << 10;
  constexpr size_t kPage = 4096;
  if (n > SIZE_MAX / 2) return SIZE_MAX;
  const size_t block = std::max(kSmallest, (n + kHeader + kAlign - 1) / kAlign * kAlign);
  return block < kMapped ? block : (block + kHeader + kPage - 1) / kPage * kPage;
}

bool Room::Ask(size_t bytes) {
  const size_t total = bytes > SIZE_MAX - held_ ? SIZE_MAX : held_ + bytes;
  if (total != SIZE_MAX && Reach(total)) {
    held_ = total;
    peak_ = std::max(peak_, held_);
    return true;
  }
  need_ = std::max(need_, total);
  return false;
}

// What is granted is kept as the limit: the takes within it ask nothing more.
bool Room::Reach(size_t limit) {
  if (limit <= limit_) return true;
  const size_t granted = more_ ? more_(limit) : 0;
  if (granted < limit) return false;
  limit_ = granted;
  return true;
}

}  // namespace ovrt
