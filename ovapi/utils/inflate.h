// Raw DEFLATE (RFC 1951) of a JWE's content, inflated under a room. Internal to ovapi/utils.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/error.h"
#include "runtime/message.h"
#include "runtime/room.h"

namespace ovapi::utils::jwe {

// `in` inflated to at most `limit` bytes; the stream must end exactly at the end of the input.
// The buffer starts at `expected` bytes, or four times the input's size when that is 0, within the
// limit and, where `room` is given, within what it has left (but not below the input's size);
// full, it doubles, each growth asked of `room` with the old buffer still held. Each buffer is
// reserved at exactly the size asked, and filled as the plaintext reaches it. zlib's own state and
// window are asked of `room` as zlib allocates them.
ovrt::Result<ovrt::Bytes> Inflate(std::span<const uint8_t> in, size_t limit, size_t expected, ovrt::Room* room);

}  // namespace ovapi::utils::jwe
