// What decoding holds in memory, known from the decoder itself.
//
// A Room set on a thread is asked by every decoder of the run time before each allocation it
// makes: wire::Reader (and the generated code through it) before each record, string, bytes and
// list growth, the old and the new buffer of a growth both counted until the old one goes; a value
// that replaces another gives back what the other was counted: a oneof's member, and a map's key
// given again (the old value's count; of a record that a map holds as a value, only the record's
// own block, not what its fields hold). The count is in the allocator's bytes (AllocatorBlock).
// Past the room's limit the decoder asks `more(total)`, which answers the limit it grants (at
// least `total`) or 0; the room keeps that limit, so the takes after a grant ask nothing until
// they pass it. Refused, the decoder stops before it takes the memory and the decode fails with
// ErrNoRoom, the room noting what it needed so far (Need). With no room set (the usual case)
// nothing is asked or counted: a wire::Reader looks the room up once, as it is made, and without
// one grows every list by doubling and counts no run of elements ahead.
//
// Public API (namespace ovrt):
//
//   size_t AllocatorBlock(size_t n)
//       What the allocator takes for a block of n bytes (0 for none): its size class where the
//       process runs jemalloc (nallocx is linked in), else the C library's block, an 8-byte header
//       rounded up to 16 bytes, 32 at least (also an upper bound of what the sanitizer's allocator
//       counts, which is the bytes asked for).
//   size_t RecordBlock<T>()
//       The block of a record made by std::make_shared<T>: its shared count and the record.
//   extern const Error ErrNoRoom     "decoding stopped: the memory it needs was refused"
//
//   class Room
//       Room(size_t limit = SIZE_MAX, More more = nullptr)   More: size_t(size_t total), the
//                                   limit granted (at least `total`), or 0 to refuse
//       bool Take(size_t bytes)     before `bytes` more are taken; false refuses them (Need()
//                                   then says what the decode needed so far: held + bytes)
//       bool Reach(size_t limit)    raises the limit to at least `limit` ahead of the takes,
//                                   asking `more(limit)` when it is past the limit; false refused
//       void Settle(size_t asked, size_t taken)   after a Take of `asked`, what was really taken
//       void Give(size_t bytes)     after a block is freed
//       void Unreserve(size_t bytes)  the peak as it would have been with `bytes` less reserved
//                                   at it (a buffer sized ahead that its content did not fill),
//                                   never below what is held now
//       Held(), Peak(), Limit(), Need()   bytes held now, the most held at once, the limit as
//                                   raised by `more`, and 0 until a Take was refused
//       Room::Scope(Room&)          sets the room for decodes on this thread while it lives (the
//                                   previous one comes back after it)
//       static Room* Current()      the room set on this thread, or null
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/error.h"

namespace ovrt {

size_t AllocatorBlock(size_t n);

// libstdc++'s make_shared: one block of its counts (a vtable pointer and two 32-bit counts) and
// the record.
inline constexpr size_t kSharedCountBytes = sizeof(void*) + 2 * sizeof(int32_t);
template <class T>
size_t RecordBlock() {
  return AllocatorBlock(kSharedCountBytes + sizeof(T));
}

extern const Error ErrNoRoom;

class Room;
namespace detail {
extern constinit thread_local Room* currentRoom;
}  // namespace detail

class Room {
 public:
  using More = std::function<size_t(size_t total)>;

  explicit Room(size_t limit = SIZE_MAX, More more = nullptr) : limit_(limit), more_(std::move(more)) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  bool Take(size_t bytes) {
    if (bytes <= limit_ && held_ <= limit_ - bytes) [[likely]] {
      held_ += bytes;
      if (held_ > peak_) peak_ = held_;
      return true;
    }
    return Ask(bytes);
  }
  void Settle(size_t asked, size_t taken) {
    if (taken <= asked) {
      Give(asked - taken);
    } else {
      held_ += taken - asked;  // already taken: counted whatever the limit
      if (held_ > peak_) peak_ = held_;
    }
  }
  void Give(size_t bytes) { held_ -= bytes < held_ ? bytes : held_; }
  bool Reach(size_t limit);
  void Unreserve(size_t bytes) {
    peak_ -= bytes < peak_ - held_ ? bytes : peak_ - held_;
  }

  size_t Held() const { return held_; }
  size_t Peak() const { return peak_; }
  size_t Limit() const { return limit_; }
  size_t Need() const { return need_; }

  class Scope {
   public:
    explicit Scope(Room& room) : outer_(detail::currentRoom) { detail::currentRoom = &room; }
    ~Scope() { detail::currentRoom = outer_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Room* outer_;
  };
  static Room* Current() { return detail::currentRoom; }

 private:
  bool Ask(size_t bytes);

  size_t limit_;
  More more_;
  size_t held_ = 0;
  size_t peak_ = 0;
  size_t need_ = 0;
};

}  // namespace ovrt
