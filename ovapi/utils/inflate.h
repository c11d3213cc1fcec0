// Raw DEFLATE (RFC 1951) of a JWE's content, inflated under a room. Internal to ovapi/utils.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/error.h"
#include "runtime/message.h"
#include "runtime/room.h"

namespace ovapi::utils::jwe {

// The least the first buffer is sized at, however little is expected; only the limit, or a room
// with less left (less kRoomKeptBack) than this, makes it smaller, and then not below the input's
// size unless the limit is.
inline constexpr size_t kFirstBufferFloor = size_t{4} << 10;
// What the first buffer leaves of what the room has left: a block's header and page, and zlib's
// state, which are asked for after it is sized.
inline constexpr size_t kRoomKeptBack = size_t{8} << 10;

// `in` inflated to at most `limit` bytes (any byte past it, a limit of 0 included, is
// ErrInflatedTooLarge); the stream must end exactly at the end of the input. The buffer starts at
// `expected` bytes, or four times the input's size when that is 0, at least kFirstBufferFloor,
// within the limit and, where `room` is given, within what it has left less kRoomKeptBack (but not
// below the input's size); full, it doubles, each growth asked of `room` with the old buffer still
// held. Each buffer is reserved at exactly the size asked and never zero-filled: zlib inflates into
// its 32 KiB window, whose bytes are appended to the buffer, so that its pages beyond the plaintext
// are never touched. The window and zlib's own state are asked of `room` too.
ovrt::Result<ovrt::Bytes> Inflate(std::span<const uint8_t> in, size_t limit, size_t expected, ovrt::Room* room);

}  // namespace ovapi::utils::jwe
