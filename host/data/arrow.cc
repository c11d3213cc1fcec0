/*
 * Turns a Frame into one Arrow IPC file by presenting each field as an arrow::Column and handing
 * the schema and columns to arrow::WriteFile. MarshalInto builds the schema metadata (meta, name,
 * refId) and per-field metadata (labels, tstype), then wraps each field's value list in a
 * FieldColumn picked by std::visit. The columns only refer to the frame's lists, so the frame must
 * outlive the write. Layout separates nullable lists, which supply a null count and a validity
 * bitmap, from plain ones, and the WriteValues, DataLength and WriteOffsets overloads copy buffers
 * whole where the frame's layout already matches Arrow's.
 */
#include "host/data/arrow.h"

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "host/data/arrow_ipc.h"

namespace host::data {

namespace {

// Time values are copied by memcpy as 8-byte words, just like int64 and double.
static_assert(sizeof(Time) == 8 && std::is_trivially_copyable_v<Time>);

// The buffers of a plain list, by list type.

void WriteValues(const std::vector<bool>& v, uint8_t* dst) {
  // Bits are packed least significant first, as Arrow bitmaps are: {true, false, true} makes
  // dst[0] 0b101 = 5. Only 1 bits are written, because the writer hands over a zeroed buffer.
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i]) dst[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

// int64, double, Time: already the little-endian 8-byte layout.
template <class T>
void WriteValues(const std::vector<T>& v, uint8_t* dst) {
  static_assert(sizeof(T) == 8);
  // Copying the vector's memory as is relies on the little-endian host that the Arrow writer
  // asserts.
  if (!v.empty()) std::memcpy(dst, v.data(), v.size() * 8);
}

// A plain column's buffers are copied whole; an interned one's strings are laid out element by
// element.
void WriteValues(const StringColumn& v, uint8_t* dst) {
  // A column that is not interned is copied from data() in one piece; an interned one is walked
  // string by string, each written right after the previous.
  if (!v.IsInterned()) {
    if (!v.data().empty()) std::memcpy(dst, v.data().data(), v.data().size());
    return;
  }
  for (std::string_view s : v) {
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    dst += s.size();
  }
}

// Only strings have a separate data buffer; every other list reports 0 here and writes no offsets.
template <class List>
int64_t DataLength(const List&) {
  return 0;
}
int64_t DataLength(const StringColumn& v) { return v.TextBytes(); }

template <class List>
void WriteOffsets(const List&, uint8_t*) {}
// The format's offsets are 32-bit: WriteFile has checked that the total fits.
void WriteOffsets(const StringColumn& v, uint8_t* dst) {
  // Offset i takes the four bytes at 4*i, narrowed to int32.
  auto put = [&](size_t i, int64_t offset) {
    const int32_t off = static_cast<int32_t>(offset);
    std::memcpy(dst + 4 * i, &off, 4);
  };
  if (!v.IsInterned()) {
    const std::vector<int64_t>& offsets = v.offsets();
    for (size_t i = 0; i < offsets.size(); ++i) put(i, offsets[i]);
    return;
  }
  // For an interned column the offsets are running sums of the string sizes: "ab", "", "c" give 0,
  // 2, 2, 3.
  int64_t offset = 0;
  put(0, 0);
  for (size_t i = 0; i < v.size(); ++i) put(i + 1, offset += static_cast<int64_t>(v[i].size()));
}

template <class List>
struct Layout {
  // A plain list is its own values and has no nulls, so PlanColumn places no validity buffer and
  // WriteValidity is never called for it.
  static const List& Values(const List& list) { return list; }
  static int64_t NullCount(const List&) { return 0; }
  static void WriteValidity(const List&, uint8_t*) {}
};
template <class T>
struct Layout<NullableColumn<T>> {
  using List = NullableColumn<T>;
  static const typename List::Values& Values(const List& list) { return list.values(); }
  static int64_t NullCount(const List& list) { return static_cast<int64_t>(list.NullCount()); }
  static void WriteValidity(const List& list, uint8_t* dst) {
    // The column's validity bytes are copied into the validity buffer as they stand.
    std::memcpy(dst, list.validity().data(), list.validity().size());
  }
};

// A frame field seen as an Arrow column: the field's own buffers, copied whole where the layouts
// agree.
template <class List>
class FieldColumn final : public arrow::Column {
 public:
  // Holds a reference to the frame's list, not a copy.
  explicit FieldColumn(const List& list) : list_(list) {}

  int64_t NullCount() const override { return Layout<List>::NullCount(list_); }
  void WriteValidity(uint8_t* dst) const override { Layout<List>::WriteValidity(list_, dst); }
  void WriteValues(uint8_t* dst) const override { data::WriteValues(Layout<List>::Values(list_), dst); }
  int64_t DataLength() const override { return data::DataLength(Layout<List>::Values(list_)); }
  void WriteOffsets(uint8_t* dst) const override { data::WriteOffsets(Layout<List>::Values(list_), dst); }

 private:
  const List& list_;
};

// Nullable kinds map through NonNullableType to the same Arrow type; every kind not listed becomes
// a nanosecond timestamp.
arrow::Type ArrowType(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::Bool: return arrow::Type::Bool;
    case FieldType::Int64: return arrow::Type::Int64;
    case FieldType::Float64: return arrow::Type::Float64;
    case FieldType::String: return arrow::Type::Utf8;
    default: return arrow::Type::TimestampNanosecond;
  }
}

const char* TSType(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::Bool: return "boolean";
    case FieldType::Int64:
    case FieldType::Float64: return "number";
    case FieldType::String: return "string";
    default: return "time";
  }
}

// Invalid UTF-8 becomes U+FFFD instead of failing, so every label set and meta can be encoded.
std::string Dump(const nlohmann::ordered_json& j) {
  // -1 gives compact output with no indentation or newlines.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string LabelsJSON(const Labels& labels) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : labels) j[k] = v;  // std::map: keys already sorted
  return Dump(j);
}

std::string FrameMetaJSON(const FrameMeta& meta) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!meta.Type.empty()) j["type"] = meta.Type;
  // typeVersion is always written as a two-element array, even when type and the query string are
  // left out.
  j["typeVersion"] = {meta.TypeVersion[0], meta.TypeVersion[1]};
  if (!meta.ExecutedQueryString.empty()) j["executedQueryString"] = meta.ExecutedQueryString;
  return Dump(j);
}

namespace {

template <class Out>
ovrt::Error MarshalInto(const Frame& frame, Out& out) {
  // Clearing first means any failure below leaves out empty.
  out.clear();
  auto [rows, err] = frame.RowLen();
  if (err) return err;

  // Metadata keys in byte-wise order, as the host's own encoder writes them.
  arrow::Schema schema;
  // The keys are pushed in byte-wise order: "meta" < "name" < "refId".
  if (frame.Meta) schema.metadata.push_back({"meta", FrameMetaJSON(*frame.Meta)});
  schema.metadata.push_back({"name", frame.Name});
  schema.metadata.push_back({"refId", frame.RefID});

  std::vector<std::unique_ptr<arrow::Column>> columns;
  std::vector<const arrow::Column*> columnPtrs;
  schema.fields.reserve(frame.Fields.size());
  columns.reserve(frame.Fields.size());
  for (const Field& f : frame.Fields) {
    arrow::FieldSpec spec{f.Name, ArrowType(f.Type()), f.Nullable(), {}};
    if (f.Labels) spec.metadata.push_back({"labels", LabelsJSON(*f.Labels)});
    spec.metadata.push_back({"tstype", TSType(f.Type())});
    schema.fields.push_back(std::move(spec));
    // std::visit builds a FieldColumn for the exact list type the field holds, so the right Layout
    // and buffer writers are chosen at compile time.
    columns.push_back(std::visit(
        [](const auto& list) -> std::unique_ptr<arrow::Column> {
          return std::make_unique<FieldColumn<std::decay_t<decltype(list)>>>(list);
        },
        f.values()));
    // columnPtrs borrows from columns, which lives until WriteFile returns.
    columnPtrs.push_back(columns.back().get());
  }
  return arrow::WriteFile(schema, rows, columnPtrs, out);
}

}  // namespace

ovrt::Result<ovrt::Bytes> MarshalArrow(const Frame& frame) {
  ovrt::Bytes out;
  if (auto err = MarshalInto(frame, out)) return {{}, err};
  return {std::move(out), nullptr};
}

// This overload lets WriteFile lay the file straight into the caller's string.
ovrt::Error MarshalArrow(const Frame& frame, std::string& out) { return MarshalInto(frame, out); }

}  // namespace host::data
