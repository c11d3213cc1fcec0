// The host's logger: one JSON object per line on standard error.
//
// Every line is an object with the string keys "@level" (trace, debug, info, warn, error),
// "@message" and "@timestamp" ("2006-01-02T15:04:05.000000Z07:00" layout: six fractional digits
// and "Z" for UTC; we always write UTC), an optional "@module" (the logger's name), and then the
// call's key-value pairs as top-level keys in the order given. The host parses each line, files it
// under the plugin's name at the line's level and drops lines below its own level; this logger
// filters on its own level first (Debug by default, as the host's framework does).
//
// Usage:
//   host::log::DefaultLogger().Warn("Can't execute script.");
//   host::log::DefaultLogger().Info("query done", "refId", q.RefID, "frames", n, "err", err);
//
// Values may be strings, booleans, integers, floating-point numbers, null (nullptr) and
// ovrt::Error (written as its text, or null for no error). A key that collides with one of the
// reserved "@" keys is written with a leading underscore, so the reserved keys always hold the
// strings the host expects.
//
// Secrets: the logger writes what it is given. Callers must never pass API keys, private keys,
// tokens, decrypted settings or records that carry them, neither in the message nor as values.
//
// Lines longer than 64 KiB reach the host in pieces and lose their level; keep messages short.
//
// All member functions are thread-safe; lines written by different threads never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/error.h"

namespace host::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view LevelName(Level level);
// Parses a level name the way the host does: surrounding blanks trimmed, case ignored;
// trace/debug/info/warn/error/off. Anything else (including "warning") gives nullopt.
std::optional<Level> ParseLevel(std::string_view text);

// One key-value value.
using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string>;
using KeyValues = std::vector<std::pair<std::string, Value>>;

// Receives one complete line, including its trailing "\n". A logger calls its sink for one line
// at a time.
using Sink = std::function<void(std::string_view line)>;

// A sink that writes to file descriptor 2 (the process's standard error), one write per line.
Sink StderrSink();

// The timestamp text for a point in time, in UTC: "2024-05-01T10:20:30.123456Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// The whole line (with "\n") that a logger with the given name writes for this entry.
std::string FormatLine(Level level, std::string_view message, const KeyValues& kv,
                       std::chrono::system_clock::time_point t, std::string_view name = {});

namespace detail {
inline Value ToValue(std::nullptr_t) { return nullptr; }
inline Value ToValue(bool v) { return v; }
inline Value ToValue(const char* v) { return v ? Value(std::string(v)) : Value(nullptr); }
inline Value ToValue(std::string_view v) { return std::string(v); }
inline Value ToValue(const std::string& v) { return v; }
inline Value ToValue(std::string&& v) { return std::move(v); }
inline Value ToValue(const ovrt::Error& e) { return e ? Value(e->Message()) : Value(nullptr); }
template <class T>
  requires(std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, bool>)
Value ToValue(T v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_signed_v<U>) {
    return static_cast<int64_t>(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}
template <class Rep, class Period>
Value ToValue(std::chrono::duration<Rep, Period> d) {
  // Durations are written as their text in milliseconds, e.g. "1500ms".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

inline void Collect(KeyValues&) {}
template <class K, class V, class... Rest>
void Collect(KeyValues& out, K&& key, V&& value, Rest&&... rest) {
  out.emplace_back(std::string(std::forward<K>(key)), ToValue(std::forward<V>(value)));
  Collect(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

class Logger {
 public:
  // A logger at `level` writing to `sink` (standard error when null). `name` becomes "@module".
  explicit Logger(Level level = Level::Debug, Sink sink = nullptr, std::string name = {});

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return level != Level::Off && static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }

  // Key-value pairs follow the message as key, value, key, value, ...
  template <class... KV>
  void Log(Level level, std::string_view message, KV&&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "log key-value arguments come in pairs");
    if (!Enabled(level)) return;
    KeyValues pairs;
    pairs.reserve(sizeof...(KV) / 2);
    detail::Collect(pairs, std::forward<KV>(kv)...);
    Write(level, message, pairs);
  }
  template <class... KV>
  void Trace(std::string_view message, KV&&... kv) { Log(Level::Trace, message, std::forward<KV>(kv)...); }
  template <class... KV>
  void Debug(std::string_view message, KV&&... kv) { Log(Level::Debug, message, std::forward<KV>(kv)...); }
  template <class... KV>
  void Info(std::string_view message, KV&&... kv) { Log(Level::Info, message, std::forward<KV>(kv)...); }
  template <class... KV>
  void Warn(std::string_view message, KV&&... kv) { Log(Level::Warn, message, std::forward<KV>(kv)...); }
  template <class... KV>
  void Error(std::string_view message, KV&&... kv) { Log(Level::Error, message, std::forward<KV>(kv)...); }

  // Writes one entry with already collected pairs (no level check).
  void Write(Level level, std::string_view message, const KeyValues& kv);

 private:
  std::atomic<int> level_;
  std::mutex sink_mu_;  // the sink sees one line at a time
  Sink sink_;
  std::string name_;
};

// The process-wide logger of the plugin: Debug level, standard error, no name.
Logger& DefaultLogger();

}  // namespace host::log
