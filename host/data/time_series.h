// Time-series shape of a frame and the conversion of a long series into a wide one, with the
// host's rules and error texts.
//
// Shape: the time field is the first field of a time kind; string and bool fields (plain or
// nullable) are factors; every other field is a value. No time field or no value: not a series.
// Values and no factors: wide. Values and factors: long.
//
// Long to wide: one wide row per distinct time (the input must be sorted ascending by time), one
// wide field per value field and distinct combination of factor values, labelled {factor name ->
// value}; fields ordered by name, then by the factors' label values in factor order.
//
//   host::data::FillMissing nulls{host::data::FillMode::Null};
//   auto [wide, err] = host::data::LongToWide(frame, &nulls);  // missing cells are null
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/data/frame.h"
#include "runtime/error.h"

namespace host::data {

enum class TimeSeriesType : int { Not = 0, Long = 1, Wide = 2 };

// "not", "long", "wide".
std::string_view TimeSeriesTypeString(TimeSeriesType t);

struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesType::Not;
  int TimeIndex = 0;  // index of the time field (meaningful unless Type is Not)
  bool TimeIsNullable = false;
  std::vector<int> ValueIndices;   // in field order
  std::vector<int> FactorIndices;  // in field order
};

TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame);

// How LongToWide fills cells for which the long frame has no row.
enum class FillMode : int {
  Previous = 0,  // the cell of the same field in the previous wide row (null in the first row)
  Null = 1,      // null; the wide value fields become nullable
  Value = 2,     // FillMissing::Value, converted to the field's numeric kind
};

struct FillMissing {
  FillMode Mode = FillMode::Previous;
  double Value = 0;
};

// The value that fills a missing cell of `field`; previousRowIdx is the index of the wide row
// before it (-1 for none). Fails with ErrFillMissingDisabled when fillMissing is null, and with
// "no numeric value" in Value mode for string, bool and time fields.
[[nodiscard]] ovrt::Result<Value> GetMissing(const FillMissing* fillMissing, const Field& field,
                                            int64_t previousRowIdx);

// Converts a long series into a wide one (see the top of this file). fillMissing null: missing cells
// keep the zero value (0, "", false, the epoch), or null for nullable value fields. The result keeps
// the long frame's name and a copy of its meta, marked "timeseries-wide" version [0,1]; labels of
// the time field and the RefID are not copied.
[[nodiscard]] ovrt::Result<Frame> LongToWide(const Frame& longFrame, const FillMissing* fillMissing);

// Told the size of the wide frame before any of it is built: `rows` (the distinct times, counted
// as rows that are later than every row before them) and `fields` (the time field and one per value
// field and factor combination). An error it returns ends the conversion and is returned as is.
using WideSizeCheck = std::function<ovrt::Error(int64_t rows, int64_t fields)>;

// LongToWide with a size check, run once the long frame's shape is known to be convertible (a long
// series with rows) and before the conversion's own errors about its rows.
[[nodiscard]] ovrt::Result<Frame> LongToWide(const Frame& longFrame, const FillMissing* fillMissing,
                                             const WideSizeCheck& sizeCheck);

// The same, taking the long frame over: each of its fields is released as soon as the wide frame
// no longer needs it, so that the two frames are seldom held whole at once. On return the long
// frame is left without fields when the conversion got as far as building, else as it was.
[[nodiscard]] ovrt::Result<Frame> LongToWide(Frame&& longFrame, const FillMissing* fillMissing,
                                             const WideSizeCheck& sizeCheck);

// Orders the fields of a wide frame: the time field first, then by name, a field without labels
// before one with labels of the same name, then by the label values of `keys` in order (a missing
// key counts as ""), or by LabelsString when keys is empty. The sort is stable.
[[nodiscard]] ovrt::Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys);

// Predefined errors (compared with ovrt::Is), never destroyed.
extern const ovrt::Error ErrorNullTimeValues;
extern const ovrt::Error ErrorSeriesUnsorted;
extern const ovrt::Error ErrorInputFieldsWithoutRows;
extern const ovrt::Error ErrorInputFieldsWithoutRowsWideSeries;
extern const ovrt::Error ErrFillMissingDisabled;

}  // namespace host::data
