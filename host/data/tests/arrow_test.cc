// Frames encoded by MarshalArrow, read back by an independent reader (tools/arrow-reader: node and
// the npm package apache-arrow), which reads each file twice (through the footer and as the message
// stream after the magic) and prints what it found as JSON.
#include "host/data/arrow.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "host/data/arrow_ipc.h"
#include "host/data/time_series.h"

namespace host::data {
namespace {

using json = nlohmann::json;
using Bools = std::vector<bool>;
using Ints = std::vector<int64_t>;
using Floats = std::vector<double>;
using Strings = StringColumn;
using Times = std::vector<Time>;
using NBools = NullableColumn<bool>;
using NInts = NullableColumn<int64_t>;
using NFloats = NullableColumn<double>;
using NStrings = NullableColumn<std::string>;
using NTimes = NullableColumn<Time>;
// Lets the case tables write a null element of a nullable column as plain null, e.g. NInts{null,
// -7, 8}.
constexpr auto null = std::nullopt;

// Labels come last and default to absent, so most fields skip them; absent labels give no "labels"
// metadata key, while Labels{} gives "labels": "{}".
Field F(std::string name, Field::Values v, std::optional<Labels> labels = std::nullopt) {
  return Field(std::move(name), std::move(labels), std::move(v));
}
// Times are given as Unix nanoseconds; the reader prints each timestamp back as the decimal string
// of that same count, e.g. Ns(5) reads as "5".
Time Ns(int64_t ns) { return TimeFromUnixNano(ns); }

// The reader's descriptions of each file, in order (one node run for all); on any failure the test
// fails with the reader's output and the result is empty.
std::vector<json> ReadBackAll(const std::vector<ovrt::Bytes>& files) {
  // The reader's directory and the node binary come from the OV_ARROW_READER_DIR and OV_NODE
  // macros; each path on the command line is wrapped in single quotes so spaces do not split
  // arguments.
  const std::string dir = OV_ARROW_READER_DIR;
  // Checking for the installed package first makes a missing setup fail with a pointer to the
  // setup script instead of a node stack trace.
  if (!std::filesystem::exists(dir + "/node_modules/apache-arrow")) {
    ADD_FAILURE() << dir << "/node_modules is missing: run scripts/setup.sh (npm ci in tools/arrow-reader)";
    return {};
  }
  std::vector<std::string> paths;
  std::string cmd = "'";
  cmd += OV_NODE;
  cmd += "' '" + dir + "/read-arrow.js'";
  bool written = true;
  for (const ovrt::Bytes& bytes : files) {
    // mkstemps keeps the last 6 characters (".arrow") and replaces the XXXXXX before them in
    // place, so path holds the created name afterwards.
    std::string path = (std::filesystem::temp_directory_path() / "host-data-XXXXXX.arrow").string();
    int fd = mkstemps(path.data(), 6);
    // If a file cannot be created, no further files are written and the reader is not run; files
    // created so far are still removed below.
    if (fd < 0) {
      written = false;
      break;
    }
    paths.push_back(path);
    // A short write marks the whole run as failed but the loop goes on; the descriptor is closed
    // either way.
    written = written && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    cmd += " '" + path + "'";
  }
  std::string output;
  int status = -1;
  if (written) {
    // Merging stderr into the captured output puts node's own errors into the failure message.
    cmd += " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
      // pclose returns the child's wait status, which is 0 only when node exited normally with
      // code 0.
      status = pclose(p);
    }
  }
  // The temporary files are removed before the status is checked, so they go away on success and
  // on failure alike.
  for (const std::string& path : paths) std::filesystem::remove(path);
  if (!written || status != 0) {
    ADD_FAILURE() << "arrow reader failed (status " << status << "): " << output;
    return {};
  }
  // Parsing without exceptions yields a discarded value for malformed output; that is not an
  // array, so it lands in the unexpected-output failure below.
  json all = json::parse(output, nullptr, false);
  // The reader must print one description per file, in argument order, so element i describes
  // files[i].
  if (!all.is_array() || all.size() != files.size()) {
    ADD_FAILURE() << "unexpected reader output: " << output;
    return {};
  }
  return std::vector<json>(all.begin(), all.end());
}

json ReadBack(const ovrt::Bytes& bytes) {
  std::vector<json> all = ReadBackAll({bytes});
  // A null json tells callers the reader failed; they check it with is_null before matching.
  return all.empty() ? json() : all[0];
}

// Every key of an object in `want` must be in `got` with a matching value; arrays must have the
// same length and matching elements; anything else must be equal.
void ExpectMatches(const json& got, const json& want, const std::string& path = "$") {
  // Keys of got that want does not name are ignored, so each case states only what it checks;
  // scalars must match in type too, so "1" and 1 differ.
  if (want.is_object()) {
    // A failed ASSERT returns only from this level of the recursion; the caller goes on comparing
    // sibling keys and elements.
    ASSERT_TRUE(got.is_object()) << path << ": want an object, got " << got.dump();
    for (const auto& [k, v] : want.items()) {
      ASSERT_TRUE(got.contains(k)) << path << ": missing key " << k << " in " << got.dump();
      ExpectMatches(got[k], v, path + "." + k);
    }
  } else if (want.is_array()) {
    // The path grows as e.g. "$.fields[2].type", naming where a mismatch sits.
    ASSERT_TRUE(got.is_array() && got.size() == want.size()) << path << ": want " << want.dump() << ", got " << got.dump();
    for (size_t i = 0; i < want.size(); ++i) ExpectMatches(got[i], want[i], path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(got, want) << path;
  }
}

ovrt::Bytes Marshal(const Frame& frame) {
  auto [bytes, err] = MarshalArrow(frame);
  // The streamed message is evaluated only when the expectation fails, that is when err is set.
  EXPECT_FALSE(err) << err->Message();
  return bytes;
}

// Builds the column in its interned layout, each distinct text stored once, so the encoder must
// still deliver each row's own text.
StringColumn InternedOf(std::initializer_list<std::string_view> items) {
  StringColumn c = StringColumn::Interned();
  for (std::string_view s : items) c.push_back(s);
  return c;
}

Frame WithMeta(Frame f, std::string refId, std::optional<FrameMeta> meta) {
  f.RefID = std::move(refId);
  f.Meta = std::move(meta);
  return f;
}

TEST(MarshalArrow, RoundTripThroughIndependentReader) {
  struct Case {
    const char* name;
    Frame frame;
    const char* want;  // JSON matched against the reader's description
  };
  // In the first case the labels given as host then dc arrive as {"dc":"x","host":"a"}, since
  // Labels is a std::map; the meta JSON drops the empty executed query string but keeps
  // typeVersion. Int64 and time values are compared as decimal strings, doubles as numbers.
  const Case cases[] = {
      {"every kind, not nullable, with labels and meta",
       WithMeta(Frame("all kinds", {F("b", Bools{true, false, true}, Labels{{"host", "a"}, {"dc", "x"}}),
                                    F("i", Ints{1, -2, 3}), F("f", Floats{1.5, -0.25, 1e300}),
                                    F("s", Strings{"x", "", "yz"}), F("t", Times{Ns(0), Ns(1), Ns(1700000000123456789)})}),
                "A", FrameMeta{"timeseries-wide", {0, 1}, ""}),
       R"({
         "schemaMetadata": {"meta": "{\"type\":\"timeseries-wide\",\"typeVersion\":[0,1]}", "name": "all kinds", "refId": "A"},
         "schemaMetadataKeys": ["meta", "name", "refId"],
         "fields": [
           {"name": "b", "nullable": false, "type": {"id": "Bool"},
            "metadata": {"labels": "{\"dc\":\"x\",\"host\":\"a\"}", "tstype": "boolean"}, "metadataKeys": ["labels", "tstype"]},
           {"name": "i", "nullable": false, "type": {"id": "Int", "bitWidth": 64, "isSigned": true},
            "metadata": {"tstype": "number"}, "metadataKeys": ["tstype"]},
           {"name": "f", "nullable": false, "type": {"id": "Float", "precision": "DOUBLE"}, "metadata": {"tstype": "number"}},
           {"name": "s", "nullable": false, "type": {"id": "Utf8"}, "metadata": {"tstype": "string"}},
           {"name": "t", "nullable": false, "type": {"id": "Timestamp", "unit": "NANOSECOND", "timezone": null},
            "metadata": {"tstype": "time"}}],
         "numDictionaries": 0, "numRows": 3, "batches": [{"numRows": 3}],
         "columns": [[true, false, true], ["1", "-2", "3"], [1.5, -0.25, 1e300], ["x", "", "yz"],
                     ["0", "1", "1700000000123456789"]],
         "nullCounts": [0, 0, 0, 0, 0]})"},
      {"nullable kinds with nulls, without nulls and all null",
       Frame("nullable", {F("b", NBools{true, null, false}), F("i", NInts{null, -7, 8}), F("f", NFloats{0.5, 1, null}),
                          F("s", NStrings{null, "x", ""}), F("t", NTimes{Ns(5), null, Ns(-5)}), F("full", NInts{1, 2, 3}),
                          F("empty", NStrings{null, null, null})}),
       R"({
         "fields": [
           {"name": "b", "nullable": true, "type": {"id": "Bool"}, "metadata": {"tstype": "boolean"}},
           {"name": "i", "nullable": true, "type": {"id": "Int", "bitWidth": 64, "isSigned": true}},
           {"name": "f", "nullable": true, "type": {"id": "Float", "precision": "DOUBLE"}},
           {"name": "s", "nullable": true, "type": {"id": "Utf8"}},
           {"name": "t", "nullable": true, "type": {"id": "Timestamp", "unit": "NANOSECOND"}, "metadata": {"tstype": "time"}},
           {"name": "full", "nullable": true},
           {"name": "empty", "nullable": true}],
         "columns": [[true, null, false], [null, "-7", "8"], [0.5, 1, null], [null, "x", ""], ["5", null, "-5"],
                     ["1", "2", "3"], [null, null, null]],
         "nullCounts": [1, 1, 1, 1, 1, 0, 3]})"},
      {"zero rows keep fields, types and labels; no record batch",
       Frame("no rows", {F("t", Times{}), F("v", NFloats{}, Labels{}), F("s", Strings{})}),
       R"({
         "schemaMetadata": {"name": "no rows", "refId": ""}, "schemaMetadataKeys": ["name", "refId"],
         "fields": [
           {"name": "t", "nullable": false, "type": {"id": "Timestamp"}},
           {"name": "v", "nullable": true, "type": {"id": "Float"}, "metadata": {"labels": "{}", "tstype": "number"}},
           {"name": "s", "nullable": false, "type": {"id": "Utf8"}}],
         "blocks": [], "numRows": 0, "columns": [[], [], []]})"},
      {"texts held once read as each row's text",
       Frame("interned", {F("s", InternedOf({"x", "", "x", "yz", "x"})), F("none", InternedOf({"", "", "", "", ""}))}),
       R"({
         "fields": [{"name": "s", "nullable": false, "type": {"id": "Utf8"}}, {"name": "none", "type": {"id": "Utf8"}}],
         "columns": [["x", "", "x", "yz", "x"], ["", "", "", "", ""]], "nullCounts": [0, 0]})"},
      {"zero fields", Frame("nothing"),
       R"({"schemaMetadata": {"name": "nothing", "refId": ""}, "fields": [], "blocks": [], "numRows": 0, "columns": []})"},
      {"unicode names, labels and strings",
       Frame("Größe 📈", {F("温度", Strings{"ü", "📈", "", std::string("a\0b", 3)},
                               Labels{{"ключ", "значение"}, {"q\"uote", "back\\slash"}})}),
       R"({
         "schemaMetadata": {"name": "Größe 📈"},
         "fields": [{"name": "温度", "metadata": {"labels": "{\"q\\\"uote\":\"back\\\\slash\",\"ключ\":\"значение\"}"}}],
         "columns": [["ü", "📈", "", "a\u0000b"]]})"},
      {"absent and empty label sets, duplicate field names",
       Frame("dups", {F("v", Ints{1}), F("v", Ints{2}, Labels{})}),
       R"({
         "fields": [{"name": "v", "metadataKeys": ["tstype"]}, {"name": "v", "metadataKeys": ["labels", "tstype"],
                     "metadata": {"labels": "{}"}}],
         "columns": [["1"], ["2"]]})"},
  };
  // All cases are encoded first and read in one reader run; got[i] then belongs to cases[i].
  std::vector<ovrt::Bytes> files;
  for (const Case& c : cases) files.push_back(Marshal(c.frame));
  std::vector<json> got = ReadBackAll(files);
  // Asserting the count first keeps the loop from indexing into an empty result when the reader
  // failed.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    // Each mismatch message carries the case's name.
    SCOPED_TRACE(cases[i].name);
    ExpectMatches(got[i], json::parse(cases[i].want));
  }
}

TEST(MarshalArrow, ExtremeValues) {
  // Int64 limits must survive exactly, which the reader's decimal strings show where a JSON double
  // would round them.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  Frame frame("extremes", {F("i", Ints{kMin, kMax, 0, -1, 1, 42}),
                           F("f", Floats{std::nan(""), inf, -inf, -0.0, std::numeric_limits<double>::denorm_min(), DBL_MAX}),
                           F("nf", NFloats{std::nan(""), null, -inf, -0.0, 0.1, -DBL_MAX}),
                           F("t", Times{Ns(kMin), Ns(kMax), Ns(-1), Ns(0), Ns(1), Ns(-1'000'000'000'000'000'000)})});
  json got = ReadBack(Marshal(frame));
  ASSERT_FALSE(got.is_null());
  // Values JSON cannot hold as numbers arrive as strings ("NaN", "Infinity", "-0"); in nf the NaN
  // and the null stay distinct.
  json want = {
      {"columns",
       {{std::to_string(kMin), std::to_string(kMax), "0", "-1", "1", "42"},
        {"NaN", "Infinity", "-Infinity", "-0", std::numeric_limits<double>::denorm_min(), DBL_MAX},
        {"NaN", nullptr, "-Infinity", "-0", 0.1, -DBL_MAX},
        {std::to_string(kMin), std::to_string(kMax), "-1", "0", "1", "-1000000000000000000"}}}};
  ExpectMatches(got, want);
}

TEST(MarshalArrow, BitmapsAcrossBytes) {
  // 19 rows: bits cross two byte boundaries and end inside a third byte.
  NBools nb;
  Bools b;
  NInts ni;
  json wantNb = json::array(), wantB = json::array(), wantNi = json::array();
  // With 19 rows the validity bitmap spans three bytes, the last only partly used; nb is null at
  // 0, 3, 6, 9, 12, 15, 18 (7 nulls) and ni at 4, 9, 14 (3 nulls).
  for (int i = 0; i < 19; ++i) {
    // Values alternate by parity except row 17, which is odd yet true, breaking the pattern inside
    // the third byte.
    const bool isNull = i % 3 == 0, v = i % 2 == 0 || i == 17;
    nb.push_back(isNull ? std::nullopt : std::optional<bool>(v));
    wantNb.push_back(isNull ? json(nullptr) : json(v));
    b.push_back(v);
    wantB.push_back(v);
    // Shifting by 40 gives each value bits above the low 32, e.g. 3 << 40 reads back as
    // "3298534883328".
    ni.push_back(i % 5 == 4 ? std::nullopt : std::optional<int64_t>(int64_t{i} << 40));
    wantNi.push_back(i % 5 == 4 ? json(nullptr) : json(std::to_string(int64_t{i} << 40)));
  }
  json got = ReadBack(Marshal(Frame("bits", {F("nb", nb), F("b", b), F("ni", ni)})));
  ASSERT_FALSE(got.is_null());
  ExpectMatches(got, json{{"columns", {wantNb, wantB, wantNi}}, {"nullCounts", {7, 0, 3}}});
}

TEST(MarshalArrow, WideFrameFromLongToWide) {
  // In long form, time 1 has pod b = 1 and pod a = 2, time 2 has only pod a = 3; wide form gives
  // times [1, 2], cpu{pod=a} [2, 3] and cpu{pod=b} [1, null], the missing cell filled with null as
  // FillMode::Null asks, so both value fields are nullable.
  Frame in("cpu", {F("time_", Times{Ns(1), Ns(1), Ns(2)}), F("pod", Strings{"b", "a", "a"}), F("cpu", Floats{1, 2, 3})});
  FillMissing nulls{FillMode::Null};
  auto [wide, err] = LongToWide(in, &nulls);
  ASSERT_FALSE(err) << err->Message();
  json got = ReadBack(Marshal(wide));
  ASSERT_FALSE(got.is_null());
  ExpectMatches(got, json::parse(R"({
    "schemaMetadata": {"meta": "{\"type\":\"timeseries-wide\",\"typeVersion\":[0,1]}", "name": "cpu"},
    "fields": [
      {"name": "time_", "nullable": false, "metadataKeys": ["tstype"]},
      {"name": "cpu", "nullable": true, "metadata": {"labels": "{\"pod\":\"a\"}"}},
      {"name": "cpu", "nullable": true, "metadata": {"labels": "{\"pod\":\"b\"}"}}],
    "columns": [["1", "2"], [2, 3], [1, null]]})"));
}

// The bytes themselves: every region of the file where the format puts it.
TEST(MarshalArrow, FileLayout) {
  ovrt::Bytes bytes = Marshal(Frame("layout", {F("s", NStrings{"abc", null}), F("i", Ints{1, 2})}));
  // Enough bytes for the fixed-position reads of header and trailer below.
  ASSERT_GT(bytes.size(), 40u);
  // Reads a 32-bit integer in host byte order; memcpy avoids a misaligned load at arbitrary
  // offsets.
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The leading magic is "ARROW1" padded with two zero bytes to 8; the trailing one is the bare 6
  // bytes.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(std::string(bytes.end() - 6, bytes.end()), "ARROW1");
  EXPECT_EQ(i32(8), -1) << "schema message continuation marker";
  const int32_t schemaMeta = i32(12);
  EXPECT_EQ(schemaMeta % 8, 0);
  // The schema message takes 8 bytes of prefix (continuation marker and length) plus its metadata,
  // so the batch message begins at 16 plus that length.
  const size_t batchAt = 16 + schemaMeta;
  EXPECT_EQ(i32(batchAt), -1) << "batch message continuation marker";
  // The footer's length sits in the 4 bytes just before the trailing magic; the footer precedes
  // it, and the 8-byte end-of-stream marker (-1 then 0) precedes the footer.
  const int32_t footerLen = i32(bytes.size() - 10);
  const size_t eosAt = bytes.size() - 10 - footerLen - 8;
  EXPECT_EQ(i32(eosAt), -1);
  EXPECT_EQ(i32(eosAt + 4), 0);

  json got = ReadBack(bytes);
  ASSERT_FALSE(got.is_null());
  ASSERT_EQ(got["blocks"].size(), 1u);
  const json& block = got["blocks"][0];
  EXPECT_EQ(block["offset"], batchAt);
  // A block's metadata length counts the 8-byte prefix together with the flatbuffer length stored
  // after the marker.
  EXPECT_EQ(block["metaDataLength"], 8 + i32(batchAt + 4));
  // Body: s validity (1 byte -> 8), s offsets (12 -> 16), s data (3 -> 8), i validity (0), i values (16).
  EXPECT_EQ(block["bodyLength"], 48);
  EXPECT_EQ(block["offset"].get<size_t>() + block["metaDataLength"].get<size_t>() + 48, eosAt)
      << "the body ends where the end-of-stream marker starts";
  ExpectMatches(got, json::parse(R"({
    "footerVersion": "V5", "numDictionaries": 0,
    "messages": [{"version": "V5", "header": "Schema", "bodyLength": 0},
                 {"version": "V5", "header": "RecordBatch", "bodyLength": 48}]})"));
}

TEST(MarshalArrow, Errors) {
  // The two fields disagree in length (2 against 1), which must stop encoding before any bytes are
  // produced.
  Frame uneven("u", {F("a", Ints{1, 2}), F("b", Ints{1})});
  auto [bytes, err] = MarshalArrow(uneven);
  EXPECT_EQ(ovrt::Text(err), "frame has different field lengths, field 0 is len 2 but field 1 is len 1");
  EXPECT_TRUE(bytes.empty());
}

// A column that claims sizes the format cannot hold, without holding the data.
class ClaimingColumn final : public arrow::Column {
 public:
  ClaimingColumn(int64_t nulls, int64_t dataLength) : nulls_(nulls), data_(dataLength) {}
  int64_t NullCount() const override { return nulls_; }
  void WriteValidity(uint8_t*) const override {}
  void WriteValues(uint8_t*) const override {}
  int64_t DataLength() const override { return data_; }

 private:
  int64_t nulls_, data_;
};

TEST(ArrowWriter, RefusesWhatTheFormatCannotHold) {
  struct Case {
    const char* name;
    arrow::Type type;
    bool nullable;
    ClaimingColumn column;
    const char* error;
  };
  const Case cases[] = {
      {"strings over 2 GiB", arrow::Type::Utf8, false, ClaimingColumn(0, int64_t{3} << 30),
       "arrow: string field \"c\" holds 3221225472 bytes, more than 32-bit offsets can address"},
      {"nulls in a non-nullable field", arrow::Type::Int64, false, ClaimingColumn(1, 0),
       "arrow: field 0 has 1 nulls in 2 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::Schema schema;
    schema.fields.push_back(arrow::FieldSpec{"c", c.type, c.nullable, {}});
    // One column pointer per schema field; WriteFile is told the frame has 2 rows.
    const arrow::Column* cols[] = {&c.column};
    // The output starts non-empty so the check below shows a refusal clears it instead of leaving
    // stale or partial bytes.
    ovrt::Bytes out{1, 2, 3};
    EXPECT_EQ(ovrt::Text(arrow::WriteFile(schema, 2, cols, out)), c.error);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace host::data
