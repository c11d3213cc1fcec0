// Encoding of one frame as one Arrow IPC file, the form in which the host receives frames.
//
// Schema metadata: "meta" (the frame's meta as JSON, only when present), "name" and "refId" (always).
// Per field: the Arrow field name is the field's name; metadata "labels" (JSON object, only when the
// label set is present; an empty set gives "{}") and "tstype" (always: "boolean", "number",
// "string" or "time"). Types: bool -> Bool, int64 -> Int{64, signed}, float64 ->
// FloatingPoint{DOUBLE}, string -> Utf8, time -> Timestamp{NANOSECOND} of Unix nanoseconds; the
// nullable kinds map to the same types with the Arrow nullable flag set. A frame without rows gives
// a file with the schema and no record batch.
#pragma once

#include "host/data/frame.h"
#include "runtime/error.h"
#include "runtime/message.h"

namespace host::data {

// Fails when the frame's fields differ in length (RowLen's error) or a string field's data does not
// fit the format's 32-bit offsets.
[[nodiscard]] ovrt::Result<ovrt::Bytes> MarshalArrow(const Frame& frame);
// The same into `out` (replacing its contents; empty on failure), with no copy of the file.
[[nodiscard]] ovrt::Error MarshalArrow(const Frame& frame, std::string& out);

// The JSON texts carried in the metadata (exposed for tests and for the response encoder).
std::string LabelsJSON(const Labels& labels);
std::string FrameMetaJSON(const FrameMeta& meta);

}  // namespace host::data
