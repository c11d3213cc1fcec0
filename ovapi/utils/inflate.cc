// Raw DEFLATE of a JWE's content under a room (inflate.h).
#include "ovapi/utils/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "ovapi/utils/crypto_internal.h"

namespace ovapi::utils::jwe {
namespace {

// The inflater's own state, asked of the room (`opaque`, null for none) as zlib allocates it; each
// block keeps its size in a header for its freeing. The window is the inflater's (Window).
constexpr size_t kZHeader = 16;
voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  const size_t n = static_cast<size_t>(items) * size;
  auto* room = static_cast<ovrt::Room*>(opaque);
  if (room != nullptr && !room->Take(ovrt::AllocatorBlock(n + kZHeader))) return Z_NULL;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kZHeader));
  if (p == nullptr) {
    if (room != nullptr) room->Give(ovrt::AllocatorBlock(n + kZHeader));
    return Z_NULL;
  }
  std::memcpy(p, &n, sizeof n);
  return p + kZHeader;
}
void ZFree(voidpf opaque, voidpf address) {
  if (address == nullptr) return;
  auto* p = static_cast<unsigned char*>(address) - kZHeader;
  size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  if (auto* room = static_cast<ovrt::Room*>(opaque)) room->Give(ovrt::AllocatorBlock(n + kZHeader));
  std::free(p);
}

// zlib could not have its memory: refused by the room (ErrNoRoom), or by the allocator itself,
// which is reported as the allocation failure it is.
ovrt::Error ZMemError(ovrt::Room* room) {
  if (room != nullptr && room->Need() != 0) return ovrt::ErrNoRoom;
  throw std::bad_alloc();
}

constexpr size_t kChunk = size_t{1} << 30;  // what zlib is given of the input at once
constexpr size_t kWindow = size_t{1} << 15;  // raw DEFLATE's window: 15 bits

// The plaintext's buffer, asked of the room (null for none) at its allocator block before it is
// taken, given back when it goes unless kept. Its room is reserved, not filled: zlib inflates into
// its own window, and each window's worth is appended to the buffer, whose size is always the
// plaintext's so far, so that no byte of it is written twice (no zeros first) and the pages of
// room the plaintext does not reach are never touched.
struct Output {
  Output(ovrt::Room* r, size_t l) : room(r), limit(l) {}
  ~Output() {
    if (room != nullptr && !kept) room->Give(counted);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A buffer of room for n bytes that keeps the plaintext so far: the old and the new one are both
  // counted while the plaintext moves.
  bool Grow(size_t n) {
    const size_t block = ovrt::AllocatorBlock(n);
    if (room != nullptr && !room->Take(block)) return false;
    ovrt::Bytes next;
    next.reserve(n);
    next.assign(out.begin(), out.end());
    out.swap(next);
    ovrt::Bytes().swap(next);
    if (room != nullptr) room->Give(counted);
    counted = block;
    return true;
  }

  // Appends n bytes of plaintext; false when they pass the limit (tooLarge) or the room refuses
  // the growth they need. A window that comes full says more follows, and the buffer doubles (within
  // the limit); the stream's last piece, shorter, is given room for itself alone.
  bool Append(const uint8_t* p, size_t n) {
    if (n > limit - out.size()) {
      tooLarge = true;
      return false;
    }
    if (n > out.capacity() - out.size()) {
      const size_t need = out.size() + n;
      const size_t want = n < kWindow ? need : std::min(limit, std::max(need, out.capacity() * 2));
      if (!Grow(want)) {
        noRoom = true;
        return false;
      }
    }
    out.insert(out.end(), p, p + n);
    return true;
  }

  ovrt::Room* room;
  const size_t limit;
  ovrt::Bytes out;
  size_t counted = 0;  // the buffer's block, as the room counts it
  bool kept = false, tooLarge = false, noRoom = false;
  std::exception_ptr failure;
};

// zlib's window, asked of the room before it is taken; given back when it goes.
struct Window {
  explicit Window(ovrt::Room* r) : room(r) {}
  ~Window() {
    if (room != nullptr && bytes != nullptr) room->Give(ovrt::AllocatorBlock(kWindow));
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  bool Take() {
    if (room != nullptr && !room->Take(ovrt::AllocatorBlock(kWindow))) return false;
    bytes.reset(new uint8_t[kWindow]);  // written by zlib before it is read
    return true;
  }
  ovrt::Room* room;
  std::unique_ptr<uint8_t[]> bytes;
};

// The input, handed to zlib in pieces of at most kChunk.
struct Input {
  std::span<const uint8_t> in;
  size_t pos = 0;
  static unsigned Next(void* desc, z_const unsigned char** buf) {
    auto* self = static_cast<Input*>(desc);
    const size_t n = std::min(kChunk, self->in.size() - self->pos);
    *buf = const_cast<unsigned char*>(self->in.data() + self->pos);
    self->pos += n;
    return static_cast<unsigned>(n);
  }
};

// zlib's output callback. An allocation that fails while the room did not refuse it is carried
// past zlib's C frames and thrown again once inflateBack has returned.
int PutOutput(void* desc, unsigned char* buf, unsigned n) {
  auto* o = static_cast<Output*>(desc);
  try {
    return o->Append(buf, n) ? 0 : 1;
  } catch (...) {
    o->failure = std::current_exception();
    return 1;
  }
}

// The size of the first buffer (see Inflate).
size_t FirstSize(size_t inSize, size_t limit, size_t expected, const ovrt::Room* room) {
  size_t first = expected != 0 ? expected : (inSize > SIZE_MAX / 4 ? SIZE_MAX : inSize * 4);
  first = std::max(first, kFirstBufferFloor);
  if (room != nullptr && room->Limit() > room->Held() && room->Limit() - room->Held() < SIZE_MAX / 4) {
    // Within what the room has left (less what is kept back), so that the first buffer asks for no
    // more room than the batch may well need; a buffer below the input's size would only grow at
    // once.
    const size_t left = room->Limit() - room->Held();
    first = std::min(first, std::max(left > kRoomKeptBack ? left - kRoomKeptBack : 0, inSize));
  }
  return std::min(first, limit);
}

}  // namespace

ovrt::Result<ovrt::Bytes> Inflate(std::span<const uint8_t> in, size_t limit, size_t expected, ovrt::Room* room) {
  // The first buffer's size is chosen against what the room has left before the window and zlib's
  // state are taken, as a batch's learned need expects.
  const size_t first = FirstSize(in.size(), limit, expected, room);
  Window window(room);
  if (!window.Take()) return {{}, ovrt::ErrNoRoom};
  z_stream zs{};
  zs.zalloc = ZAlloc;
  zs.zfree = ZFree;
  zs.opaque = room;
  if (const int rc = inflateBackInit(&zs, 15, window.bytes.get()); rc != Z_OK) {
    if (rc == Z_MEM_ERROR) return {{}, ZMemError(room)};
    return {{}, Malformed("cannot start decompression")};
  }
  std::unique_ptr<z_stream, decltype(&inflateBackEnd)> guard(&zs, &inflateBackEnd);

  Output o(room, limit);
  if (!o.Grow(first)) return {{}, ovrt::ErrNoRoom};
  Input input{in};
  const int rc = inflateBack(&zs, Input::Next, &input, PutOutput, &o);
  if (o.failure) std::rethrow_exception(o.failure);
  // What stopped the plaintext comes first: a stream that passes the limit before it goes wrong
  // is too large.
  if (o.tooLarge) return {{}, Fail(ErrInflatedTooLarge(), std::to_string(limit) + " bytes")};
  if (o.noRoom) return {{}, ovrt::ErrNoRoom};
  if (rc == Z_BUF_ERROR && zs.next_in == Z_NULL) return {{}, Malformed("compressed payload is truncated")};
  if (rc == Z_MEM_ERROR) return {{}, ZMemError(room)};
  if (rc != Z_STREAM_END) return {{}, Malformed("compressed payload is not raw DEFLATE")};
  if (zs.avail_in != 0 || input.pos != in.size()) return {{}, Malformed("data after the compressed payload")};
  o.kept = true;
  return {std::move(o.out), nullptr};
}

}  // namespace ovapi::utils::jwe
