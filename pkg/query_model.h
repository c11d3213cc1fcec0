// A query's JSON model and its reader.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pkg {

// The query kind named by a query's JSON model.
using QueryType = std::string;

struct queryBody {
  std::string OvlScript;  // JSON key "OvlScript"
  std::string ClusterID;  // JSON key "clusterID"
};

// A query's JSON model.
struct queryModel {
  ::pkg::QueryType QueryType;    // JSON key "queryType"
  ::pkg::queryBody QueryBody;    // JSON key "queryBody"
};

// Decodes a query's JSON model into `model`, by the rules of the host's JSON reader. The whole
// document is checked first: anything that is not one JSON value with blanks around it is refused
// (a byte-order mark, a NUL byte or any other stray byte, nesting of more than 10,000 arrays and
// objects), and `model` is then left as it was. Any valid JSON is read, numbers beyond a double's
// range and escapes of half a surrogate pair included (the latter as U+FFFD), and so is each byte
// of a string that does not start a well-formed UTF-8 character, as U+FFFD. Keys match exactly or,
// failing that, without regard to case; unknown keys are ignored; a key given twice is decoded
// twice; null leaves a field as it is; a value of the wrong kind is an error (the first one is
// reported, the other fields are still decoded).
//
// An empty document is refused with "unexpected end of JSON input". Any other refusal reads "parse
// error at line L, column C: syntax error while parsing ..." and names the byte at which the reading
// stops (the last byte when the document ends early) and what stands there. When that byte starts
// no token or lies inside a string, number or literal, the message also quotes the bytes read since
// the latest string, number or literal started, up to that byte and at most 32 of them, as valid
// UTF-8 whatever the document holds: a byte that is not printable text is written <U+00XX>, its
// value. The strings that the model takes are decoded only once the whole document has passed, and
// a key only when it is short enough to name a field, so a refusal takes about the time of reading
// the document and holds nothing that grows with it but one byte per level of nesting.
ovrt::Error decodeQueryModel(std::string_view json, queryModel& model);

}  // namespace pkg
