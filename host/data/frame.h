// Data frames as the host understands them: a named, ordered list of equally long typed fields.
//
// A field holds one typed list of values: bool, int64, float64, string or time, each also in a
// nullable form whose elements read as std::optional (columns.h has the lists' layout). A field has a name and a label set that is either
// absent or present (an empty present set reaches the host as "{}", an absent one not at all).
//
//   host::data::Frame frame("Tamrik Clusters");
//   frame.Fields.push_back(host::data::Field("id", host::data::Labels{}, host::data::StringColumn{}));
//   frame.Fields[0].Append(std::string("c1"));
//   auto [rows, err] = frame.RowLen();
//
// Frames, fields and their values are plain values: copying a frame copies its data, and nothing is
// shared between two frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/data/columns.h"
#include "runtime/error.h"
#include "runtime/message.h"

namespace host::data {

// A point in time with nanosecond resolution; its count since the epoch is Unix nanoseconds.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Time TimeFromUnixNano(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }
inline int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }

// A field's label set: label name -> label value, iterated in byte-wise key order.
using Labels = std::map<std::string, std::string>;

// "a=1, b=2": pairs sorted by key, joined with ", ".
std::string LabelsString(const Labels& labels);

// The kind of a field's values. The order is that of the alternatives of Field::Values.
enum class FieldType : uint8_t {
  Bool,
  Int64,
  Float64,
  String,
  Time,
  NullableBool,
  NullableInt64,
  NullableFloat64,
  NullableString,
  NullableTime,
};

// "bool", "int64", "float64", "string", "time.Time" and "*bool", ... for the nullable kinds.
std::string_view FieldTypeString(FieldType t);
bool IsNullable(FieldType t);
FieldType NullableType(FieldType t);     // the nullable form (itself when already nullable)
FieldType NonNullableType(FieldType t);  // the plain form (itself when already plain)
bool IsTimeType(FieldType t);

// One value of any field kind; std::monostate is null.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Time>;
inline constexpr std::monostate Null{};

class Field {
 public:
  using Values = std::variant<std::vector<bool>, std::vector<int64_t>, std::vector<double>, StringColumn,
                              std::vector<Time>, NullableColumn<bool>, NullableColumn<int64_t>,
                              NullableColumn<double>, NullableColumn<std::string>, NullableColumn<Time>>;

  // An empty, unnamed bool field.
  Field() = default;
  // A field with the given name, label set and values, e.g.
  // Field("cpu", std::nullopt, std::vector<double>{1.5, 2}) or
  // Field("pod", std::nullopt, NullableColumn<std::string>{"a", std::nullopt}).
  Field(std::string name, std::optional<host::data::Labels> labels, Values values)
      : Name(std::move(name)), Labels(std::move(labels)), values_(std::move(values)) {}
  // A field of `len` zero values (nullable kinds: nulls).
  static Field OfType(std::string name, FieldType type, size_t len = 0);

  std::string Name;
  std::optional<host::data::Labels> Labels;

  FieldType Type() const { return static_cast<FieldType>(values_.index()); }
  bool Nullable() const { return IsNullable(Type()); }
  size_t Len() const;

  // The whole typed list; `Vec<T>()` is the ColumnOf<T> the field holds, or null when it holds
  // another kind (T = bool, int64_t, double, std::string, Time or std::optional of one of them).
  const Values& values() const { return values_; }
  Values& values() { return values_; }
  template <class T>
  ColumnOf<T>* Vec() {
    return std::get_if<ColumnOf<T>>(&values_);
  }
  template <class T>
  const ColumnOf<T>* Vec() const {
    return std::get_if<ColumnOf<T>>(&values_);
  }

  // Appends one value. A plain value goes into its own kind or that kind's nullable form; null
  // only into a nullable kind. Any other combination is refused and the field is left unchanged.
  [[nodiscard]] ovrt::Error Append(Value v);
  // The error with which Append refuses a value of kind `value` (a plain kind).
  [[nodiscard]] ovrt::Error AppendRefused(FieldType value) const;
  // Overwrites element i under the same rules as Append; i must be below Len().
  [[nodiscard]] ovrt::Error Set(size_t i, Value v);
  // Element i (null for a null element, or when i is out of range).
  Value At(size_t i) const;
  // Whether element i is null (false for plain kinds).
  bool IsNull(size_t i) const;
  // Appends n zero values (nullable kinds: nulls).
  void Extend(size_t n);

 private:
  Values values_;
};

// The frame's metadata. Only what this system sets is modelled; it reaches the host as the JSON of
// the schema-level "meta" key.
struct FrameMeta {
  std::string Type;                      // e.g. "timeseries-wide"; omitted when empty
  std::array<uint32_t, 2> TypeVersion{};  // always written
  std::string ExecutedQueryString;       // omitted when empty
  bool operator==(const FrameMeta&) const = default;
};

struct TimeSeriesSchema;

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string name, std::vector<Field> fields = {})
      : Name(std::move(name)), Fields(std::move(fields)) {}

  std::string Name;
  std::vector<Field> Fields;
  // The query's reference ID; the response encoder fills it when it is empty.
  std::string RefID;
  // Absent: no "meta" key reaches the host.
  std::optional<FrameMeta> Meta;

  // The number of rows: 0 without fields; an error when the fields differ in length.
  [[nodiscard]] ovrt::Result<int64_t> RowLen() const;
  // The frame's time-series shape (time_series.h).
  host::data::TimeSeriesSchema TimeSeriesSchema() const;
};

}  // namespace host::data
