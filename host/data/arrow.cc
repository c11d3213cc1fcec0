#include "host/data/arrow.h"

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "host/data/arrow_ipc.h"

namespace host::data {

namespace {

template <class T>
struct Unwrap {
  using type = T;
  static constexpr bool nullable = false;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool nullable = true;
};

static_assert(sizeof(Time) == 8 && std::is_trivially_copyable_v<Time>);

// A frame field seen as an Arrow column; Elem is the element type of the field's list.
template <class Elem>
class FieldColumn final : public arrow::Column {
  using T = typename Unwrap<Elem>::type;
  static constexpr bool kNullable = Unwrap<Elem>::nullable;

 public:
  explicit FieldColumn(const std::vector<Elem>& v) : v_(v) {
    if constexpr (kNullable) {
      for (const Elem& e : v_) nulls_ += e.has_value() ? 0 : 1;
    }
  }

  int64_t NullCount() const override { return nulls_; }

  void WriteValidity(uint8_t* dst) const override {
    if constexpr (kNullable) {
      for (size_t i = 0; i < v_.size(); ++i) {
        if (v_[i].has_value()) dst[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
    }
  }

  void WriteValues(uint8_t* dst) const override {
    if constexpr (std::is_same_v<T, bool>) {
      for (size_t i = 0; i < v_.size(); ++i) {
        if (Get(i)) dst[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      for (size_t i = 0; i < v_.size(); ++i) {
        const std::string& s = Get(i);
        if (!s.empty()) std::memcpy(dst, s.data(), s.size());
        dst += s.size();
      }
    } else if constexpr (!kNullable) {  // int64, double, Time: already the little-endian 8-byte layout
      if (!v_.empty()) std::memcpy(dst, v_.data(), v_.size() * 8);
    } else {
      for (size_t i = 0; i < v_.size(); ++i) {
        if (v_[i]) std::memcpy(dst + 8 * i, &*v_[i], 8);  // a null slot stays zero
      }
    }
  }

  int64_t DataLength() const override {
    int64_t n = 0;
    if constexpr (std::is_same_v<T, std::string>) {
      for (size_t i = 0; i < v_.size(); ++i) n += static_cast<int64_t>(Get(i).size());
    }
    return n;
  }

  void WriteOffsets(uint8_t* dst) const override {
    if constexpr (std::is_same_v<T, std::string>) {
      int32_t off = 0;  // WriteFile checked that the total fits
      std::memcpy(dst, &off, 4);
      for (size_t i = 0; i < v_.size(); ++i) {
        off += static_cast<int32_t>(Get(i).size());
        std::memcpy(dst + 4 * (i + 1), &off, 4);
      }
    }
  }

 private:
  // The value of element i; a null element reads as the zero value.
  decltype(auto) Get(size_t i) const {
    if constexpr (kNullable) {
      static const T zero{};
      return v_[i] ? *v_[i] : zero;
    } else if constexpr (std::is_same_v<T, bool>) {
      return static_cast<bool>(v_[i]);
    } else {
      return (v_[i]);
    }
  }

  const std::vector<Elem>& v_;
  int64_t nulls_ = 0;
};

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
  j["typeVersion"] = {meta.TypeVersion[0], meta.TypeVersion[1]};
  if (!meta.ExecutedQueryString.empty()) j["executedQueryString"] = meta.ExecutedQueryString;
  return Dump(j);
}

namespace {

template <class Out>
ovrt::Error MarshalInto(const Frame& frame, Out& out) {
  out.clear();
  auto [rows, err] = frame.RowLen();
  if (err) return err;

  // Metadata keys in byte-wise order, as the host's own encoder writes them.
  arrow::Schema schema;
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
    columns.push_back(std::visit(
        [](const auto& vec) -> std::unique_ptr<arrow::Column> {
          using Elem = typename std::decay_t<decltype(vec)>::value_type;
          return std::make_unique<FieldColumn<Elem>>(vec);
        },
        f.values()));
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

ovrt::Error MarshalArrow(const Frame& frame, std::string& out) { return MarshalInto(frame, out); }

}  // namespace host::data
