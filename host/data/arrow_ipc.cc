#include "host/data/arrow_ipc.h"

#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cstring>
#include <limits>

namespace host::data::arrow {

static_assert(std::endian::native == std::endian::little,
              "the writer copies integers and flatbuffer structs in host byte order");

namespace {

namespace fb = flatbuffers;

// ---- Flatbuffer vocabulary of the Arrow format (Schema, Message and File tables) ----------------
//
// A table field with id n lives in vtable slot 4 + 2n; a union takes two ids, its type tag first.

constexpr fb::voffset_t Slot(int id) { return static_cast<fb::voffset_t>(4 + 2 * id); }

constexpr int16_t kMetadataV5 = 4;  // MetadataVersion
// Type union tags.
constexpr uint8_t kTypeInt = 2, kTypeFloatingPoint = 3, kTypeUtf8 = 5, kTypeBool = 6, kTypeTimestamp = 10;
constexpr int16_t kPrecisionDouble = 2;  // Precision
constexpr int16_t kTimeUnitNanosecond = 3;  // TimeUnit
// MessageHeader union tags.
constexpr uint8_t kHeaderSchema = 1, kHeaderRecordBatch = 3;

// Field ids.
namespace KeyValueT { constexpr int key = 0, value = 1; }
namespace IntT { constexpr int bitWidth = 0, is_signed = 1; }
namespace FloatingPointT { constexpr int precision = 0; }
namespace TimestampT { constexpr int unit = 0; }  // timezone = 1, left absent
namespace FieldT { constexpr int name = 0, nullable = 1, type_type = 2, type = 3, children = 5, custom_metadata = 6; }
namespace SchemaT { constexpr int fields = 1, custom_metadata = 2; }  // endianness = 0: Little, the default
namespace RecordBatchT { constexpr int length = 0, nodes = 1, buffers = 2; }
namespace MessageT { constexpr int version = 0, header_type = 1, header = 2, bodyLength = 3; }
namespace FooterT { constexpr int version = 0, schema = 1, dictionaries = 2, recordBatches = 3; }

// Structs, laid out exactly as in the format.
struct FieldNode {
  int64_t length;
  int64_t null_count;
};
struct Buffer {
  int64_t offset;
  int64_t length;
};
struct Block {
  int64_t offset;
  int32_t metaDataLength;
  int32_t padding;
  int64_t bodyLength;
};
static_assert(sizeof(FieldNode) == 16 && sizeof(Buffer) == 16 && sizeof(Block) == 24);

using Table = fb::Offset<void>;

Table EndTable(fb::FlatBufferBuilder& b, fb::uoffset_t start) { return Table(b.EndTable(start)); }

fb::Offset<fb::Vector<Table>> KeyValues(fb::FlatBufferBuilder& b, const std::vector<KeyValue>& kvs) {
  std::vector<Table> tables;
  tables.reserve(kvs.size());
  for (const KeyValue& kv : kvs) {
    auto key = b.CreateString(kv.key.data(), kv.key.size());
    auto value = b.CreateString(kv.value.data(), kv.value.size());
    auto t = b.StartTable();
    b.AddOffset(Slot(KeyValueT::key), key);
    b.AddOffset(Slot(KeyValueT::value), value);
    tables.push_back(EndTable(b, t));
  }
  return b.CreateVector(tables);
}

// The type table of a field and its union tag.
std::pair<uint8_t, Table> TypeTable(fb::FlatBufferBuilder& b, Type type) {
  auto t = b.StartTable();
  switch (type) {
    case Type::Bool:
      return {kTypeBool, EndTable(b, t)};
    case Type::Int64:
      b.AddElement<int32_t>(Slot(IntT::bitWidth), 64, 0);
      b.AddElement<uint8_t>(Slot(IntT::is_signed), 1, 0);
      return {kTypeInt, EndTable(b, t)};
    case Type::Float64:
      b.AddElement<int16_t>(Slot(FloatingPointT::precision), kPrecisionDouble, 0);
      return {kTypeFloatingPoint, EndTable(b, t)};
    case Type::Utf8:
      return {kTypeUtf8, EndTable(b, t)};
    case Type::TimestampNanosecond:
      b.AddElement<int16_t>(Slot(TimestampT::unit), kTimeUnitNanosecond, 0);
      return {kTypeTimestamp, EndTable(b, t)};
  }
  return {0, EndTable(b, t)};
}

Table SchemaTable(fb::FlatBufferBuilder& b, const Schema& schema) {
  std::vector<Table> fields;
  fields.reserve(schema.fields.size());
  for (const FieldSpec& f : schema.fields) {
    auto name = b.CreateString(f.name.data(), f.name.size());
    auto [tag, type] = TypeTable(b, f.type);
    auto children = b.CreateVector(static_cast<const Table*>(nullptr), 0);  // present and empty, as readers expect
    auto metadata = KeyValues(b, f.metadata);
    auto t = b.StartTable();
    b.AddOffset(Slot(FieldT::name), name);
    b.AddElement<uint8_t>(Slot(FieldT::nullable), f.nullable ? 1 : 0, 0);
    b.AddElement<uint8_t>(Slot(FieldT::type_type), tag, 0);
    b.AddOffset(Slot(FieldT::type), type);
    b.AddOffset(Slot(FieldT::children), children);
    b.AddOffset(Slot(FieldT::custom_metadata), metadata);
    fields.push_back(EndTable(b, t));
  }
  auto fieldVec = b.CreateVector(fields);
  auto metadata = KeyValues(b, schema.metadata);
  auto t = b.StartTable();
  b.AddOffset(Slot(SchemaT::fields), fieldVec);
  b.AddOffset(Slot(SchemaT::custom_metadata), metadata);
  return EndTable(b, t);
}

void FinishMessage(fb::FlatBufferBuilder& b, uint8_t headerType, Table header, int64_t bodyLength) {
  auto t = b.StartTable();
  b.AddElement<int64_t>(Slot(MessageT::bodyLength), bodyLength, 0);
  b.AddOffset(Slot(MessageT::header), header);
  b.AddElement<int16_t>(Slot(MessageT::version), kMetadataV5, 0);
  b.AddElement<uint8_t>(Slot(MessageT::header_type), headerType, 0);
  b.Finish(EndTable(b, t));
}

// ---- Sizes ---------------------------------------------------------------------------------

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr uint8_t kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr uint8_t kContinuation[4] = {0xFF, 0xFF, 0xFF, 0xFF};

constexpr int64_t Pad8(int64_t n) { return (n + 7) & ~int64_t{7}; }
constexpr int64_t BitmapBytes(int64_t rows) { return (rows + 7) / 8; }

// Where one column's buffers go in the body.
struct ColumnPlan {
  int64_t nullCount = 0;
  Buffer buffers[3] = {};
  int nbuffers = 0;
};

// ---- Output cursor ---------------------------------------------------------------------------

class Cursor {
 public:
  explicit Cursor(uint8_t* p) : p_(p) {}
  void Bytes(const void* src, size_t n) {
    if (n) std::memcpy(p_, src, n);
    p_ += n;
  }
  void Int32(int32_t v) { Bytes(&v, sizeof v); }
  void Skip(int64_t n) { p_ += n; }  // zero bytes: the output starts zeroed
  uint8_t* here() const { return p_; }

 private:
  uint8_t* p_;
};

// An encapsulated message: continuation marker, padded metadata length, flatbuffer, padding.
void WriteMessage(Cursor& out, const fb::FlatBufferBuilder& msg, int64_t paddedLength) {
  out.Bytes(kContinuation, 4);
  out.Int32(static_cast<int32_t>(paddedLength));
  out.Bytes(msg.GetBufferPointer(), msg.GetSize());
  out.Skip(paddedLength - msg.GetSize());
}

}  // namespace

ovrt::Error WriteFile(const Schema& schema, int64_t rows, std::span<const Column* const> columns,
                      ovrt::Bytes& out) {
  out.clear();
  if (columns.size() != schema.fields.size()) {
    return ovrt::Errorf("arrow: %zu columns for %zu fields", columns.size(), schema.fields.size());
  }
  if (rows < 0 || rows > std::numeric_limits<int64_t>::max() / 16) {
    return ovrt::Errorf("arrow: invalid row count %lld", static_cast<long long>(rows));
  }

  // Step 1: plan the body: each column's buffers, in field order, each on an 8-byte boundary.
  std::vector<ColumnPlan> plans(columns.size());
  int64_t bodyLength = 0;
  auto place = [&](ColumnPlan& p, int64_t length) {
    p.buffers[p.nbuffers++] = Buffer{bodyLength, length};
    bodyLength += Pad8(length);
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = *columns[i];
    ColumnPlan& p = plans[i];
    p.nullCount = c.NullCount();
    if (p.nullCount < 0 || p.nullCount > rows || (p.nullCount > 0 && !schema.fields[i].nullable)) {
      return ovrt::Errorf("arrow: field %zu has %lld nulls in %lld rows", i, static_cast<long long>(p.nullCount),
                          static_cast<long long>(rows));
    }
    place(p, p.nullCount > 0 ? BitmapBytes(rows) : 0);  // validity
    switch (schema.fields[i].type) {
      case Type::Bool:
        place(p, BitmapBytes(rows));
        break;
      case Type::Int64:
      case Type::Float64:
      case Type::TimestampNanosecond:
        place(p, rows * 8);
        break;
      case Type::Utf8: {
        const int64_t data = c.DataLength();
        if (data < 0 || data > kInt32Max) {
          return ovrt::Errorf("arrow: string field \"%.*s\" holds %lld bytes, more than 32-bit offsets can address",
                              static_cast<int>(schema.fields[i].name.size()), schema.fields[i].name.data(),
                              static_cast<long long>(data));
        }
        place(p, (rows + 1) * 4);  // offsets
        place(p, data);
        break;
      }
    }
  }

  // Step 2: the flatbuffers: schema message, record batch message (only with rows), footer.
  fb::FlatBufferBuilder schemaMsg(1024);
  FinishMessage(schemaMsg, kHeaderSchema, SchemaTable(schemaMsg, schema), 0);
  const int64_t schemaMeta = Pad8(8 + schemaMsg.GetSize()) - 8;

  const bool haveBatch = rows > 0;
  fb::FlatBufferBuilder batchMsg(haveBatch ? 256 + 48 * columns.size() : 1);
  int64_t batchMeta = 0;
  if (haveBatch) {
    std::vector<FieldNode> nodes;
    std::vector<Buffer> buffers;
    nodes.reserve(plans.size());
    buffers.reserve(plans.size() * 3);
    for (const ColumnPlan& p : plans) {
      nodes.push_back(FieldNode{rows, p.nullCount});
      buffers.insert(buffers.end(), p.buffers, p.buffers + p.nbuffers);
    }
    auto nodeVec = batchMsg.CreateVectorOfStructs(nodes.data(), nodes.size());
    auto bufferVec = batchMsg.CreateVectorOfStructs(buffers.data(), buffers.size());
    auto t = batchMsg.StartTable();
    batchMsg.AddElement<int64_t>(Slot(RecordBatchT::length), rows, 0);
    batchMsg.AddOffset(Slot(RecordBatchT::nodes), nodeVec);
    batchMsg.AddOffset(Slot(RecordBatchT::buffers), bufferVec);
    FinishMessage(batchMsg, kHeaderRecordBatch, EndTable(batchMsg, t), bodyLength);
    batchMeta = Pad8(8 + batchMsg.GetSize()) - 8;
  }

  const int64_t batchOffset = 8 + 8 + schemaMeta;
  fb::FlatBufferBuilder footer(1024);
  {
    auto footerSchema = SchemaTable(footer, schema);
    auto dictionaries = footer.CreateVectorOfStructs<Block>(nullptr, 0);
    std::vector<Block> blocks;
    if (haveBatch) blocks.push_back(Block{batchOffset, static_cast<int32_t>(8 + batchMeta), 0, bodyLength});
    auto recordBatches = footer.CreateVectorOfStructs(blocks.data(), blocks.size());
    auto t = footer.StartTable();
    footer.AddOffset(Slot(FooterT::schema), footerSchema);
    footer.AddOffset(Slot(FooterT::dictionaries), dictionaries);
    footer.AddOffset(Slot(FooterT::recordBatches), recordBatches);
    footer.AddElement<int16_t>(Slot(FooterT::version), kMetadataV5, 0);
    footer.Finish(EndTable(footer, t));
  }
  if (schemaMeta > kInt32Max || batchMeta + 8 > kInt32Max || footer.GetSize() > static_cast<size_t>(kInt32Max)) {
    return ovrt::New("arrow: schema or batch metadata over 2 GiB");
  }

  // Step 3: one zeroed output of the exact size, laid down in file order.
  const int64_t total = 8 + (8 + schemaMeta) + (haveBatch ? 8 + batchMeta + bodyLength : 0) + 8 +
                        static_cast<int64_t>(footer.GetSize()) + 4 + 6;
  out.assign(static_cast<size_t>(total), 0);
  Cursor w(out.data());

  w.Bytes(kMagic, 6);  // magic, then 2 zero bytes of padding
  w.Skip(2);
  WriteMessage(w, schemaMsg, schemaMeta);
  if (haveBatch) {
    WriteMessage(w, batchMsg, batchMeta);
    uint8_t* body = w.here();
    for (size_t i = 0; i < columns.size(); ++i) {
      const Column& c = *columns[i];
      const ColumnPlan& p = plans[i];
      if (p.buffers[0].length > 0) c.WriteValidity(body + p.buffers[0].offset);
      if (schema.fields[i].type == Type::Utf8) {
        c.WriteOffsets(body + p.buffers[1].offset);
        c.WriteValues(body + p.buffers[2].offset);
      } else {
        c.WriteValues(body + p.buffers[1].offset);
      }
    }
    w.Skip(bodyLength);
  }
  w.Bytes(kContinuation, 4);  // end of stream: continuation marker and a zero length
  w.Skip(4);
  w.Bytes(footer.GetBufferPointer(), footer.GetSize());
  w.Int32(static_cast<int32_t>(footer.GetSize()));
  w.Bytes(kMagic, 6);
  return nullptr;
}

}  // namespace host::data::arrow
