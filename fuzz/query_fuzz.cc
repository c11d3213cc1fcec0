// The query model's JSON reader, whose refusals stay short and UTF-8 whatever the document, the
// cluster ID's trimming and the dashboard macros over the script that the model carries. The
// macros' replacement may grow a script only by the ratio of the longest value (20 characters) to
// the shortest macro name (9). The same bytes also go through the run time's JSON reader with the
// strict rules for text and names: what it takes, the query model's reader takes as JSON; every
// string it takes has a well-formed UTF-8 value; and each number's finiteness as it decides it is
// strtod's.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/orvane_plugin.h"
#include "pkg/orvane_queries.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace {

bool WellFormed(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = ovrt::DecodeUTF8(text.substr(i, 4)).len;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

struct StrictChecks {
  void StartObject(size_t) {}
  void EndObject(size_t) {}
  void StartArray(size_t) {}
  void EndArray(size_t) {}
  void Key(ovrt::json::StringSpan s) { String(s); }
  void String(ovrt::json::StringSpan s) {
    ovrt::json::Unescape(s, &value);
    if (!WellFormed(value)) {
      std::fprintf(stderr, "a strict string whose value is not UTF-8: %s\n", ovrt::QuoteString(value).c_str());
      std::abort();
    }
  }
  void Number(std::string_view text) {
    const std::string number(text);
    if (ovrt::json::FiniteNumber(text) != std::isfinite(std::strtod(number.c_str(), nullptr))) {
      std::fprintf(stderr, "finiteness of %s decided unlike strtod\n", number.c_str());
      std::abort();
    }
  }
  void Literal(ovrt::json::Word, size_t) {}
  std::string value;
};

// Reads `json` strictly (any number, for the check of each against strtod; no deeper than the
// query model's reader goes): whether it was read.
bool ReadStrictly(std::string_view json) {
  ovrt::json::Policy policy;
  policy.finiteNumbers = false;
  policy.maxDepth = 10000;
  StrictChecks checks;
  ovrt::json::Refusal refusal;
  return ovrt::json::Read(json, policy, checks, &refusal) == ovrt::json::Status::kRead;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const bool strict = ReadStrictly(json);
  pkg::queryModel model;
  if (const ovrt::Error err = pkg::decodeQueryModel(json, model)) {
    if (strict && err->Message().rfind("json: cannot unmarshal", 0) != 0) {
      std::fprintf(stderr, "read strictly, refused by the query model's reader: %s\n", err->Message().c_str());
      std::abort();
    }
    // A refusal quotes a few dozen bytes at most, whatever the document, and its message is UTF-8.
    const std::string& message = err->Message();
    if (message.size() > 1024) {
      std::fprintf(stderr, "a refusal of %zu bytes: %zu bytes of message\n", size, message.size());
      std::abort();
    }
    for (size_t i = 0; i < message.size();) {
      const size_t length = ovrt::DecodeUTF8(std::string_view(message).substr(i, 4)).len;
      if (length == 0) {
        std::fprintf(stderr, "a refusal whose message is not UTF-8 at byte %zu: %s\n", i,
                     ovrt::QuoteString(message).c_str());
        std::abort();
      }
      i += length;
    }
    return 0;
  }
  (void)pkg::trimSpace(model.QueryBody.ClusterID);

  // The longest decimal texts: the earliest time and the most negative interval.
  const auto earliest = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())));
  const std::string& script = model.QueryBody.OvlScript;
  std::string text = pkg::replaceTimeMacroInQueryText(script, pkg::kTimeFromMacro, earliest);
  text = pkg::replaceTimeMacroInQueryText(text, pkg::kTimeToMacro, earliest);
  text = pkg::replaceIntervalMacroInQueryText(text, pkg::kIntervalMacro,
                                              std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()));
  if (text.size() > script.size() / 9 * 20 + 20) {
    std::fprintf(stderr, "macros grew a script of %zu bytes to %zu\n", script.size(), text.size());
    std::abort();
  }
  return 0;
}
