/*
 * Implements the FieldType helpers and the generic operations of Field and Frame over
 * Field::Values, a variant with one column type per FieldType. Store and ValueAt bridge between a
 * dynamic Value and any column alternative; Append and Set reach Store through std::visit, and At
 * reaches ValueAt. The code relies on FieldType's enumerator order: MakeValues picks the Values
 * alternative whose index equals the type, and the nullable kinds sit five after their plain ones.
 * RowLen checks that all fields share one length.
 */
#include "host/data/frame.h"

#include <type_traits>

#include "host/data/time_series.h"

namespace host::data {

// Pairs come out as "k=v" joined by ", " in the labels' iteration order: {a:1, b:2} gives "a=1,
// b=2"; no labels give "".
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
  // Reached only for a value outside the enumerators.
  return "invalid";
}

// Relies on every nullable kind coming at or after NullableBool.
bool IsNullable(FieldType t) { return t >= FieldType::NullableBool; }

FieldType NullableType(FieldType t) {
  // Adding 5 turns Int64 into NullableInt64 only while each nullable kind sits five after its
  // plain one, as in the switch above.
  return IsNullable(t) ? t : static_cast<FieldType>(static_cast<int>(t) + 5);
}

FieldType NonNullableType(FieldType t) {
  return IsNullable(t) ? static_cast<FieldType>(static_cast<int>(t) - 5) : t;
}

bool IsTimeType(FieldType t) { return t == FieldType::Time || t == FieldType::NullableTime; }

namespace {

template <class C>
struct IsNullableColumn : std::false_type {};
template <class T>
struct IsNullableColumn<NullableColumn<T>> : std::true_type {};

// The Values alternative for a FieldType, default-constructed with n zero (or null) elements.
template <size_t I = 0>
Field::Values MakeValues(FieldType type, size_t n) {
  // Tried at compile time for each alternative index in turn; Column(n) gives n zeros, n empty
  // strings or n nulls, and a type past the last alternative yields an empty first alternative.
  if constexpr (I < std::variant_size_v<Field::Values>) {
    if (static_cast<size_t>(type) == I) {
      using Column = std::variant_alternative_t<I, Field::Values>;
      return Field::Values(std::in_place_index<I>, Column(n));
    }
    return MakeValues<I + 1>(type, n);
  } else {
    return Field::Values();
  }
}

std::string_view ValueTypeString(const Value& v) {
  // By Value's alternative index: 0 is the null, then bool, int64, double, string and time; any
  // index past 4 is reported as time.
  switch (v.index()) {
    case 0: return "nil";
    case 1: return "bool";
    case 2: return "int64";
    case 3: return "float64";
    case 4: return "string";
    default: return "time.Time";
  }
}

// The value type that a plain column of elements E holds (a string column: std::string).
template <class E>
using ValueOf = std::conditional_t<std::is_same_v<E, std::string_view>, std::string, E>;

// Stores v into column[i] (or appends when i == column.size()); false when the kinds do not fit.
template <class Column>
bool Store(Column& column, size_t i, const Value& v) {
  // Append passes i == size(), and Set checks the range first, so Store never writes past the end.
  const bool append = i == column.size();
  if constexpr (IsNullableColumn<Column>::value) {
    using T = ValueOf<typename Column::Element>;
    std::optional<typename Column::Element> e;
    // Only the column's own kind or a null is taken; no kind is converted, so an int64 into a
    // nullable float64 field is refused.
    if (const T* p = std::get_if<T>(&v)) {
      e = *p;
    } else if (!std::holds_alternative<std::monostate>(v)) {
      return false;
    }
    if (append) column.push_back(e); else column.Set(i, e);
  } else {
    using T = ValueOf<typename Column::value_type>;
    // A null fails this lookup too, so a plain column refuses it.
    const T* p = std::get_if<T>(&v);
    if (p == nullptr) return false;
    // StringColumn's operator[] returns a view, so a replacement goes through Set.
    if constexpr (std::is_same_v<Column, StringColumn>) {
      if (append) column.push_back(*p); else column.Set(i, *p);
    } else {
      if (append) column.push_back(*p); else column[i] = *p;
    }
  }
  return true;
}

// Element i of a column as a Value (null for a null element).
template <class Column>
Value ValueAt(const Column& column, size_t i) {
  if constexpr (IsNullableColumn<Column>::value) {
    using T = ValueOf<typename Column::Element>;
    // The view is copied into a std::string, so the Value owns its text.
    const auto e = column[i];
    if (!e) return Null;
    return Value(T(*e));
  } else {
    using T = ValueOf<typename Column::value_type>;
    return Value(T(column[i]));
  }
}

}  // namespace

Field Field::OfType(std::string name, FieldType type, size_t len) {
  return Field(std::move(name), std::nullopt, MakeValues(type, len));
}

size_t Field::Len() const {
  return std::visit([](const auto& column) { return column.size(); }, values_);
}

namespace {

ovrt::Error RefusedAppend(std::string_view valueType, const Field& field) {
  // The %s arguments take data(), so every view passed here must end at a terminator; those given
  // come from string literals.
  return ovrt::Errorf("can not append a value of type %s to field \"%s\" of type %s", valueType.data(),
                      field.Name.c_str(), FieldTypeString(field.Type()).data());
}

}  // namespace

ovrt::Error Field::Append(Value v) {
  // On refusal the field is left unchanged.
  bool ok = std::visit([&](auto& column) { return Store(column, column.size(), v); }, values_);
  if (ok) return nullptr;
  return RefusedAppend(ValueTypeString(v), *this);
}

ovrt::Error Field::AppendRefused(FieldType value) const { return RefusedAppend(FieldTypeString(value), *this); }

ovrt::Error Field::Set(size_t i, Value v) {
  // Checked first: without it, i == Len() would append in Store.
  if (i >= Len()) {
    return ovrt::Errorf("index %zu out of range for field \"%s\" of length %zu", i, Name.c_str(), Len());
  }
  bool ok = std::visit([&](auto& column) { return Store(column, i, v); }, values_);
  if (ok) return nullptr;
  return ovrt::Errorf("can not set a value of type %s in field \"%s\" of type %s", ValueTypeString(v).data(),
                      Name.c_str(), FieldTypeString(Type()).data());
}

Value Field::At(size_t i) const {
  // Past the end gives a null, the same as a null element.
  return std::visit([&](const auto& column) { return i < column.size() ? ValueAt(column, i) : Value(Null); },
                    values_);
}

bool Field::IsNull(size_t i) const {
  return std::visit(
      [&](const auto& column) {
        if constexpr (IsNullableColumn<std::decay_t<decltype(column)>>::value) {
          // Plain columns never hold nulls, and an index out of range is not null.
          return i < column.size() && column.IsNull(i);
        } else {
          return false;
        }
      },
      values_);
}

void Field::Extend(size_t n) {
  // Plain columns grow by zero values or empty strings, nullable ones by nulls, and interned
  // string columns intern "".
  std::visit([&](auto& column) { column.resize(column.size() + n); }, values_);
}

ovrt::Result<int64_t> Frame::RowLen() const {
  // A frame with no fields has zero rows.
  if (Fields.empty()) return {0, nullptr};
  const size_t len0 = Fields[0].Len();
  for (size_t i = 1; i < Fields.size(); ++i) {
    const size_t len = Fields[i].Len();
    // The first field that differs from field 0 is reported: lengths {3,3,2} name field 2.
    if (len != len0) {
      return {0, ovrt::Errorf("frame has different field lengths, field 0 is len %zu but field %zu is len %zu",
                              len0, i, len)};
    }
  }
  return {static_cast<int64_t>(len0), nullptr};
}

host::data::TimeSeriesSchema Frame::TimeSeriesSchema() const { return host::data::GetTimeSeriesSchema(*this); }

}  // namespace host::data
