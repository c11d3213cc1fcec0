// Raw DEFLATE of a JWE's content under a room (inflate.h).
#include "ovapi/utils/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ovapi/utils/crypto_internal.h"

namespace ovapi::utils::jwe {
namespace {

// The inflater's own state and window, asked of the room (`opaque`, null for none) as zlib
// allocates them; each block keeps its size in a header for its freeing.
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

constexpr size_t kChunk = size_t{1} << 30;  // what one call of zlib is given at most
constexpr size_t kStep = size_t{256} << 10;

// The plaintext's buffer, asked of the room (null for none) at its allocator block before it is
// taken, given back when it goes unless kept. Its room is reserved, not filled: the buffer's size
// grows by kStep as the plaintext fills it (zero-filled just before it is written), so that the
// pages of room the plaintext does not reach are never touched.
struct Output {
  explicit Output(ovrt::Room* r) : room(r) {}
  ~Output() {
    if (room != nullptr && !kept) room->Give(counted);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A buffer of room for n bytes that keeps the first `pos` bytes of the old one.
  bool Grow(size_t n) {
    ovrt::Bytes next;
    if (room != nullptr) {
      const size_t block = ovrt::AllocatorBlock(n);
      if (!room->Take(block)) return false;
      next.reserve(n);
      next.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(pos));
      out.swap(next);
      ovrt::Bytes().swap(next);
      room->Give(counted);
      counted = block;
      return true;
    }
    next.reserve(n);
    next.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(pos));
    out.swap(next);
    return true;
  }

  ovrt::Room* room;
  ovrt::Bytes out;
  size_t pos = 0;      // the plaintext so far
  size_t counted = 0;  // the buffer's block, as the room counts it
  bool kept = false;
};

// The size of the first buffer (see Inflate).
size_t FirstSize(size_t inSize, size_t limit, size_t expected, const ovrt::Room* room) {
  size_t first = expected != 0 ? expected : (inSize > SIZE_MAX / 4 ? SIZE_MAX : inSize * 4);
  first = std::max<size_t>(first, 4096);
  if (room != nullptr && room->Limit() > room->Held() && room->Limit() - room->Held() < SIZE_MAX / 4) {
    // Within what the room has left (less a block's header and page), so that the first buffer
    // asks for no more room than the batch may well need; a buffer below the input's size would
    // only grow at once.
    const size_t left = room->Limit() - room->Held();
    first = std::min(first, std::max(left > 8192 ? left - 8192 : 0, inSize));
  }
  first = std::min(first, limit);
  if (first == 0) first = 1;
  return first;
}

// One call of zlib into the buffer; full, a few bytes more tell whether the stream goes on before
// the buffer grows. *rc is zlib's answer; an error when the plaintext passes the limit or the room
// refuses the growth.
ovrt::Error InflateStep(z_stream* zs, Output* o, size_t limit, int* rc) {
  ovrt::Bytes& out = o->out;
  if (o->pos == out.size() && out.size() < out.capacity()) out.resize(std::min(out.capacity(), o->pos + kStep));
  if (o->pos != out.size()) {
    const size_t room = std::min(kChunk, out.size() - o->pos);
    zs->next_out = out.data() + o->pos;
    zs->avail_out = static_cast<uInt>(room);
    *rc = inflate(zs, Z_NO_FLUSH);
    o->pos += room - zs->avail_out;
    return nullptr;
  }
  uint8_t probe[64];
  zs->next_out = probe;
  zs->avail_out = sizeof probe;
  *rc = inflate(zs, Z_NO_FLUSH);
  const size_t produced = sizeof probe - zs->avail_out;
  if (produced == 0) return nullptr;
  if (produced > limit - o->pos) return Fail(ErrInflatedTooLarge(), std::to_string(limit) + " bytes");
  const size_t want = *rc == Z_STREAM_END ? o->pos + produced
                                          : std::min(limit, std::max(o->pos + produced, out.capacity() * 2));
  if (!o->Grow(want)) return ovrt::ErrNoRoom;
  out.resize(std::min(out.capacity(), o->pos + std::max(produced, kStep)));
  std::memcpy(out.data() + o->pos, probe, produced);
  o->pos += produced;
  return nullptr;
}

}  // namespace

ovrt::Result<ovrt::Bytes> Inflate(std::span<const uint8_t> in, size_t limit, size_t expected, ovrt::Room* room) {
  z_stream zs{};
  zs.zalloc = ZAlloc;
  zs.zfree = ZFree;
  zs.opaque = room;
  if (const int rc = inflateInit2(&zs, -15); rc != Z_OK) {
    if (rc == Z_MEM_ERROR) return {{}, ZMemError(room)};
    return {{}, Malformed("cannot start decompression")};
  }
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

  Output o(room);
  if (!o.Grow(FirstSize(in.size(), limit, expected, room))) return {{}, ovrt::ErrNoRoom};
  size_t inPos = 0;
  for (;;) {
    if (zs.avail_in == 0 && inPos < in.size()) {
      size_t n = std::min(kChunk, in.size() - inPos);
      zs.next_in = const_cast<Bytef*>(in.data() + inPos);
      zs.avail_in = static_cast<uInt>(n);
      inPos += n;
    }
    int rc = Z_OK;
    if (ovrt::Error err = InflateStep(&zs, &o, limit, &rc)) return {{}, err};
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) return {{}, ZMemError(room)};
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inPos == in.size() && zs.avail_out != 0) {
      return {{}, Malformed("compressed payload is truncated")};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {{}, Malformed("compressed payload is not raw DEFLATE")};
  }
  if (zs.avail_in != 0 || inPos != in.size()) return {{}, Malformed("data after the compressed payload")};
  o.out.resize(o.pos);
  o.kept = true;
  return {std::move(o.out), nullptr};
}

}  // namespace ovapi::utils::jwe
