#include "host/data/time_series.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace host::data {

namespace {
constexpr ovrt::ConstantErrorValue nullTimeValues(
    "unable to process the data to wide series because input has null time values, make sure all time "
    "values are not null");
constexpr ovrt::ConstantErrorValue seriesUnsorted(
    "unable to process the data because it is not sorted in ascending order by time, please updated your "
    "query to sort the data by time if possible");
constexpr ovrt::ConstantErrorValue inputFieldsWithoutRows("can not convert to long series, input fields have no rows");
constexpr ovrt::ConstantErrorValue inputFieldsWithoutRowsWideSeries(
    "can not convert to wide series, input fields have no rows");
constexpr ovrt::ConstantErrorValue fillMissingDisabled("fill missing is disabled");
}  // namespace

constexpr ovrt::Error ErrorNullTimeValues(nullTimeValues);
constexpr ovrt::Error ErrorSeriesUnsorted(seriesUnsorted);
constexpr ovrt::Error ErrorInputFieldsWithoutRows(inputFieldsWithoutRows);
constexpr ovrt::Error ErrorInputFieldsWithoutRowsWideSeries(inputFieldsWithoutRowsWideSeries);
constexpr ovrt::Error ErrFillMissingDisabled(fillMissingDisabled);

std::string_view TimeSeriesTypeString(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::Not: return "not";
    case TimeSeriesType::Long: return "long";
    case TimeSeriesType::Wide: return "wide";
  }
  return "unknown";
}

namespace {

bool IsFactorType(FieldType t) {
  switch (t) {
    case FieldType::String:
    case FieldType::NullableString:
    case FieldType::Bool:
    case FieldType::NullableBool:
      return true;
    default:
      return false;
  }
}

// A float converted to int64 without undefined behaviour: NaN and values outside the int64 range
// give the minimum, as the host's own conversion does on common hardware.
int64_t FloatToInt64(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v) || v >= kTwo63 || v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A factor cell as label text: a string as is, a bool as "true"/"false"; null gives "" / "false".
std::string_view FactorText(const Field& f, size_t row) {
  switch (f.Type()) {
    case FieldType::String: return (*f.Vec<std::string>())[row];
    case FieldType::NullableString: return (*f.Vec<std::optional<std::string>>())[row].value_or(std::string_view());
    case FieldType::Bool: return (*f.Vec<bool>())[row] ? "true" : "false";
    case FieldType::NullableBool: return (*f.Vec<std::optional<bool>>())[row].value_or(false) ? "true" : "false";
    default: return {};  // not reached: factors are strings and bools
  }
}

std::optional<Time> TimeAt(const Field& f, size_t row) {
  if (const auto* v = f.Vec<Time>()) return (*v)[row];
  return (*f.Vec<std::optional<Time>>())[row];
}

// Go's "%v" of a list of (name, value) pairs: [[a x] [b y]].
std::string TuplesString(const std::vector<std::pair<std::string_view, std::string_view>>& tuples) {
  std::string out = "[";
  for (size_t i = 0; i < tuples.size(); ++i) {
    if (i) out += ' ';
    out += '[';
    out += tuples[i].first;
    out += ' ';
    out += tuples[i].second;
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace

TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame) {
  TimeSeriesSchema s;
  if (frame.Fields.empty()) return s;
  bool foundTime = false;
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const FieldType t = frame.Fields[i].Type();
    if (!foundTime && IsTimeType(t)) {
      foundTime = true;
      s.TimeIndex = static_cast<int>(i);
      s.TimeIsNullable = IsNullable(t);
      continue;
    }
    if (IsFactorType(t)) {
      s.FactorIndices.push_back(static_cast<int>(i));
    } else {
      s.ValueIndices.push_back(static_cast<int>(i));
    }
  }
  if (!foundTime || s.ValueIndices.empty()) {
    s.Type = TimeSeriesType::Not;
  } else {
    s.Type = s.FactorIndices.empty() ? TimeSeriesType::Wide : TimeSeriesType::Long;
  }
  return s;
}

ovrt::Result<Value> GetMissing(const FillMissing* fillMissing, const Field& field, int64_t previousRowIdx) {
  if (fillMissing == nullptr) return {Null, ErrFillMissingDisabled};
  switch (fillMissing->Mode) {
    case FillMode::Null:
      return {Null, nullptr};
    case FillMode::Previous:
      if (previousRowIdx < 0) return {Null, nullptr};
      return {field.At(static_cast<size_t>(previousRowIdx)), nullptr};
    case FillMode::Value:
      switch (NonNullableType(field.Type())) {
        case FieldType::Int64: return {FloatToInt64(fillMissing->Value), nullptr};
        case FieldType::Float64: return {fillMissing->Value, nullptr};
        default: return {Null, ovrt::New("no numeric value")};
      }
  }
  return {Null, ovrt::Errorf("unknown fill mode %d", static_cast<int>(fillMissing->Mode))};
}

namespace {

// The long frame's rows as the wide frame sees them. First, from a pass that holds little beside
// the long frame, what the size check is told: each row's combination of factor values (numbered
// in order of first appearance; a large answer has millions of rows but few combinations: a byte
// a row) and each combination's first row; and the rows that are later than every row before
// them, counted over all rows. Then, once the check has passed, from a second pass: the
// combinations' labels; the distinct times, which are the wide frame's rows, and the first long
// row of each (the long rows are in time order, so the rows from one first row to the next fill
// one wide row); and the first error that the rows give. (Row numbers fit 32 bits: Widen refuses
// longer frames.)
struct LongShape {
  SmallCodes combinationOf;
  std::vector<uint32_t> firstRowOf;  // by combination
  int64_t counted = 0;
  // By wide row, only up to the first error; once the rows gave none, closed by the row count.
  std::vector<uint32_t> firstRows;
  std::vector<Labels> labels;  // by combination, up to the first error
  std::vector<Time> times;     // ascending
  ovrt::Error rowErr;
};

// splitmix64's finaliser: every bit of x moves the low bits that an index takes.
size_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return static_cast<size_t>(x ^ (x >> 31));
}

// The factor fields' cells as a combination's key, row by row: the interned text fields' codes (two
// codes of one field never hold the same text), read inline and kept for the row at hand, so that
// comparing a row with a combination's first row reads each code once more and calls nothing;
// the other factor fields' label texts.
class FactorKey {
 public:
  FactorKey(const Frame& longFrame, const TimeSeriesSchema& schema) {
    for (int idx : schema.FactorIndices) {
      const Field& f = longFrame.Fields[idx];
      const StringColumn* s = f.Vec<std::string>();
      if (s != nullptr && s->IsInterned()) {
        interned_.push_back(s);
      } else {
        texts_.push_back(&f);
      }
    }
    codes_.resize(interned_.size());
  }
  // Row `row` becomes the row at hand; its key's hash.
  size_t Take(size_t row) {
    row_ = row;
    size_t h = 0;
    for (size_t i = 0; i < interned_.size(); ++i) {
      codes_[i] = interned_[i]->Code(row);
      h = Mix(h + codes_[i]);
    }
    for (const Field* f : texts_) h = Mix(h + std::hash<std::string_view>()(FactorText(*f, row)));
    return h;
  }
  // Whether row `other` has the key of the row at hand.
  bool Same(size_t other) const {
    for (size_t i = 0; i < interned_.size(); ++i) {
      if (interned_[i]->Code(other) != codes_[i]) return false;
    }
    for (const Field* f : texts_) {
      if (FactorText(*f, other) != FactorText(*f, row_)) return false;
    }
    return true;
  }
  // The hash of row `row`'s key (Take's, without changing the row at hand).
  size_t Hash(size_t row) const {
    size_t h = 0;
    for (const StringColumn* s : interned_) h = Mix(h + s->Code(row));
    for (const Field* f : texts_) h = Mix(h + std::hash<std::string_view>()(FactorText(*f, row)));
    return h;
  }

 private:
  std::vector<const StringColumn*> interned_;
  std::vector<const Field*> texts_;
  std::vector<uint32_t> codes_;  // by interned field: the row at hand's codes
  size_t row_ = 0;
};

// Numbers the distinct keys that it is shown 0, 1, ... in order of first appearance, holding no
// key itself: the caller tells a key's hash, whether number k's key is the same, and, when the
// index grows, the hash of number k's key. Each slot is 0 (free) or a number + 1, never more than
// half of them used: 8 to 16 bytes a key.
class Numbering {
 public:
  // The number of the key hashed to `hash` (same(k): number k's key is it), and whether it is new.
  template <class Same, class HashOf>
  std::pair<uint32_t, bool> Of(size_t hash, const Same& same, const HashOf& hashOf) {
    if (2 * (size_t{count_} + 1) > slots_.size()) Grow(hashOf);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      if (same(slots_[i] - 1)) return {slots_[i] - 1, false};
    }
    slots_[i] = count_ + 1;
    return {count_++, true};
  }

 private:
  template <class HashOf>
  void Grow(const HashOf& hashOf) {
    std::vector<uint32_t> slots(std::max<size_t>(16, 2 * slots_.size()), 0);
    const size_t mask = slots.size() - 1;
    for (uint32_t k = 0; k < count_; ++k) {
      size_t i = hashOf(k) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = k + 1;
    }
    slots_ = std::move(slots);
  }

  std::vector<uint32_t> slots_;
  uint32_t count_ = 0;
};

// The first pass: each row's combination, each combination's first row and the counted rows.
void CountRows(LongShape& shape, const Frame& longFrame, const TimeSeriesSchema& schema, size_t rows) {
  const Field& time = longFrame.Fields[schema.TimeIndex];
  FactorKey key(longFrame, schema);
  Numbering numbering;
  shape.combinationOf.reserve(rows);
  std::optional<Time> last;
  for (size_t row = 0; row < rows; ++row) {
    const std::optional<Time> t = TimeAt(time, row);
    if (t && (!last || *t > *last)) {
      ++shape.counted;
      last = t;
    }
    const size_t hash = key.Take(row);
    const auto [c, added] = numbering.Of(
        hash, [&](uint32_t k) { return key.Same(shape.firstRowOf[k]); },
        [&](uint32_t k) { return key.Hash(shape.firstRowOf[k]); });
    if (added) shape.firstRowOf.push_back(static_cast<uint32_t>(row));
    shape.combinationOf.push_back(c);
  }
}

// The label set of long row `row`'s factor values; fails when two factors share a name.
ovrt::Result<Labels> RowLabels(const Frame& longFrame, const TimeSeriesSchema& schema, size_t row) {
  Labels labels;
  for (int idx : schema.FactorIndices) {
    const Field& factor = longFrame.Fields[idx];
    if (labels.emplace(factor.Name, FactorText(factor, row)).second) continue;
    std::vector<std::pair<std::string_view, std::string_view>> tuples;
    for (int j : schema.FactorIndices) tuples.emplace_back(longFrame.Fields[j].Name, FactorText(longFrame.Fields[j], row));
    return {Labels(), ovrt::Errorf("duplicate key '%s' in lables: %s", factor.Name.c_str(), TuplesString(tuples).c_str())};
  }
  return {std::move(labels), nullptr};
}

// The rows' errors, in row order as a row-by-row conversion meets them: a null time, a time
// earlier than the row before, a new combination whose labels repeat a name.
void CheckRow(LongShape& shape, const Frame& longFrame, const TimeSeriesSchema& schema, size_t row,
              const std::optional<Time>& t, bool newCombination) {
  if (!t) {
    shape.rowErr = ErrorNullTimeValues;
    return;
  }
  if (row == 0 || *t > shape.times.back()) {
    shape.times.push_back(*t);
    shape.firstRows.push_back(static_cast<uint32_t>(row));
  } else if (*t < shape.times.back()) {
    shape.rowErr = ErrorSeriesUnsorted;
    return;
  }
  if (!newCombination) return;
  auto [labels, err] = RowLabels(longFrame, schema, row);
  shape.rowErr = err;
  shape.labels.push_back(std::move(labels));
}

// The second pass, up to the first error: the wide rows, the labels and the rows' error.
void PlaceRows(LongShape& shape, const Frame& longFrame, const TimeSeriesSchema& schema, size_t rows) {
  const Field& time = longFrame.Fields[schema.TimeIndex];
  shape.combinationOf.Visit([&](const auto& combinationOf) {
    for (size_t row = 0; row < rows && !shape.rowErr; ++row) {
      const bool newCombination = shape.firstRowOf[combinationOf[row]] == row;
      CheckRow(shape, longFrame, schema, row, TimeAt(time, row), newCombination);
    }
  });
  if (!shape.rowErr) shape.firstRows.push_back(static_cast<uint32_t>(rows));
  shape.firstRowOf = {};
}

// Whether a list can be a value field's: int64, float64 and time, plain or nullable (strings and
// bools are factors).
template <class List>
struct IsValueList : std::false_type {};
template <class T>
struct IsValueList<std::vector<T>> : std::bool_constant<!std::is_same_v<T, bool>> {};
template <class T>
struct IsValueList<NullableColumn<T>> : IsValueList<std::vector<T>> {};

// The element type of a value list, without its nullability.
template <class List>
struct PlainElement;
template <class T>
struct PlainElement<std::vector<T>> {
  using type = T;
};
template <class T>
struct PlainElement<NullableColumn<T>> {
  using type = T;
};

// The nullable form of a value list.
template <class List>
struct NullableOf {
  using type = List;
};
template <class T>
struct NullableOf<std::vector<T>> {
  using type = NullableColumn<T>;
};

// Element i of a list set to e (a plain value or, in a nullable list, an optional one).
template <class T, class E>
void Put(std::vector<T>& d, size_t i, const E& e) {
  d[i] = e;
}
template <class T, class E>
void Put(NullableColumn<T>& d, size_t i, const E& e) {
  d.Set(i, e);
}

// The wide fields of one long value field, one per combination, all holding Out, filled from the
// long field's cells (a list In) and the fill mode.
template <class In, class Out>
class WideColumn {
 public:
  WideColumn(std::vector<Field>& wideFields, size_t first, size_t stride, size_t combinations) {
    dst_.reserve(combinations);
    for (size_t c = 0; c < combinations; ++c) dst_.push_back(std::get_if<Out>(&wideFields[first + c * stride].values()));
  }

  // Every cell set to the fill value: what Value mode gives a cell without a long row.
  void FillAll(double value) {
    using T = typename PlainElement<Out>::type;
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
      const T v = std::is_same_v<T, int64_t> ? static_cast<T>(FloatToInt64(value)) : static_cast<T>(value);
      for (Out* d : dst_) {
        for (size_t r = 0; r < d->size(); ++r) Put(*d, r, v);
      }
    }
  }

  // Each long row's cell into its wide row of its combination's field; with `previous`, a wide
  // cell without a long row takes the cell before it (null before the combination's first row).
  // `combinationOf` is the shape's list of each row's combination.
  template <class Combinations>
  void Scatter(const In& src, const Combinations& combinationOf, const LongShape& shape, bool previous) {
    std::vector<size_t> written(dst_.size(), kNone);  // by combination: the last wide row written
    const std::vector<uint32_t>& firstRows = shape.firstRows;
    size_t w = 0;
    for (size_t row = 0; row < src.size(); ++row) {
      if (firstRows[w + 1] == row) ++w;  // the last entry, the row count, is never reached
      const size_t c = combinationOf[row];
      Out& d = *dst_[c];
      if (previous) FillForward(d, written[c], w);
      Put(d, w, src[row]);
      written[c] = w;
    }
    if (!previous) return;
    for (size_t c = 0; c < dst_.size(); ++c) FillForward(*dst_[c], written[c], dst_[c]->size());
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Cells after `from` and before `to` take the cell at `from` (kNone: left as they are).
  static void FillForward(Out& d, size_t from, size_t to) {
    if (from == kNone) return;
    const auto v = d[from];
    for (size_t r = from + 1; r < to; ++r) Put(d, r, v);
  }

  std::vector<Out*> dst_;
};

// The wide frame of a long one whose shape is known and whose rows gave no error. The long
// frame's fields are read, and released when `owned` (the same frame, which the caller gives
// up) is set, each once it is no longer needed.
Frame BuildWide(const Frame& longFrame, const TimeSeriesSchema& schema, const FillMissing* fillMissing,
                LongShape& shape, Frame* owned) {
  Frame wide(longFrame.Name);
  wide.Meta = longFrame.Meta;
  wide.Fields.push_back(Field(longFrame.Fields[schema.TimeIndex].Name, std::nullopt, std::move(shape.times)));
  const size_t rows = wide.Fields[0].Len();
  if (owned) {  // the shape has placed every row: times and factors are not read again
    owned->Fields[schema.TimeIndex] = Field();
    for (int idx : schema.FactorIndices) owned->Fields[idx] = Field();
  }
  // Missing cells are null (or left as Value mode fills them) when the value fields are nullable.
  const bool makeNullable = fillMissing != nullptr && fillMissing->Mode != FillMode::Value;
  const size_t values = schema.ValueIndices.size();
  const size_t combinations = shape.labels.size();
  for (size_t c = 0; c < combinations; ++c) {
    for (int valueIdx : schema.ValueIndices) {
      const Field& src = longFrame.Fields[valueIdx];
      Field f = Field::OfType(src.Name, makeNullable ? NullableType(src.Type()) : src.Type());
      f.Labels = shape.labels[c];
      wide.Fields.push_back(std::move(f));
    }
  }
  // One long value field at a time: its wide fields get their rows, are filled, and the long field
  // is released before the next one's wide fields take memory.
  for (size_t v = 0; v < values; ++v) {
    for (size_t c = 0; c < combinations; ++c) wide.Fields[1 + v + c * values].Extend(rows);
    const Field& src = longFrame.Fields[schema.ValueIndices[v]];
    std::visit(
        [&](const auto& in) {
          using In = std::decay_t<decltype(in)>;
          if constexpr (IsValueList<In>::value) {
            auto fill = [&]<class Out>(std::type_identity<Out>) {
              WideColumn<In, Out> column(wide.Fields, 1 + v, values, combinations);
              if (fillMissing && fillMissing->Mode == FillMode::Value) column.FillAll(fillMissing->Value);
              const bool previous = fillMissing && fillMissing->Mode == FillMode::Previous;
              shape.combinationOf.Visit([&](const auto& combinationOf) { column.Scatter(in, combinationOf, shape, previous); });
            };
            if (makeNullable) fill(std::type_identity<typename NullableOf<In>::type>()); else fill(std::type_identity<In>());
          }
        },
        src.values());
    if (owned) owned->Fields[schema.ValueIndices[v]] = Field();
  }
  return wide;
}

ovrt::Result<Frame> Widen(const Frame& longFrame, const FillMissing* fillMissing, const WideSizeCheck& sizeCheck,
                          Frame* owned) {
  const TimeSeriesSchema schema = GetTimeSeriesSchema(longFrame);
  if (schema.Type != TimeSeriesType::Long) {
    return {Frame(), ovrt::Errorf("can not convert to wide series, expected long format series input but got %s series",
                                  TimeSeriesTypeString(schema.Type).data())};
  }
  auto [longLen, lenErr] = longFrame.RowLen();
  if (lenErr) return {Frame(), lenErr};
  if (longLen == 0) return {Frame(), ErrorInputFieldsWithoutRowsWideSeries};
  if (longLen > std::numeric_limits<uint32_t>::max()) {
    return {Frame(), ovrt::Errorf("can not convert to wide series, %lld rows are more than a conversion takes",
                                  static_cast<long long>(longLen))};
  }

  // The size is checked on counts alone, before any label set or wide row is made.
  const size_t rows = static_cast<size_t>(longLen);
  LongShape shape;
  CountRows(shape, longFrame, schema, rows);
  if (sizeCheck) {
    const int64_t fields = 1 + static_cast<int64_t>(shape.firstRowOf.size() * schema.ValueIndices.size());
    if (auto err = sizeCheck(shape.counted, fields)) return {Frame(), err};
  }
  PlaceRows(shape, longFrame, schema, rows);
  if (shape.rowErr) return {Frame(), shape.rowErr};
  std::vector<std::string> sortKeys;
  for (int idx : schema.FactorIndices) sortKeys.push_back(longFrame.Fields[idx].Name);
  Frame wide = BuildWide(longFrame, schema, fillMissing, shape, owned);
  if (owned) owned->Fields.clear();
  if (auto err = SortWideFrameFields(wide, sortKeys)) return {Frame(), err};
  if (!wide.Meta) wide.Meta.emplace();
  wide.Meta->Type = "timeseries-wide";
  wide.Meta->TypeVersion = {0, 1};
  return {std::move(wide), nullptr};
}

}  // namespace

ovrt::Result<Frame> LongToWide(const Frame& longFrame, const FillMissing* fillMissing) {
  return Widen(longFrame, fillMissing, nullptr, nullptr);
}

ovrt::Result<Frame> LongToWide(const Frame& longFrame, const FillMissing* fillMissing,
                               const WideSizeCheck& sizeCheck) {
  return Widen(longFrame, fillMissing, sizeCheck, nullptr);
}

ovrt::Result<Frame> LongToWide(Frame&& longFrame, const FillMissing* fillMissing, const WideSizeCheck& sizeCheck) {
  return Widen(longFrame, fillMissing, sizeCheck, &longFrame);
}

ovrt::Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys) {
  const TimeSeriesSchema schema = GetTimeSeriesSchema(frame);
  if (schema.Type != TimeSeriesType::Wide) {
    return ovrt::New("field sorting for a wide time series frame called on a series that is not a wide frame");
  }
  // Take the time field out the way the host does (swap with the last, truncate), so that fields
  // of equal rank keep the same relative order as there.
  std::vector<Field>& fields = frame.Fields;
  Field timeField = std::move(fields[schema.TimeIndex]);
  if (static_cast<size_t>(schema.TimeIndex) != fields.size() - 1) {
    fields[schema.TimeIndex] = std::move(fields.back());
  }
  fields.pop_back();

  auto hasLabels = [](const Field& f) { return f.Labels && !f.Labels->empty(); };
  auto labelValue = [](const Field& f, const std::string& k) -> std::string_view {
    auto it = f.Labels->find(k);
    return it == f.Labels->end() ? std::string_view() : std::string_view(it->second);
  };
  std::stable_sort(fields.begin(), fields.end(), [&](const Field& a, const Field& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    if (!hasLabels(a) || !hasLabels(b)) return !hasLabels(a) && hasLabels(b);
    if (keys.empty()) return LabelsString(*a.Labels) < LabelsString(*b.Labels);
    for (const std::string& k : keys) {
      const std::string_view va = labelValue(a, k), vb = labelValue(b, k);
      if (va != vb) return va < vb;
    }
    return false;
  });
  fields.insert(fields.begin(), std::move(timeField));
  return nullptr;
}

}  // namespace host::data
