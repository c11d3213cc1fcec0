#include "host/data/frame.h"

#include <type_traits>

#include "host/data/time_series.h"

namespace host::data {

std::string LabelsString(const Labels& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string_view FieldTypeString(FieldType t) {
  switch (t) {
    case FieldType::Bool: return "bool";
    case FieldType::Int64: return "int64";
    case FieldType::Float64: return "float64";
    case FieldType::String: return "string";
    case FieldType::Time: return "time.Time";
    case FieldType::NullableBool: return "*bool";
    case FieldType::NullableInt64: return "*int64";
    case FieldType::NullableFloat64: return "*float64";
    case FieldType::NullableString: return "*string";
    case FieldType::NullableTime: return "*time.Time";
  }
  return "invalid";
}

bool IsNullable(FieldType t) { return t >= FieldType::NullableBool; }

FieldType NullableType(FieldType t) {
  return IsNullable(t) ? t : static_cast<FieldType>(static_cast<int>(t) + 5);
}

FieldType NonNullableType(FieldType t) {
  return IsNullable(t) ? static_cast<FieldType>(static_cast<int>(t) - 5) : t;
}

bool IsTimeType(FieldType t) { return t == FieldType::Time || t == FieldType::NullableTime; }

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The Values alternative for a FieldType, default-constructed with n zero (or null) elements.
template <size_t I = 0>
Field::Values MakeValues(FieldType type, size_t n) {
  if constexpr (I < std::variant_size_v<Field::Values>) {
    if (static_cast<size_t>(type) == I) {
      using Vec = std::variant_alternative_t<I, Field::Values>;
      return Field::Values(std::in_place_index<I>, Vec(n));
    }
    return MakeValues<I + 1>(type, n);
  } else {
    return Field::Values();
  }
}

std::string_view ValueTypeString(const Value& v) {
  switch (v.index()) {
    case 0: return "nil";
    case 1: return "bool";
    case 2: return "int64";
    case 3: return "float64";
    case 4: return "string";
    default: return "time.Time";
  }
}

// Stores v into vec[i] (or appends when i == vec.size()); false when the kinds do not fit.
template <class Elem>
bool Store(std::vector<Elem>& vec, size_t i, Value&& v) {
  if constexpr (IsOptional<Elem>::value) {
    using T = typename Elem::value_type;
    Elem e;
    if (std::holds_alternative<T>(v)) {
      e = std::move(std::get<T>(v));
    } else if (!std::holds_alternative<std::monostate>(v)) {
      return false;
    }
    if (i == vec.size()) vec.push_back(std::move(e)); else vec[i] = std::move(e);
  } else {
    if (!std::holds_alternative<Elem>(v)) return false;
    if (i == vec.size()) vec.push_back(std::move(std::get<Elem>(v)));
    else vec[i] = std::move(std::get<Elem>(v));
  }
  return true;
}

}  // namespace

Field Field::OfType(std::string name, FieldType type, size_t len) {
  return Field(std::move(name), std::nullopt, MakeValues(type, len));
}

size_t Field::Len() const {
  return std::visit([](const auto& vec) { return vec.size(); }, values_);
}

ovrt::Error Field::Append(Value v) {
  const char* what = ValueTypeString(v).data();
  bool ok = std::visit([&](auto& vec) { return Store(vec, vec.size(), std::move(v)); }, values_);
  if (ok) return nullptr;
  return ovrt::Errorf("can not append a value of type %s to field \"%s\" of type %s", what,
                      Name.c_str(), FieldTypeString(Type()).data());
}

ovrt::Error Field::Set(size_t i, Value v) {
  if (i >= Len()) {
    return ovrt::Errorf("index %zu out of range for field \"%s\" of length %zu", i, Name.c_str(), Len());
  }
  const char* what = ValueTypeString(v).data();
  bool ok = std::visit([&](auto& vec) { return Store(vec, i, std::move(v)); }, values_);
  if (ok) return nullptr;
  return ovrt::Errorf("can not set a value of type %s in field \"%s\" of type %s", what, Name.c_str(),
                      FieldTypeString(Type()).data());
}

Value Field::At(size_t i) const {
  return std::visit(
      [&](const auto& vec) -> Value {
        using Elem = typename std::decay_t<decltype(vec)>::value_type;
        if (i >= vec.size()) return Null;
        if constexpr (IsOptional<Elem>::value) {
          if (!vec[i]) return Null;
          return Value(*vec[i]);
        } else {
          return Value(static_cast<Elem>(vec[i]));
        }
      },
      values_);
}

bool Field::IsNull(size_t i) const {
  return std::visit(
      [&](const auto& vec) {
        using Elem = typename std::decay_t<decltype(vec)>::value_type;
        if constexpr (IsOptional<Elem>::value) {
          return i < vec.size() && !vec[i].has_value();
        } else {
          return false;
        }
      },
      values_);
}

void Field::Extend(size_t n) {
  std::visit([&](auto& vec) { vec.resize(vec.size() + n); }, values_);
}

ovrt::Result<int64_t> Frame::RowLen() const {
  if (Fields.empty()) return {0, nullptr};
  const size_t len0 = Fields[0].Len();
  for (size_t i = 1; i < Fields.size(); ++i) {
    const size_t len = Fields[i].Len();
    if (len != len0) {
      return {0, ovrt::Errorf("frame has different field lengths, field 0 is len %zu but field %zu is len %zu",
                              len0, i, len)};
    }
  }
  return {static_cast<int64_t>(len0), nullptr};
}

host::data::TimeSeriesSchema Frame::TimeSeriesSchema() const { return host::data::GetTimeSeriesSchema(*this); }

}  // namespace host::data
