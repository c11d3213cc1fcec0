// What a line of the host's log must look like, checked by hand: the standard library's regular
// expressions draw false "may be used uninitialized" warnings from g++ 12 under the sanitizers.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::log::testing {

// Whether `s` matches `shape`, where 'd' stands for any decimal digit and every other character for
// itself.
inline bool MatchesShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// "@timestamp" as the host parses it, with the layout 2006-01-02T15:04:05.000000Z07:00: the date, the
// time to the microsecond, and "Z" or an offset of hours and minutes.
inline bool IsHostTimestamp(std::string_view s) {
  constexpr std::string_view kDateTime = "dddd-dd-ddTdd:dd:dd.dddddd";
  if (s.size() < kDateTime.size() || !MatchesShape(s.substr(0, kDateTime.size()), kDateTime)) return false;
  const std::string_view zone = s.substr(kDateTime.size());
  return zone == "Z" || ((zone.starts_with('+') || zone.starts_with('-')) && MatchesShape(zone.substr(1), "dd:dd"));
}

// "@level" as the host reads it.
inline bool IsHostLevel(std::string_view s) {
  return s == "trace" || s == "debug" || s == "info" || s == "warn" || s == "error";
}

}  // namespace host::log::testing
