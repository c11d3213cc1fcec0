// A small writer of the Arrow IPC *file* format, for the few column types the host reads from us.
//
// It knows the format and nothing of frames: the caller describes the schema and hands one Column
// per field, which writes its own values straight into the file's body. The file holds the schema
// and at most one record batch with every row (none when there are no rows), with no compression
// and no dictionaries.
//
// File layout, in the order WriteFile lays it down (all integers little-endian):
//
//   magic           "ARROW1" and 2 zero bytes                                            8 bytes
//   schema message  FF FF FF FF, int32 m, Message{V5, Schema} flatbuffer + zero padding   8 + m
//   batch message   FF FF FF FF, int32 m, Message{V5, RecordBatch} flatbuffer + padding   8 + m
//   batch body      the columns' buffers, each starting on an 8-byte boundary             bodyLength
//   end of stream   FF FF FF FF 00 00 00 00                                               8 bytes
//   footer          Footer{V5, Schema, dictionaries [], recordBatches [Block]} flatbuffer f bytes
//   footer length   int32 f                                                               4 bytes
//   magic           "ARROW1"                                                              6 bytes
//
// m is padded so that every message, and so every body, starts on an 8-byte boundary. A Block is
// {offset of the batch message's FF FF FF FF, 8 + m, bodyLength}.
//
// Buffers of a column in the body: validity bitmap (bit i set = row i valid, least significant bit
// first; zero bytes long when the column has no nulls), then for Bool the values as bits, for the
// 64-bit types rows x 8 bytes, for Utf8 rows + 1 int32 offsets and the concatenated bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/message.h"

namespace host::data::arrow {

enum class Type : uint8_t {
  Bool,                 // Bool
  Int64,                // Int{64, signed}
  Float64,              // FloatingPoint{DOUBLE}
  Utf8,                 // Utf8, 32-bit offsets
  TimestampNanosecond,  // Timestamp{NANOSECOND, no time zone}; values are Unix nanoseconds
};

struct KeyValue {
  std::string_view key;
  std::string value;
};

struct FieldSpec {
  std::string_view name;
  Type type = Type::Bool;
  bool nullable = false;
  std::vector<KeyValue> metadata;  // written in this order
};

struct Schema {
  std::vector<FieldSpec> fields;
  std::vector<KeyValue> metadata;  // written in this order
};

// One column's values. WriteFile asks for the lengths first and then has the column write each of
// its buffers once, into zeroed memory of exactly that length.
class Column {
 public:
  virtual ~Column() = default;
  virtual int64_t NullCount() const = 0;
  // Only called when NullCount() > 0: ceil(rows / 8) bytes, bit i set when row i is valid.
  virtual void WriteValidity(uint8_t* dst) const = 0;
  // Bool: ceil(rows / 8) bytes of bits; 64-bit types: rows x 8 bytes; Utf8: DataLength() bytes.
  virtual void WriteValues(uint8_t* dst) const = 0;
  // Utf8 only: the total length of the strings, and their rows + 1 int32 offsets.
  virtual int64_t DataLength() const { return 0; }
  virtual void WriteOffsets(uint8_t* dst) const {}
};

// Writes the file for `rows` rows into `out` (replacing its contents). columns[i] belongs to
// schema.fields[i]. Fails, leaving `out` empty, when a count or length does not fit its int32 slot
// in the format (a Utf8 column over 2 GiB, metadata over 2 GiB) or the columns do not match.
[[nodiscard]] ovrt::Error WriteFile(const Schema& schema, int64_t rows, std::span<const Column* const> columns,
                                    ovrt::Bytes& out);
// The same into a string, which the file is laid down in directly (a reply's bytes field, say).
[[nodiscard]] ovrt::Error WriteFile(const Schema& schema, int64_t rows, std::span<const Column* const> columns,
                                    std::string& out);

}  // namespace host::data::arrow
