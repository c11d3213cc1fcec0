/*
 * Tests the host logger by giving it a sink that collects each written line, then parsing those
 * lines as JSON and checking their keys, values and order. The cases cover the reserved @level,
 * @message, @timestamp and @module keys, level filtering and level parsing, and the escaping of
 * control characters and of bytes that are not UTF-8. They also cover the timestamp layout, and
 * whether writers on several threads ever reach the sink at the same moment.
 */
#include "host/log/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "host/log/tests/log_shape.h"

namespace {

using host::log::Level;
using host::log::Logger;
using nlohmann::json;

using host::log::testing::IsHostTimestamp;

// Keeps every line the logger hands to its sink. The lambda captures `this`, so the Captured must
// outlive every call a Logger makes through Sink(); each test declares it before the Logger for
// that reason.
struct Captured {
  std::vector<std::string> lines;
  host::log::Sink Sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Checks that an entry is exactly one line ending in a newline before parsing it. json::parse
// skips the trailing newline as whitespace.
json Parse(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per entry";
  return json::parse(line);
}

TEST(LogTest, LineCarriesReservedKeysAsStringsAndPairsAsTopLevelKeys) {
  Captured c;
  Logger logger(Level::Debug, c.Sink());
  ovrt::Error err = ovrt::New("boom");
  ovrt::Error none;
  // Each pair value exercises one conversion. The largest uint64_t must not be narrowed, a
  // duration becomes text such as "1500ms", an error becomes its message, and an empty error
  // becomes JSON null.
  logger.Info("query done", "refId", "A", "frames", 3, "ratio", 0.5, "ok", true, "err", err, "nil",
              none, "big", uint64_t{18446744073709551615u}, "took", std::chrono::milliseconds(1500));
  ASSERT_EQ(c.lines.size(), 1u);
  json j = Parse(c.lines[0]);
  EXPECT_EQ(j["@level"], "info");
  EXPECT_EQ(j["@message"], "query done");
  ASSERT_TRUE(j["@timestamp"].is_string());
  EXPECT_TRUE(IsHostTimestamp(j["@timestamp"].get<std::string>())) << j["@timestamp"];
  // No module was given to this Logger, so no @module key may appear.
  EXPECT_FALSE(j.contains("@module"));
  EXPECT_EQ(j["refId"], "A");
  EXPECT_EQ(j["frames"], 3);
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["err"], "boom");
  EXPECT_TRUE(j["nil"].is_null());
  EXPECT_EQ(j["big"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(j["took"], "1500ms");
  // Reserved keys come first, pairs in call order.
  EXPECT_EQ(c.lines[0].rfind("{\"@level\":\"info\",\"@message\":\"query done\",\"@timestamp\":", 0), 0u);
}

TEST(LogTest, LevelNamesAndFiltering) {
  struct Case {
    Level logger;
    Level entry;
    bool written;
  };
  // Each case pairs the logger's threshold with an entry's level. An entry is written when its
  // level is at least the threshold, and Off writes nothing, not even Error.
  const Case cases[] = {
      {Level::Debug, Level::Trace, false}, {Level::Debug, Level::Debug, true},
      {Level::Debug, Level::Error, true},  {Level::Warn, Level::Info, false},
      {Level::Warn, Level::Warn, true},    {Level::Off, Level::Error, false},
  };
  for (const auto& tc : cases) {
    Captured c;
    Logger logger(tc.logger, c.Sink());
    logger.Log(tc.entry, "m");
    // The streamed level names show which case failed.
    ASSERT_EQ(c.lines.size(), tc.written ? 1u : 0u)
        << host::log::LevelName(tc.logger) << " " << host::log::LevelName(tc.entry);
    if (tc.written) {
      EXPECT_EQ(Parse(c.lines[0])["@level"], std::string(host::log::LevelName(tc.entry)));
    }
  }
  // Also pins the threshold of the shared default logger.
  EXPECT_EQ(host::log::DefaultLogger().GetLevel(), Level::Debug);
}

TEST(LogTest, ParseLevelAcceptsWhatTheHostAccepts) {
  // Case and surrounding spaces are ignored, but only the exact names are accepted: "warning" and
  // the empty string give no level.
  EXPECT_EQ(host::log::ParseLevel(" WARN "), Level::Warn);
  EXPECT_EQ(host::log::ParseLevel("Debug"), Level::Debug);
  EXPECT_EQ(host::log::ParseLevel("off"), Level::Off);
  EXPECT_EQ(host::log::ParseLevel("warning"), std::nullopt);
  EXPECT_EQ(host::log::ParseLevel(""), std::nullopt);
}

// As the @message and @level pairs show, a caller pair that reuses a reserved key is kept under
// that key with a leading underscore. The entry's own values stay under the reserved keys.
TEST(LogTest, CallerKeysNeverReplaceReservedKeys) {
  Captured c;
  Logger logger(Level::Debug, c.Sink(), "mod");
  logger.Warn("real", "@message", 42, "@level", "x", "@timestamp", false);
  json j = Parse(c.lines.at(0));
  EXPECT_EQ(j["@message"], "real");
  EXPECT_EQ(j["@level"], "warn");
  EXPECT_TRUE(j["@timestamp"].is_string());
  EXPECT_EQ(j["@module"], "mod");
  EXPECT_EQ(j["_@message"], 42);
  EXPECT_EQ(j["_@level"], "x");
}

TEST(LogTest, ControlCharactersAndInvalidUtf8StayOnOneValidLine) {
  Captured c;
  Logger logger(Level::Debug, c.Sink());
  // The message holds a newline, quotes, a tab and a control byte; the pair value holds two bytes
  // that are not valid UTF-8. Parse still finds a single line, so the newline must be escaped.
  // Only the " ok" tail of the bad value is checked.
  logger.Error("line1\nline2 \"quoted\"\t\x01", "bad", std::string("\xff\xfe ok"));
  json j = Parse(c.lines.at(0));
  EXPECT_EQ(j["@message"], "line1\nline2 \"quoted\"\t\x01");
  EXPECT_NE(j["bad"].get<std::string>().find(" ok"), std::string::npos);
}

TEST(LogTest, TimestampFormat) {
  using namespace std::chrono;
  // 1714558830 s is 19844 days plus 37230 s after the epoch: 2024-05-01 plus 10 h 20 min 30 s.
  auto t = system_clock::time_point(seconds(1714558830) + microseconds(123456));
  EXPECT_EQ(host::log::FormatTimestamp(t), "2024-05-01T10:20:30.123456Z");
  EXPECT_EQ(host::log::FormatTimestamp(system_clock::time_point(seconds(0))),
            "1970-01-01T00:00:00.000000Z");
  // Before the epoch the fraction still counts forwards from the second.
  EXPECT_EQ(host::log::FormatTimestamp(system_clock::time_point(microseconds(-1))),
            "1969-12-31T23:59:59.999999Z");
}

// Eight threads log without any locking of their own. A failed try_lock in the sink means two sink
// calls overlapped. All 8 × 200 = 1600 lines must arrive and parse whole.
TEST(LogTest, ConcurrentWritersProduceWholeLines) {
  std::vector<std::string> lines;
  std::mutex check;  // guards nothing the logger needs; only detects overlapping sink calls
  bool overlap = false;
  Logger logger(Level::Debug, [&](std::string_view l) {
    std::unique_lock<std::mutex> lock(check, std::try_to_lock);
    if (!lock.owns_lock()) overlap = true;
    lines.emplace_back(l);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Debug("entry", "thread", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_EQ(Parse(l)["@message"], "entry");
}

}  // namespace
