#include "host/data/arrow_ipc.h"

#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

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

// ---- Step 1: planning the body ------------------------------------------------------------------

// Where one column's buffers go in the body.
struct ColumnPlan {
  int64_t nullCount = 0;
  Buffer buffers[3] = {};
  int nbuffers = 0;
};

// Every column's buffers, in field order, each on an 8-byte boundary.
struct BodyPlan {
  std::vector<ColumnPlan> columns;
  int64_t length = 0;

  void Place(ColumnPlan& c, int64_t bufferLength) {
    c.buffers[c.nbuffers++] = Buffer{length, bufferLength};
    length += Pad8(bufferLength);
  }
};

[[nodiscard]] ovrt::Error CheckShape(const Schema& schema, int64_t rows, std::span<const Column* const> columns) {
  if (columns.size() != schema.fields.size()) {
    return ovrt::Errorf("arrow: %zu columns for %zu fields", columns.size(), schema.fields.size());
  }
  if (rows < 0 || rows > std::numeric_limits<int64_t>::max() / 16) {
    return ovrt::Errorf("arrow: invalid row count %lld", static_cast<long long>(rows));
  }
  return nullptr;
}

// Places the buffers of field i's column: validity, then the values of its type.
[[nodiscard]] ovrt::Error PlanColumn(const FieldSpec& field, size_t i, const Column& column, int64_t rows,
                                     BodyPlan& body) {
  ColumnPlan& p = body.columns[i];
  p.nullCount = column.NullCount();
  if (p.nullCount < 0 || p.nullCount > rows || (p.nullCount > 0 && !field.nullable)) {
    return ovrt::Errorf("arrow: field %zu has %lld nulls in %lld rows", i, static_cast<long long>(p.nullCount),
                        static_cast<long long>(rows));
  }
  body.Place(p, p.nullCount > 0 ? BitmapBytes(rows) : 0);  // validity
  switch (field.type) {
    case Type::Bool:
      body.Place(p, BitmapBytes(rows));
      break;
    case Type::Int64:
    case Type::Float64:
    case Type::TimestampNanosecond:
      body.Place(p, rows * 8);
      break;
    case Type::Utf8: {
      const int64_t data = column.DataLength();
      if (data < 0 || data > kInt32Max) {
        return ovrt::Errorf("arrow: string field \"%.*s\" holds %lld bytes, more than 32-bit offsets can address",
                            static_cast<int>(field.name.size()), field.name.data(), static_cast<long long>(data));
      }
      body.Place(p, (rows + 1) * 4);  // offsets
      body.Place(p, data);
      break;
    }
  }
  return nullptr;
}

[[nodiscard]] ovrt::Error PlanBody(const Schema& schema, int64_t rows, std::span<const Column* const> columns,
                                   BodyPlan& body) {
  body.columns.assign(columns.size(), ColumnPlan{});
  for (size_t i = 0; i < columns.size(); ++i) {
    if (auto err = PlanColumn(schema.fields[i], i, *columns[i], rows, body)) return err;
  }
  return nullptr;
}

// ---- Step 2: the flatbuffer messages ---------------------------------------------------------

void BuildSchemaMessage(fb::FlatBufferBuilder& b, const Schema& schema) {
  FinishMessage(b, kHeaderSchema, SchemaTable(b, schema), 0);
}

// The record batch message: one node per column and the buffers the plan placed.
void BuildBatchMessage(fb::FlatBufferBuilder& b, int64_t rows, const BodyPlan& body) {
  std::vector<FieldNode> nodes;
  std::vector<Buffer> buffers;
  nodes.reserve(body.columns.size());
  buffers.reserve(body.columns.size() * 3);
  for (const ColumnPlan& p : body.columns) {
    nodes.push_back(FieldNode{rows, p.nullCount});
    buffers.insert(buffers.end(), p.buffers, p.buffers + p.nbuffers);
  }
  auto nodeVec = b.CreateVectorOfStructs(nodes.data(), nodes.size());
  auto bufferVec = b.CreateVectorOfStructs(buffers.data(), buffers.size());
  auto t = b.StartTable();
  b.AddElement<int64_t>(Slot(RecordBatchT::length), rows, 0);
  b.AddOffset(Slot(RecordBatchT::nodes), nodeVec);
  b.AddOffset(Slot(RecordBatchT::buffers), bufferVec);
  FinishMessage(b, kHeaderRecordBatch, EndTable(b, t), body.length);
}

// The footer: the schema again, no dictionaries, and the batch's block when there is one.
void BuildFooter(fb::FlatBufferBuilder& b, const Schema& schema, const std::optional<Block>& batch) {
  auto footerSchema = SchemaTable(b, schema);
  auto dictionaries = b.CreateVectorOfStructs<Block>(nullptr, 0);
  std::vector<Block> blocks;
  if (batch) blocks.push_back(*batch);
  auto recordBatches = b.CreateVectorOfStructs(blocks.data(), blocks.size());
  auto t = b.StartTable();
  b.AddOffset(Slot(FooterT::schema), footerSchema);
  b.AddOffset(Slot(FooterT::dictionaries), dictionaries);
  b.AddOffset(Slot(FooterT::recordBatches), recordBatches);
  b.AddElement<int16_t>(Slot(FooterT::version), kMetadataV5, 0);
  b.Finish(EndTable(b, t));
}

// The length of a message's metadata once padded so that what follows starts on an 8-byte
// boundary (the 8 bytes of continuation marker and length included in the alignment).
int64_t PaddedMetadata(const fb::FlatBufferBuilder& msg) { return Pad8(8 + int64_t{msg.GetSize()}) - 8; }

// ---- Step 3: encoding the batch body ------------------------------------------------------------

// Has every column write its buffers into the zeroed body at the places the plan chose.
void EncodeBody(uint8_t* body, const Schema& schema, std::span<const Column* const> columns, const BodyPlan& plan) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = *columns[i];
    const ColumnPlan& p = plan.columns[i];
    if (p.buffers[0].length > 0) c.WriteValidity(body + p.buffers[0].offset);
    if (schema.fields[i].type == Type::Utf8) {
      c.WriteOffsets(body + p.buffers[1].offset);
      c.WriteValues(body + p.buffers[2].offset);
    } else {
      c.WriteValues(body + p.buffers[1].offset);
    }
  }
}

// ---- Step 4: the file layout ----------------------------------------------------------------

// The encoded parts of a file, each with the length it takes there.
struct FileParts {
  fb::FlatBufferBuilder schemaMsg{1024};
  int64_t schemaMeta = 0;
  std::optional<fb::FlatBufferBuilder> batchMsg;  // only with rows
  int64_t batchMeta = 0;
  int64_t bodyLength = 0;
  fb::FlatBufferBuilder footer{1024};

  int64_t Total() const {
    return 8 + (8 + schemaMeta) + (batchMsg ? 8 + batchMeta + bodyLength : 0) + 8 +
           static_cast<int64_t>(footer.GetSize()) + 4 + 6;
  }
};

[[nodiscard]] ovrt::Error BuildParts(const Schema& schema, int64_t rows, const BodyPlan& body, FileParts& parts) {
  BuildSchemaMessage(parts.schemaMsg, schema);
  parts.schemaMeta = PaddedMetadata(parts.schemaMsg);
  parts.bodyLength = body.length;
  std::optional<Block> block;
  if (rows > 0) {
    parts.batchMsg.emplace(256 + 48 * body.columns.size());
    BuildBatchMessage(*parts.batchMsg, rows, body);
    parts.batchMeta = PaddedMetadata(*parts.batchMsg);
    const int64_t batchOffset = 8 + 8 + parts.schemaMeta;
    block = Block{batchOffset, static_cast<int32_t>(8 + parts.batchMeta), 0, body.length};
  }
  BuildFooter(parts.footer, schema, block);
  if (parts.schemaMeta > kInt32Max || parts.batchMeta + 8 > kInt32Max ||
      parts.footer.GetSize() > static_cast<size_t>(kInt32Max)) {
    return ovrt::New("arrow: schema or batch metadata over 2 GiB");
  }
  return nullptr;
}

// Lays the parts down in file order into `out`, which is zeroed and exactly parts.Total() long.
void LayOut(const FileParts& parts, const Schema& schema, std::span<const Column* const> columns,
            const BodyPlan& body, uint8_t* out) {
  Cursor w(out);
  w.Bytes(kMagic, 6);  // magic, then 2 zero bytes of padding
  w.Skip(2);
  WriteMessage(w, parts.schemaMsg, parts.schemaMeta);
  if (parts.batchMsg) {
    WriteMessage(w, *parts.batchMsg, parts.batchMeta);
    EncodeBody(w.here(), schema, columns, body);
    w.Skip(body.length);
  }
  w.Bytes(kContinuation, 4);  // end of stream: continuation marker and a zero length
  w.Skip(4);
  w.Bytes(parts.footer.GetBufferPointer(), parts.footer.GetSize());
  w.Int32(static_cast<int32_t>(parts.footer.GetSize()));
  w.Bytes(kMagic, 6);
}

}  // namespace

namespace {

// Writes the file into the buffer that `out` gives: out.clear() first, then, once the file's
// length is known, out.assign(length, 0), whose data the file is laid down in.
template <class Out>
ovrt::Error WriteInto(const Schema& schema, int64_t rows, std::span<const Column* const> columns, Out& out) {
  out.clear();
  if (auto err = CheckShape(schema, rows, columns)) return err;
  BodyPlan body;
  if (auto err = PlanBody(schema, rows, columns, body)) return err;
  FileParts parts;
  if (auto err = BuildParts(schema, rows, body, parts)) return err;
  out.assign(static_cast<size_t>(parts.Total()), 0);
  LayOut(parts, schema, columns, body, reinterpret_cast<uint8_t*>(out.data()));
  return nullptr;
}

}  // namespace

ovrt::Error WriteFile(const Schema& schema, int64_t rows, std::span<const Column* const> columns,
                      ovrt::Bytes& out) {
  return WriteInto(schema, rows, columns, out);
}

ovrt::Error WriteFile(const Schema& schema, int64_t rows, std::span<const Column* const> columns,
                      std::string& out) {
  return WriteInto(schema, rows, columns, out);
}

}  // namespace host::data::arrow
