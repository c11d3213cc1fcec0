// The query model's JSON reader, whose refusals stay short and UTF-8 whatever the document, the
// cluster ID's trimming and the dashboard macros over the script that the model carries. The
// macros' replacement may grow a script only by the ratio of the longest value (20 characters) to
// the shortest macro name (9).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/orvane_plugin.h"
#include "pkg/orvane_queries.h"
#include "runtime/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  pkg::queryModel model;
  if (const ovrt::Error err = pkg::decodeQueryModel(json, model)) {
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
