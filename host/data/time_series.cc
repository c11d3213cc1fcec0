#include "host/data/time_series.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace host::data {

const ovrt::Error ErrorNullTimeValues = ovrt::New(
    "unable to process the data to wide series because input has null time values, make sure all time "
    "values are not null");
const ovrt::Error ErrorSeriesUnsorted = ovrt::New(
    "unable to process the data because it is not sorted in ascending order by time, please updated your "
    "query to sort the data by time if possible");
const ovrt::Error ErrorInputFieldsWithoutRows = ovrt::New("can not convert to long series, input fields have no rows");
const ovrt::Error ErrorInputFieldsWithoutRowsWideSeries =
    ovrt::New("can not convert to wide series, input fields have no rows");
const ovrt::Error ErrFillMissingDisabled = ovrt::New("fill missing is disabled");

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
    case FieldType::NullableString: {
      const auto& v = (*f.Vec<std::optional<std::string>>())[row];
      return v ? std::string_view(*v) : std::string_view();
    }
    case FieldType::Bool: return (*f.Vec<bool>())[row] ? "true" : "false";
    case FieldType::NullableBool: {
      const auto& v = (*f.Vec<std::optional<bool>>())[row];
      return v && *v ? "true" : "false";
    }
    default: return {};  // not reached: factors are strings and bools
  }
}

// Copies src[row] into dst[r] when dst holds src's kind or its nullable form and has a cell r;
// false for any other pair (Field::Set decides those).
bool CopyCell(Field& dst, size_t r, const Field& src, size_t row) {
  return std::visit(
      [&](auto& out) {
        using Out = typename std::decay_t<decltype(out)>::value_type;
        return std::visit(
            [&](const auto& in) {
              using In = typename std::decay_t<decltype(in)>::value_type;
              if constexpr (std::is_same_v<Out, In> || std::is_same_v<Out, std::optional<In>>) {
                if (r >= out.size() || row >= in.size()) return false;
                out[r] = static_cast<In>(in[row]);
                return true;
              } else {
                return false;
              }
            },
            src.values());
      },
      dst.values());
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

// The state of one long-to-wide conversion, filled row by row from a sorted long frame.
class WideBuilder {
 public:
  // combinationOf[row]: the index of long row `row`'s factor combination among `combinations`
  // distinct ones.
  WideBuilder(const Frame& longFrame, const TimeSeriesSchema& schema, const FillMissing* fillMissing,
              const std::vector<size_t>& combinationOf, size_t combinations)
      : long_(longFrame),
        schema_(schema),
        fillMissing_(fillMissing),
        makeNullable_(fillMissing != nullptr && fillMissing->Mode != FillMode::Value),
        combinationOf_(combinationOf),
        firstField_(combinations, kNoField),
        factorValues_(schema.FactorIndices.size()),
        wide_(longFrame.Name) {
    wide_.Meta = longFrame.Meta;
    wide_.Fields.push_back(Field(TimeField().Name, std::nullopt, std::vector<Time>()));
  }

  // Adds long row `row` to the wide frame.
  [[nodiscard]] ovrt::Error AddRow(size_t row) {
    std::optional<Time> t = TimeAt(TimeField(), row);
    if (!t) return ErrorNullTimeValues;
    if (row == 0) {
      lastTime_ = *t;
      wide_.Fields[0].Vec<Time>()->push_back(lastTime_);
    } else if (*t > lastTime_) {
      if (auto err = StartWideRow(*t)) return err;
    }
    if (*t < lastTime_) return ErrorSeriesUnsorted;

    size_t& first = firstField_[combinationOf_[row]];
    if (first == kNoField) {
      ReadFactors(row);
      auto [added, err] = AddWideFields();
      if (err) return err;
      first = added;
    }
    size_t wideIdx = first;
    for (int valueIdx : schema_.ValueIndices) {
      Field& dst = wide_.Fields[wideIdx++];
      const Field& src = long_.Fields[valueIdx];
      if (CopyCell(dst, rowCounter_, src, row)) continue;
      if (auto err = dst.Set(rowCounter_, src.At(row))) return err;
    }
    return nullptr;
  }

  // The wide frame: fields sorted, meta marked as a wide series.
  [[nodiscard]] ovrt::Result<Frame> Finish() {
    std::vector<std::string> sortKeys;
    for (int idx : schema_.FactorIndices) sortKeys.push_back(long_.Fields[idx].Name);
    if (auto err = SortWideFrameFields(wide_, sortKeys)) return {Frame(), err};
    if (!wide_.Meta) wide_.Meta.emplace();
    wide_.Meta->Type = "timeseries-wide";
    wide_.Meta->TypeVersion = {0, 1};
    return {std::move(wide_), nullptr};
  }

 private:
  const Field& TimeField() const { return long_.Fields[schema_.TimeIndex]; }

  // A later time: a new wide row, its missing cells filled.
  [[nodiscard]] ovrt::Error StartWideRow(Time t) {
    ++rowCounter_;
    lastTime_ = t;
    for (Field& f : wide_.Fields) f.Extend(1);
    (*wide_.Fields[0].Vec<Time>())[rowCounter_] = lastTime_;
    for (size_t i = 1; i < wide_.Fields.size(); ++i) {
      if (auto err = FillCell(wide_.Fields[i], rowCounter_)) return err;
    }
    return nullptr;
  }

  // Fills cell r of a wide value field as fillMissing asks. A cell that the mode cannot fill (no
  // fill mode, or a numeric value for a field that is not numeric) keeps its zero value. Filling
  // with nulls leaves the cell as it is: wide fields are nullable then, and new cells are null.
  [[nodiscard]] ovrt::Error FillCell(Field& f, size_t r) const {
    if (fillMissing_ == nullptr) return nullptr;
    if (fillMissing_->Mode == FillMode::Null && f.Nullable() && f.IsNull(r)) return nullptr;
    auto [val, err] = GetMissing(fillMissing_, f, static_cast<int64_t>(r) - 1);
    if (err) return nullptr;
    return f.Set(r, std::move(val));
  }

  // The factor values of long row `row`.
  void ReadFactors(size_t row) {
    for (size_t k = 0; k < schema_.FactorIndices.size(); ++k) {
      factorValues_[k] = FactorText(long_.Fields[schema_.FactorIndices[k]], row);
    }
  }

  // The labels of the current factor combination; fails when two factors share a name.
  [[nodiscard]] ovrt::Result<Labels> CurrentLabels() const {
    Labels labels;
    for (size_t k = 0; k < schema_.FactorIndices.size(); ++k) {
      const std::string& name = long_.Fields[schema_.FactorIndices[k]].Name;
      if (labels.emplace(name, factorValues_[k]).second) continue;
      std::vector<std::pair<std::string_view, std::string_view>> tuples;
      for (size_t j = 0; j < schema_.FactorIndices.size(); ++j) {
        tuples.emplace_back(long_.Fields[schema_.FactorIndices[j]].Name, factorValues_[j]);
      }
      return {Labels(), ovrt::Errorf("duplicate key '%s' in lables: %s", name.c_str(), TuplesString(tuples).c_str())};
    }
    return {std::move(labels), nullptr};
  }

  // A new factor combination: one wide field per value field, its earlier rows filled. Gives the
  // index of the first of them.
  [[nodiscard]] ovrt::Result<size_t> AddWideFields() {
    auto [labels, err] = CurrentLabels();
    if (err) return {0, err};
    const size_t first = wide_.Fields.size();
    for (int valueIdx : schema_.ValueIndices) {
      const Field& src = long_.Fields[valueIdx];
      const FieldType type = makeNullable_ ? NullableType(src.Type()) : src.Type();
      Field f = Field::OfType(src.Name, type, rowCounter_ + 1);
      f.Labels = labels;
      for (size_t r = 0; r < rowCounter_; ++r) {
        if (auto fillErr = FillCell(f, r)) return {0, fillErr};
      }
      wide_.Fields.push_back(std::move(f));
    }
    return {first, nullptr};
  }

  const Frame& long_;
  const TimeSeriesSchema& schema_;
  const FillMissing* fillMissing_;
  const bool makeNullable_;

  static constexpr size_t kNoField = static_cast<size_t>(-1);
  const std::vector<size_t>& combinationOf_;
  // Factor combination -> index of its first wide field (kNoField until met); its value fields
  // follow in ValueIndices order.
  std::vector<size_t> firstField_;
  std::vector<std::string_view> factorValues_;
  size_t rowCounter_ = 0;
  Time lastTime_{};
  Frame wide_;
};

}  // namespace

namespace {

// One pass over the long rows: each row's factor combination (numbered in order of first
// appearance), the number of combinations, and the wide frame's rows.
struct LongShape {
  std::vector<size_t> combinationOf;
  size_t combinations = 0;
  int64_t times = 0;
};

LongShape ShapeOf(const Frame& longFrame, const TimeSeriesSchema& schema, size_t rows) {
  LongShape shape;
  shape.combinationOf.resize(rows);
  const Field& time = longFrame.Fields[schema.TimeIndex];
  std::unordered_map<std::string, size_t> ids;
  std::string key;
  std::optional<Time> last;
  for (size_t row = 0; row < rows; ++row) {
    if (std::optional<Time> t = TimeAt(time, row); t && (!last || *t > *last)) {
      ++shape.times;
      last = t;
    }
    key.clear();
    for (int idx : schema.FactorIndices) {
      const std::string_view text = FactorText(longFrame.Fields[idx], row);
      const uint64_t n = text.size();
      key.append(reinterpret_cast<const char*>(&n), sizeof n).append(text);
    }
    shape.combinationOf[row] = ids.try_emplace(key, ids.size()).first->second;
  }
  shape.combinations = ids.size();
  return shape;
}

}  // namespace

ovrt::Result<Frame> LongToWide(const Frame& longFrame, const FillMissing* fillMissing) {
  return LongToWide(longFrame, fillMissing, nullptr);
}

ovrt::Result<Frame> LongToWide(const Frame& longFrame, const FillMissing* fillMissing,
                               const WideSizeCheck& sizeCheck) {
  const TimeSeriesSchema schema = GetTimeSeriesSchema(longFrame);
  if (schema.Type != TimeSeriesType::Long) {
    return {Frame(), ovrt::Errorf("can not convert to wide series, expected long format series input but got %s series",
                                  TimeSeriesTypeString(schema.Type).data())};
  }
  auto [longLen, lenErr] = longFrame.RowLen();
  if (lenErr) return {Frame(), lenErr};
  if (longLen == 0) return {Frame(), ErrorInputFieldsWithoutRowsWideSeries};

  const LongShape shape = ShapeOf(longFrame, schema, static_cast<size_t>(longLen));
  if (sizeCheck) {
    const int64_t fields = 1 + static_cast<int64_t>(shape.combinations * schema.ValueIndices.size());
    if (auto err = sizeCheck(shape.times, fields)) return {Frame(), err};
  }
  WideBuilder builder(longFrame, schema, fillMissing, shape.combinationOf, shape.combinations);
  for (size_t row = 0; row < static_cast<size_t>(longLen); ++row) {
    if (auto err = builder.AddRow(row)) return {Frame(), err};
  }
  return builder.Finish();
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
