/*
 * Turns each log entry into one ordered JSON object, with the reserved "@" keys written first and
 * the caller's pairs after them, and hands the finished line to a sink. Logger::Write formats the
 * line before taking any lock and then holds the logger's own mutex only while the sink runs. The
 * standard-error sink also takes one process-wide mutex, so lines from different loggers cannot
 * interleave. Timestamps are written in UTC with microseconds.
 */
#include "host/log/log.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "runtime/no_destructor.h"

namespace host::log {
namespace {

// Keys the host reads itself; a caller's key with one of these names is renamed.
bool IsReservedKey(std::string_view key) {
  // A caller's key with one of these names gets a leading underscore, so "@level" becomes
  // "_@level" and the host's own key keeps its string.
  return key == "@level" || key == "@message" || key == "@timestamp" || key == "@module" ||
         key == "@caller";
}

nlohmann::ordered_json ToJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        // The null alternative becomes JSON null; bool, the integers, double and string convert
        // through nlohmann's own constructors.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

// One lock for every line written to standard error, whichever logger writes it.
std::mutex& StderrMutex() {
  static ovrt::NoDestructor<std::mutex> m;
  return *m;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  // This is reached only for a value outside the named enumerators.
  return "debug";
}

std::optional<Level> ParseLevel(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Matching against LevelName keeps parsing and naming in step: " WARN " trims and lowers to
  // "warn" and parses as Warn.
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off}) {
    if (lower == LevelName(l)) return l;
  }
  return std::nullopt;
}

Sink StderrSink() {
  return [](std::string_view line) {
    std::lock_guard<std::mutex> lock(StderrMutex());
    const char* p = line.data();
    size_t left = line.size();
    // write may accept only part of the line, so the loop continues from where it stopped, and a
    // call interrupted by a signal (EINTR) is retried.
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to report a failing standard error
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before the epoch need this correction: -1.5 s is
  // -1500000 µs, giving secs -1 and frac -500000, which becomes secs -2 and frac 500000, written
  // as 1969-12-31T23:59:58.500000Z.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

std::string FormatLine(Level level, std::string_view message, const KeyValues& kv,
                       std::chrono::system_clock::time_point t, std::string_view name) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["@level"] = std::string(LevelName(level));
  obj["@message"] = std::string(message);
  obj["@timestamp"] = FormatTimestamp(t);
  if (!name.empty()) obj["@module"] = std::string(name);
  for (const auto& [key, value] : kv) {
    std::string k = IsReservedKey(key) ? "_" + key : key;
    obj[k] = ToJSON(value);
  }
  // Invalid UTF-8 in a message or value is replaced rather than failing the line.
  std::string line = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

Logger::Logger(Level level, Sink sink, std::string name)
    : level_(static_cast<int>(level)),
      sink_(sink ? std::move(sink) : StderrSink()),
      name_(std::move(name)) {}

void Logger::Write(Level level, std::string_view message, const KeyValues& kv) {
  std::string line;
  try {
    line = FormatLine(level, message, kv, std::chrono::system_clock::now(), name_);
  } catch (...) {
    return;  // formatting only fails on allocation failure; drop the line
  }
  // The lock covers only the sink call, so threads that are still formatting never wait on it.
  std::lock_guard<std::mutex> lock(sink_mu_);
  sink_(line);
}

Logger& DefaultLogger() {
  // Never destroyed: threads may still log while the process exits.
  static ovrt::NoDestructor<Logger> logger(Level::Debug);
  return *logger;
}

}  // namespace host::log
