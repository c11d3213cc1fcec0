// What script results take in memory, in the allocator's bytes: the budget of reading ahead
// (ovapi/read_ahead.h) is counted in them, not in the bytes of the encoding, which a row batch
// can outgrow many times (8 times for an INT64 column of small values, 30 times and more for a
// UINT128 column of zeros or a column of empty strings).
//
// Public API (namespace ovapi::utils):
//
//   size_t Allocated(size_t bytes)
//       What the allocator takes for one block of `bytes` bytes: its header, rounded up to its
//       alignment, with its smallest block as the least (0 for none). These are the C library's
//       blocks; the shipped plugin's allocator (docs/memory.md) has no headers but rounds a block
//       up to its size class, up to a quarter more for a large block of an odd size (lists grown
//       by doubling are not).
//
//   size_t HeldBytes(const tamrikpb::ExecuteScriptResponse* response)
//   size_t HeldBytes(const tamrikpb::RowBatchData* batch)
//       What a decoded response or row batch holds now: each record's block, every list at its
//       capacity, every string's and bytes' buffer; 0 for null.
//
//   size_t DecodedBytesBound(std::span<const uint8_t> encoded)
//       The most that decoding `encoded` as a RowBatchData leaves held, found by one walk over the
//       encoding without decoding it: a list filled by one packed run at its exact size, one grown
//       element by element at twice its elements, as the decoder grows it. For an encoding that
//       does not decode, what the decoder holds before it stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"

namespace ovapi::utils {

size_t Allocated(size_t bytes);
size_t HeldBytes(const tamrikpb::ExecuteScriptResponse* response);
size_t HeldBytes(const tamrikpb::RowBatchData* batch);
size_t DecodedBytesBound(std::span<const uint8_t> encoded);

}  // namespace ovapi::utils
