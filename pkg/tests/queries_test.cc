#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "pkg/orvane_plugin.h"
#include "host/data/time_series.h"
#include "pkg/orvane_queries.h"
#include "runtime/tests/heap_count.h"
#include "runtime/text.h"

namespace pkg {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(BuiltInScripts, LengthsAndShape) {
  struct Case {
    const char* name;
    std::string_view script;
    size_t length;
    int lines;
  } cases[] = {
      {"pods", kPodsQuery, 170, 6},
      {"nodes", kNodesQuery, 166, 5},
      {"services", kServicesQuery, 181, 6},
      {"namespaces", kNamespacesQuery, 181, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.script.size(), c.length);
    EXPECT_EQ(c.script.front(), '\n');
    EXPECT_EQ(c.script.back(), '\n');
    EXPECT_EQ(std::count(c.script.begin(), c.script.end(), '\n'), c.lines + 1);
    EXPECT_EQ(c.script.find('\r'), std::string_view::npos);
    EXPECT_NE(c.script.find("start_time=__time_from)"), std::string_view::npos);
  }
}

TEST(Macros, Replacement) {
  const auto at = [](int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  struct Case {
    const char* name;
    std::string script;
    int64_t fromMs, toMs, intervalMs;
    std::string want;
  } cases[] = {
      {"every occurrence", "a=__time_from b=__time_to c=__time_from d=__interval", 1000, 2000, 0,
       "a=1000000000 b=2000000000 c=1000000000 d=0"},
      {"inside longer names", "__time_fromX __intervals", 5, 0, 30000, "5000000X 30000000000s"},
      {"before the epoch", "__time_from", -1500, 0, 0, "-1500000000"},
      {"no macro", "ov.display(df)", 1, 2, 3, "ov.display(df)"},
      {"empty", "", 1, 2, 3, ""},
      {"adjacent", "__time_to__time_to", 0, 7, 0, "70000007000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = replaceTimeMacroInQueryText(c.script, kTimeFromMacro, at(c.fromMs));
    got = replaceTimeMacroInQueryText(got, kTimeToMacro, at(c.toMs));
    got = replaceIntervalMacroInQueryText(got, kIntervalMacro, milliseconds(c.intervalMs));
    EXPECT_EQ(got, c.want);
  }
}

TEST(QueryModel, Decoding) {
  struct Case {
    const char* name;
    std::string json;
    std::string type, script, cluster;
    bool fails;
  } cases[] = {
      {"plain", R"({"queryType":"run-script","queryBody":{"OvlScript":"s","clusterID":"c"}})", "run-script", "s",
       "c", false},
      {"capitals", R"({"QUERYTYPE":"get-pods","QUERYBODY":{"OVLSCRIPT":"s","CLUSTERID":"c"}})", "get-pods", "s",
       "c", false},
      {"lower case body keys", R"({"queryType":"x","queryBody":{"ovlscript":"s","clusterid":"c"}})", "x", "s", "c",
       false},
      {"unknown keys ignored", R"({"other":[1,{"a":2}],"queryType":"t","refId":"A","queryBody":{"x":{}}})", "t", "",
       "", false},
      {"later body changes only its keys",
       R"({"queryBody":{"OvlScript":"s","clusterID":"c"},"queryBody":{"clusterID":"d"}})", "", "s", "d", false},
      {"later text replaces", R"({"queryType":"a","queryType":"b"})", "b", "", "", false},
      {"null leaves unchanged", R"({"queryType":"a","queryType":null,"queryBody":null})", "a", "", "", false},
      {"exact match wins over folded", R"({"QueryType":"a","queryType":"b"})", "b", "", "", false},
      // The longest keys that name a field: every character escaped.
      {"every character of a key escaped",
       R"({"\u0071\u0075\u0065\u0072\u0079\u0054\u0079\u0070\u0065":"t"})", "t", "", "", false},
      {"every character of a body key escaped, one a long s",
       R"({"queryBody":{"\u004F\u0076\u006C\u017F\u0063\u0072\u0069\u0070\u0074":"s"}})", "", "s", "", false},
      // Valid JSON beyond a double's range or with half a surrogate pair: numbers under keys the model
      // does not name are skipped, and half a pair reads as U+FFFD.
      {"huge numbers in ignored values", R"({"max":1e400,"x":[-1e999,{"y":1E+400}],"queryType":"t"})", "t", "", "",
       false},
      {"huge integer in an ignored value", "{\"n\":1" + std::string(400, '0') + ",\"queryType\":\"t\"}", "t", "", "",
       false},
      {"lone high surrogate", R"({"queryType":"a\ud83db"})", "a\xEF\xBF\xBD" "b", "", "", false},
      {"lone low surrogate", R"({"queryType":"\uDC00"})", "\xEF\xBF\xBD", "", "", false},
      {"high surrogate before another escape", R"({"queryType":"\ud83d\u0041"})", "\xEF\xBF\xBD" "A", "", "",
       false},
      {"two high surrogates", R"({"queryType":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80", "", "",
       false},
      {"surrogate pair", R"({"queryBody":{"OvlScript":"\ud83d\ude00"}})", "", "\xF0\x9F\x98\x80", "", false},
      {"escaped backslash before u", R"({"queryType":"\\ud83d"})", "\\ud83d", "", "", false},
      {"empty bytes", "", "", "", "", true},
      {"huge number as the script", R"({"queryBody":{"OvlScript":1e400}})", "", "", "", true},
      {"huge number after a syntax error", R"({"queryType":"t",,"x":1e400})", "", "", "", true},
      {"type as number", R"({"queryType":3})", "", "", "", true},
      {"body not an object", R"({"queryBody":"x"})", "", "", "", true},
      {"script as object", R"({"queryBody":{"OvlScript":{}}})", "", "", "", true},
      {"not json", "{", "", "", "", true},
      {"array", "[]", "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queryModel model;
    ovrt::Error err = decodeQueryModel(c.json, model);
    if (c.fails) {
      EXPECT_NE(err, nullptr);
      continue;
    }
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(model.QueryType, c.type);
    EXPECT_EQ(model.QueryBody.OvlScript, c.script);
    EXPECT_EQ(model.QueryBody.ClusterID, c.cluster);
  }
}

// A value of the wrong kind: the first one is reported, by the name of the field it was meant for
// however the key was written, and the other fields are still decoded.
TEST(QueryModel, TypeErrors) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
    std::string type{}, script{}, cluster{};
  } cases[] = {
      {"not an object", R"(["x"])", "json: cannot unmarshal array into a query model"},
      {"key in capitals", R"({"QUERYTYPE":3})", "json: cannot unmarshal number into field queryType of type string"},
      {"body of the wrong kind, then a body", R"({"queryType":"t","QueryBody":[],"queryBody":{"clusterID":"c"}})",
       "json: cannot unmarshal array into field queryBody of type object", "t", "", "c"},
      {"script of the wrong kind", R"({"queryBody":{"OVLSCRIPT":true,"clusterid":"c"}})",
       "json: cannot unmarshal bool into field OvlScript of type string", "", "", "c"},
      {"the first of two", R"({"queryBody":{"clusterID":{}},"queryType":1})",
       "json: cannot unmarshal object into field clusterID of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queryModel model;
    EXPECT_EQ(ovrt::Text(decodeQueryModel(c.json, model)), c.error);
    EXPECT_EQ(model.QueryType, c.type);
    EXPECT_EQ(model.QueryBody.OvlScript, c.script);
    EXPECT_EQ(model.QueryBody.ClusterID, c.cluster);
  }
}

// Whether an independent reader (node's JSON.parse) takes each text as one JSON value; empty, with
// a test failure, when it could not be asked.
std::vector<bool> ValidJSON(const std::vector<std::string>& texts) {
  std::string path = (std::filesystem::temp_directory_path() / "pkg-json-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "no temporary file";
    return {};
  }
  const std::string list = nlohmann::json(texts).dump();
  const bool written = ::write(fd, list.data(), list.size()) == static_cast<ssize_t>(list.size());
  ::close(fd);
  std::string output;
  int status = -1;
  if (written) {
    const std::string cmd = "'" + std::string(JSON_CHECK_NODE) + "' '" + JSON_CHECK_SCRIPT + "' '" + path + "' 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
      status = pclose(p);
    }
  }
  std::filesystem::remove(path);
  if (status != 0 || output.size() != texts.size()) {
    ADD_FAILURE() << "JSON check failed (status " << status << "): " << output.substr(0, 2000);
    return {};
  }
  std::vector<bool> valid;
  for (char c : output) valid.push_back(c == '1');
  return valid;
}

// Whether the model's reader took the text as JSON: it may still be refused as a model of the
// wrong shape, but not for its syntax.
bool ReadAsJSON(const ovrt::Error& err) {
  return err == nullptr || err->Message().rfind("json: cannot unmarshal", 0) == 0;
}

// Whether `text` is well-formed UTF-8.
bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = ovrt::DecodeUTF8(text.substr(i, 4)).len;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Reads every text with the model's reader and with the independent one: how many the independent
// reader takes as JSON. Each text on which the two differ is a failure, and so is each refusal whose
// message is not UTF-8 (the first ten of each are shown).
int ExpectReadExactlyAsJSON(const std::vector<std::string>& texts) {
  const std::vector<bool> valid = ValidJSON(texts);
  if (valid.size() != texts.size()) {
    ADD_FAILURE() << "the independent reader gave " << valid.size() << " answers for " << texts.size();
    return 0;
  }
  int differ = 0, accepted = 0, notUTF8 = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    queryModel model;
    const ovrt::Error err = decodeQueryModel(texts[i], model);
    accepted += valid[i];
    if (err && !ValidUTF8(err->Message()) && ++notUTF8 <= 10) {
      ADD_FAILURE() << "a message that is not UTF-8: " << ovrt::QuoteString(err->Message());
    }
    if (ReadAsJSON(err) == valid[i]) continue;
    if (++differ <= 10) {
      ADD_FAILURE() << nlohmann::json(texts[i]).dump() << (valid[i] ? " is JSON, refused: " : " is not JSON, read: ")
                    << (err ? err->Message() : std::string());
    }
  }
  EXPECT_EQ(differ, 0) << "of " << texts.size();
  EXPECT_EQ(notUTF8, 0) << "of " << texts.size();
  return accepted;
}

// Numbers beyond a double's range and escapes of half a surrogate pair are valid JSON that stricter
// readers refuse. The model's reader takes a document exactly when it is JSON, whatever such
// numbers and escapes it holds and whatever stands next to them, and its errors name the byte at
// which the host's reader stops (after a number, the first byte that does not continue it) and
// quote the document as sent.
TEST(QueryModel, RefusesExactlyWhatIsNotJSON) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // the error's text, when it is refused
  } cases[] = {
      {"huge number after a number", R"({"queryType":"get-clusters","maxDataPoints":5-1e400})",
       "parse error at line 1, column 46: syntax error while parsing object - unexpected number literal; "
       "expected '}'"},
      {"huge number after a fraction", "[1.5-1E+400]",
       "parse error at line 1, column 5: syntax error while parsing array - unexpected number literal; "
       "expected ']'"},
      {"huge number after an exponent", "1e5-1e400",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected number literal; expected "
       "end of input"},
      {"huge number after a zero", "[01e400]",
       "parse error at line 1, column 3: syntax error while parsing array - unexpected number literal; "
       "expected ']'"},
      {"letter after a huge number", R"({"x":1e400x})",
       "parse error at line 1, column 11: syntax error while parsing object - invalid literal; last read: "
       "'1e400x'; expected '}'"},
      {"broken literal after a huge number", "[-1e400,tru]",
       "parse error at line 1, column 12: syntax error while parsing value - invalid literal; last read: "
       "'tru]'"},
      {"control character after half a surrogate pair", "{\"a\":\"\\ud83d\x01\"}",
       "parse error at line 1, column 13: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"\\ud83d<U+0001>'"},
      {"huge numbers side by side with blanks", "[1e400 -1e400]",
       "parse error at line 1, column 8: syntax error while parsing array - unexpected number literal; "
       "expected ']'"},
      {"huge numbers apart", "[1e400,-1e400,1E+400,-25e999]", ""},
      {"huge number at the top", "-1e400", ""},
      {"huge number in an ignored member", R"({"queryType":"get-clusters","maxDataPoints":-1e400})", ""},
      {"half a surrogate pair next to a huge number", R"({"a":"\udc00","b":1e400})", ""},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.json);
  const std::vector<bool> valid = ValidJSON(texts);
  ASSERT_EQ(valid.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid[i], c.error.empty()) << "the case itself is wrong";
    queryModel model;
    const ovrt::Error err = decodeQueryModel(c.json, model);
    if (c.error.empty()) {
      EXPECT_TRUE(ReadAsJSON(err)) << err->Message();
    } else {
      EXPECT_EQ(ovrt::Text(err), c.error);
    }
  }
}

// The same rule over generated documents: tokens that such numbers and escapes may stand beside,
// glued together, and small edits of valid documents.
TEST(QueryModel, RefusesExactlyWhatIsNotJSONGenerated) {
  const std::vector<std::string> tokens = {
      "1e400", "-1e400", "1E+400", "-1.5e999", "25e999", "1" + std::string(400, '0'), "0", "5", "-0", "1.5",
      "1e5",   "-",      ".",      "e",        "+",      "[",   "]", "{", "}", ",", ":", " ", "\"a\"", "x",
      "true",  "tru",    "\"\\ud83d\"", "\"\\udc00\\ud83d\"", "\"\\ud83d\\ude00\"", "\"\\"};
  const std::vector<std::string> seeds = {
      R"({"queryType":"get-clusters","maxDataPoints":5,"x":-1e400})",
      R"([1.5,-1E+400,1e400,0,-0.5e400])",
      R"({"a":[-1e400,{"b":"\ud83d"}],"c":1e999})",
  };
  const std::string edits = "-0123456789.eE+ ,:[]{}\"x";
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (size_t n = 1 + pick(6); n > 0; --n) text += tokens[pick(tokens.size())];
    texts.push_back(std::move(text));
  }
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[pick(seeds.size())];
    for (size_t n = 1 + pick(2); n > 0; --n) {
      const size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, edits[pick(edits.size())]); break;
        default: text[at] = edits[pick(edits.size())]; break;
      }
    }
    texts.push_back(std::move(text));
  }
  const int accepted = ExpectReadExactlyAsJSON(texts);
  // The documents hold both kinds in numbers that test something.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(static_cast<int>(texts.size()) - accepted, 1000);
}

// The same rule with NUL bytes and byte-order marks put anywhere: the independent reader refuses
// both outside strings, where the JSON library alone takes a NUL after the value for the end of the
// input and skips a leading byte-order mark; inside a string a NUL is a control character and a
// byte-order mark is a character like any other.
TEST(QueryModel, RefusesNulAndByteOrderMarkGenerated) {
  const std::vector<std::string> seeds = {
      R"({"queryType":"get-clusters","queryBody":{"clusterID":"c"}} )", R"([1e400,"\ud83d",{"a":null},-0.5])",
      "5", "\"s\"", "{}", "[] x"};
  const std::vector<std::string> inserts = {std::string(1, '\0'), "\xEF\xBB\xBF", " ", "\n"};
  std::mt19937 rng(20240612);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) {
    // The seeds are ASCII: a piece goes in between two characters, never inside another piece.
    std::vector<std::string> pieces;
    for (char c : seeds[pick(seeds.size())]) pieces.emplace_back(1, c);
    for (size_t n = 1 + pick(2); n > 0; --n) {
      pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(pick(pieces.size() + 1)), inserts[pick(inserts.size())]);
    }
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    texts.push_back(std::move(text));
  }
  const int accepted = ExpectReadExactlyAsJSON(texts);
  EXPECT_GT(accepted, 500);
  EXPECT_GT(static_cast<int>(texts.size()) - accepted, 500);
}

// Nested arrays: `depth` openings, then as many closings.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The documents on which the JSON library alone answers otherwise than the model's rules, which are
// those of the host's original reader (Go's encoding/json unmarshalling into a struct of the
// model's shape). Its answers are the expectations: it checks the whole document before it decodes
// anything, refusing a NUL byte after the value ("invalid character '\x00' after top-level
// value"), a leading byte-order mark ("invalid character 'ï' looking for beginning of value") and
// nesting deeper than 10,000 arrays and objects ("exceeded max depth"); it reads each byte of a
// string that starts no well-formed UTF-8 character as U+FFFD. Refusals are in the form of the
// model's other syntax errors: they name the byte at which that reader stops and say what stands
// there.
TEST(QueryModel, ReadsWhatTheHostsReaderReads) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string clusters = R"({"queryType":"get-clusters"})";
  struct Case {
    const char* name;
    std::string json;
    std::string error{};  // empty: read, into the values below
    std::string type{}, script{}, cluster{};
  } cases[] = {
      // Refused as a stray byte there would be ("ill-formed byte outside a string" below).
      {"NUL after the value", clusters + std::string(1, '\0'),
       "parse error at line 1, column 29: syntax error while parsing value - invalid literal; last read: "
       "'\"get-clusters\"}<U+0000>'; expected end of input"},
      {"NUL and more text after the value", clusters + std::string("\0{\"x\":", 6),
       "parse error at line 1, column 29: syntax error while parsing value - invalid literal; last read: "
       "'\"get-clusters\"}<U+0000>'; expected end of input"},
      {"NUL after blanks on a second line", clusters + " \n  " + std::string(1, '\0'),
       "parse error at line 2, column 3: syntax error while parsing value - invalid literal; last read: "
       "'\"get-clusters\"} <U+000A>  <U+0000>'; expected end of input"},
      {"NUL after a number", std::string("5\0", 2),
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: "
       "'5<U+0000>'; expected end of input"},
      {"NUL after a value of the wrong type", std::string("{\"queryType\":3}\0", 16),
       "parse error at line 1, column 16: syntax error while parsing value - invalid literal; last read: "
       "'3}<U+0000>'; expected end of input"},
      {"NUL after ill-formed UTF-8", std::string("{\"queryType\":\"\xFF\"}\0", 19),
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last read: "
       "'\"<U+00FF>\"}<U+0000>'; expected end of input"},
      {"byte-order mark", "\xEF\xBB\xBF" + clusters,
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+00EF>'"},
      {"byte-order mark inside a string", "{\"queryType\":\"\xEF\xBB\xBFt\"}", "", "\xEF\xBB\xBFt"},
      {"10,000 levels", R"({"x":)" + Nested(9999) + R"(,"queryType":"t"})", "", "t"},
      {"10,000 levels of arrays and objects",
       R"({"queryType":"t","x":)" + [] {
         std::string s;
         for (int i = 0; i < 4999; ++i) s += R"([{"y":)";
         s += "[]";
         for (int i = 0; i < 4999; ++i) s += "}]";
         return s;
       }() + "}",
       "", "t"},
      {"10,001 levels", Nested(10001),
       "parse error at line 1, column 10001: syntax error while parsing value - exceeded max depth"},
      {"10,001 levels in the body", R"({"queryBody":{"OvlScript":"s","x":)" + Nested(9999) + "}}",
       "parse error at line 1, column 10033: syntax error while parsing value - exceeded max depth"},
      {"10,001 levels, the last one an object", "{\"x\":\n" + std::string(9999, '[') + R"({"a":1})",
       "parse error at line 2, column 10000: syntax error while parsing value - exceeded max depth"},
      {"5,000,000 levels", Nested(5'000'000),
       "parse error at line 1, column 10001: syntax error while parsing value - exceeded max depth"},
      {"too deep after a value of the wrong type", R"({"queryType":3,"x":)" + Nested(10000) + "}",
       "parse error at line 1, column 10019: syntax error while parsing value - exceeded max depth"},
      {"too deep, then not JSON", std::string(10001, '[') + "x",
       "parse error at line 1, column 10001: syntax error while parsing value - exceeded max depth"},
      {"not JSON, then too deep", "[tru," + Nested(10001),
       "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read: 'tru,'"},
      {"Latin-1 letter in a script", "{\"queryBody\":{\"OvlScript\":\"caf\xE9\",\"clusterID\":\"c\"}}", "", "",
       "caf" + fffd, "c"},
      {"stray continuation byte", "{\"queryType\":\"a\x80z\"}", "", "a" + fffd + "z"},
      {"overlong forms", "{\"queryType\":\"\xC0\xAF\xE0\x80\xAF\"}", "", fffd + fffd + fffd + fffd + fffd},
      {"encoded surrogate", "{\"queryType\":\"\xED\xA0\x80\"}", "", fffd + fffd + fffd},
      {"past U+10FFFF", "{\"queryType\":\"\xF4\x90\x80\x80\xF5\"}", "", fffd + fffd + fffd + fffd + fffd},
      {"sequences cut short", "{\"queryType\":\"\xE2\x82\xF0\x9F\x98x\"}", "", fffd + fffd + fffd + fffd + fffd + "x"},
      {"well-formed characters stay", "{\"queryType\":\"\xE2\x82\xAC\xEF\xBF\xBD\xF4\x8F\xBF\xBF\"}", "",
       "\xE2\x82\xAC\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {"ill-formed byte beside half a surrogate pair", "{\"queryType\":\"\\ud83d\xFF\"}", "", fffd + fffd},
      {"ill-formed byte in a key", "{\"queryTyp\xE9\":\"x\",\"queryBody\":{\"clusterID\":\"\xFF\"}}", "", "", "",
       fffd},
      {"ill-formed byte in an ignored value", "{\"x\":[\"\xFF\",1e400],\"queryType\":\"t\"}", "", "t"},
      {"ill-formed byte, then not JSON", "{\"queryType\":\"\xFF\",\"x\":tru}",
       "parse error at line 1, column 25: syntax error while parsing value - invalid literal; last read: "
       "'tru}'"},
      {"control character after an ill-formed byte", "{\"a\":\"\xFF\xFF\x01\"}",
       "parse error at line 1, column 9: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+00FF><U+00FF><U+0001>'"},
      {"ill-formed byte after a backslash", "{\"queryType\":\"\\\xFF\"}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: forbidden "
       "character after backslash; last read: '\"\\<U+00FF>'"},
      {"ill-formed byte outside a string", clusters + "\xFF",
       "parse error at line 1, column 29: syntax error while parsing value - invalid literal; last read: "
       "'\"get-clusters\"}<U+00FF>'; expected end of input"},
      // The byte named is the one at which the host's reader stops, and the words say what stands there.
      {"NUL inside the value", std::string("{\"queryType\":\"a\",\0\"x\":1}", 24),
       "parse error at line 1, column 18: syntax error while parsing object key - invalid literal; last read: "
       "'\"a\",<U+0000>'; expected string literal"},
      {"NUL inside a string", std::string("{\"queryType\":\"a\0\"}", 18),
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: control character "
       "U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
      {"partial byte-order mark", "\xEF\xBB{}",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+00EF>'"},
      {"U+FFFD before the value", "\xEF\xBF\xBD" + clusters,
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+00EF>'"},
      {"fullwidth brace", "\xEF\xBD\x9B}",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+00EF>'"},
      {"number after a zero, then a newline", "00\n",
       "parse error at line 1, column 2: syntax error while parsing value - unexpected number literal; expected "
       "end of input"},
      {"number after a number on the third line", "{\"queryType\":\n\"a\",\n\"x\":1 2\n}",
       "parse error at line 3, column 7: syntax error while parsing object - unexpected number literal; expected "
       "'}'"},
      {"number after a number on the last line", "{\"queryType\":\n\"a\",\n\"x\":1 2 }",
       "parse error at line 3, column 7: syntax error while parsing object - unexpected number literal; expected "
       "'}'"},
      {"newline inside a string", "{\"queryType\":\n\"a\nb\"}",
       "parse error at line 2, column 3: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"a<U+000A>'"},
      {"comma before a closing brace", "{\"queryType\":\"t\",}",
       "parse error at line 1, column 18: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {"bad escape", "{\"queryType\":\"\\x\"}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: forbidden character "
       "after backslash; last read: '\"\\x'"},
      {"bad hex digit after half a surrogate pair", "{\"queryType\":\"\\ud83d\\u00g0\"}",
       "parse error at line 1, column 25: syntax error while parsing value - invalid string: '\\u' must be "
       "followed by 4 hex digits; last read: '\"\\ud83d\\u00g'"},
      {"ends inside the model", "{\"queryType\":\"t\"",
       "parse error at line 1, column 16: syntax error while parsing object - unexpected end of input; expected "
       "'}'"},
      {"ends inside a string", "{\"queryType\":\"t",
       "parse error at line 1, column 15: syntax error while parsing value - invalid string: missing closing "
       "quote; last read: '\"t'"},
      {"ends after a key", "{\"queryType\" \n",
       "parse error at line 1, column 14: syntax error while parsing object separator - unexpected end of input; "
       "expected ':'"},
      {"exponent without digits", "[1e]",
       "parse error at line 1, column 4: syntax error while parsing value - invalid number; expected '+', '-', or "
       "digit after exponent; last read: '1e]'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queryModel model;
    const ovrt::Error err = decodeQueryModel(c.json, model);
    if (!c.error.empty()) {
      EXPECT_EQ(ovrt::Text(err), c.error);
      continue;
    }
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_EQ(model.QueryType, c.type);
    EXPECT_EQ(model.QueryBody.OvlScript, c.script);
    EXPECT_EQ(model.QueryBody.ClusterID, c.cluster);
  }
}

// A refusal's excerpt is valid UTF-8 whatever the document holds: printable text stands as it is,
// and every other byte is named by its value as <U+00XX>, the character that the host's reader
// names a byte it refuses by ('\u0080', 'Ã').
TEST(QueryModel, RefusalsQuoteValidUTF8) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"DEL after the value", "{\"queryType\":\"t\"}\x7F",
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last read: "
       "'\"t\"}<U+007F>'; expected end of input"},
      {"tilde and DEL, then a control character", "{\"a\":\"~\x7F\x01\"}",
       "parse error at line 1, column 9: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"~<U+007F><U+0001>'"},
      {"a stray continuation byte", "\x80",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+0080>'"},
      {"ill-formed sequences, then a control character", "{\"a\":\"\xC0\xAF\xED\xA0\x80\x01\"}",
       "parse error at line 1, column 12: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+00C0><U+00AF><U+00ED><U+00A0><U+0080><U+0001>'"},
      {"printable characters", "{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x01\"}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80<U+0001>'"},
      {"characters that are not printable", "{\"a\":\"\xC2\x85\xEF\xBB\xBF\x01\"}",
       "parse error at line 1, column 12: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+00C2><U+0085><U+00EF><U+00BB><U+00BF><U+0001>'"},
      {"a character cut at the excerpt's start", "{\"a\":\"\xC3\xA9" + std::string(30, 'x') + "\x01\"}",
       "parse error at line 1, column 39: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '<U+00A9>" + std::string(30, 'x') + "<U+0001>'"},
      {"a character cut at the byte refused", "{\"queryType\":\"t\"}\xC3\xA9",
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last read: "
       "'\"t\"}<U+00C3>'; expected end of input"},
      {"a character after a backslash", "{\"a\":\"\\\xC3\xA9\"}",
       "parse error at line 1, column 8: syntax error while parsing value - invalid string: forbidden character "
       "after backslash; last read: '\"\\<U+00C3>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queryModel model;
    const std::string message = ovrt::Text(decodeQueryModel(c.json, model));
    EXPECT_TRUE(ValidUTF8(message)) << ovrt::QuoteString(message);
    EXPECT_EQ(message, c.error);
  }
}

// Documents as large as a request may be, each refused at its first wrong byte, beside a valid
// twin of the same size that holds no long string.
struct LargeDocument {
  const char* name;
  std::string hostile, twin;
  std::string error;  // the hostile document's refusal
};

// `head`, then `fill` up to `size` bytes in all, then `tail`.
std::string Filled(const std::string& head, char fill, const std::string& tail, size_t size) {
  return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

// Makes each large document in turn and hands it to `check`.
void ForEachLargeDocument(const std::function<void(const LargeDocument&)>& check) {
  const size_t mib = 1 << 20;
  const auto repeated = [](const char* piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Blanks or a long string before the first wrong byte: the message quotes no more than a few
  // dozen bytes before it, whatever comes before.
  {
    const std::string head = "{\"queryType\":\"\xFF\"" + std::string(16 * mib, '\t');
    check({"tabs after an ill-formed byte, then a stray byte", head + "x}", head + " }",
           "parse error at line 1, column 16777233: syntax error while parsing object - invalid literal; last "
           "read: '" + repeated("<U+0009>", 31) + "x'; expected '}'"});
  }
  {
    const std::string head = "{\"queryType\":\"\"" + std::string(16 * mib, '\t');
    check({"tabs, then a stray byte", head + "x}", head + " }",
           "parse error at line 1, column 16777232: syntax error while parsing object - invalid literal; last "
           "read: '" + repeated("<U+0009>", 31) + "x'; expected '}'"});
  }
  {
    const std::string valid = "{\"queryType\":\"t\"}" + std::string(4 * mib, '\n');
    check({"newlines, then NUL", valid + std::string(1, '\0'), valid + "\n",
           "parse error at line 4194305, column 1: syntax error while parsing value - invalid literal; last "
           "read: '" + repeated("<U+000A>", 31) + "<U+0000>'; expected end of input"});
  }
  {
    const std::string head = "{\"queryType\":\"" + std::string(10 * mib, '\xFF');
    check({"ill-formed bytes, then a control character", head + "\x01\"}",
           Filled("{\"queryType\":\"\"", ' ', "}", head.size() + 3),
           "parse error at line 1, column 10485775: syntax error while parsing value - invalid string: control "
           "character U+0001 (SOH) must be escaped to \\u0001; last read: '" + repeated("<U+00FF>", 31) + "<U+0001>'"});
  }
  {
    const std::string json = "[\"" + std::string(16 * mib, 'a');
    check({"a long string, then the end", json, Filled("[\"\"", ' ', "]", json.size()),
           "parse error at line 1, column 16777218: syntax error while parsing value - invalid string: missing "
           "closing quote; last read: '" + std::string(32, 'a') + "'"});
  }
  // A long string that the model would take, or a long key, before the wrong byte: the refusal
  // decodes none of it.
  const size_t size = 4 * mib;
  check({"ill-formed type, then a broken literal", Filled("{\"queryType\":\"", '\xFF', "\",\"a\":tru}", size),
         Filled("{\"queryType\":\"\",", ' ', "\"a\":true}", size),
         "parse error at line 1, column 4194304: syntax error while parsing value - invalid literal; last read: "
         "'tru}'"});
  const std::string keyTwin = Filled("{\"\":1,", ' ', "\"x\":1}", size);
  check({"ill-formed key, then a stray byte", Filled("{\"", '\xFF', "\":1,x}", size), keyTwin,
         "parse error at line 1, column 4194303: syntax error while parsing object key - invalid literal; last "
         "read: '1,x'; expected string literal"});
  check({"long key, then a stray byte", Filled("{\"", 'a', "\":1,x}", size), keyTwin,
         "parse error at line 1, column 4194303: syntax error while parsing object key - invalid literal; last "
         "read: '1,x'; expected string literal"});
}

TEST(QueryModel, RefusesLargeDocumentsBriefly) {
  ForEachLargeDocument([](const LargeDocument& doc) {
    SCOPED_TRACE(doc.name);
    ASSERT_EQ(doc.hostile.size(), doc.twin.size());
    queryModel model;
    EXPECT_TRUE(ReadAsJSON(decodeQueryModel(doc.twin, model)));
    const std::string message = ovrt::Text(decodeQueryModel(doc.hostile, model));
    EXPECT_LT(message.size(), 1024u);
    EXPECT_EQ(message, doc.error);
  });
}

// The heap bytes that `read` holds at once at its peak, beyond what its thread held before: what
// it allocates on the calling thread and has not freed yet, at the most. Other threads of the
// process (the key supply's generators, a library's) allocate meanwhile without being counted.
template <class F>
int64_t PeakBytesOf(F read) {
  heapcount::Start();
  read();
  return heapcount::Stop();
}

// Reads `json` and gives the heap bytes that the reading held at its peak.
int64_t ReadingPeakBytes(const std::string& json) {
  return PeakBytesOf([&] {
    queryModel model;
    const ovrt::Error err = decodeQueryModel(json, model);
  });
}

// A refusal holds about what reading its valid twin holds: at its peak at most an eighth of the
// document's size more. Its time against the twin's is a benchmark's (of_accept in
// bench/query_model_bench.cc).
TEST(QueryModel, RefusesLargeDocumentsInTheMemoryOfValidOnes) {
  const int64_t mib = PeakBytesOf([] {
    std::string s(1 << 20, 'x');
    asm volatile("" : : "r"(s.data()) : "memory");
  });
  ASSERT_GE(mib, 1 << 20) << "the count misses the allocations of the calling thread";
  ForEachLargeDocument([&](const LargeDocument& doc) {
    SCOPED_TRACE(doc.name);
    const int64_t hostile = ReadingPeakBytes(doc.hostile), twin = ReadingPeakBytes(doc.twin);
    const double beyondTwin = static_cast<double>(hostile - twin);
    EXPECT_LT(beyondTwin / static_cast<double>(doc.hostile.size()), 0.125)
        << hostile << " bytes at the peak against " << twin;
  });
}

// Widening is refused before it starts when its frame would hold more than twice the long
// frame's cells plus a floor; the wide count is rows (distinct times) times fields (time, and each
// value field per factor combination).
TEST(WideSize, LimitOnCells) {
  using host::data::Field;
  using host::data::Frame;
  const auto t = [](std::vector<int64_t> ns) {
    std::vector<host::data::Time> v;
    for (int64_t n : ns) v.push_back(host::data::TimeFromUnixNano(n));
    return Field("time_", std::nullopt, std::move(v));
  };
  // Three fields: the long frame has three cells per row.
  const auto longFrame = [&](std::vector<int64_t> times, std::vector<std::string> hosts) {
    std::vector<double> values(times.size(), 1.5);
    return Frame("tbl", {t(std::move(times)), Field("host", std::nullopt, std::move(hosts)),
                         Field("cpu", std::nullopt, std::move(values))});
  };
  const std::vector<std::string> eightHosts{"a", "b", "c", "d", "e", "f", "g", "h"};
  struct Case {
    const char* name;
    Frame frame;
    int64_t floorCells;
    bool refused;
  } cases[] = {
      // 2 x 3 wide cells from 4 x 3 long ones.
      {"aligned series, no floor", longFrame({1, 1, 2, 2}, {"a", "b", "a", "b"}), 0, false},
      // 8 x 9 wide cells from 8 x 3 long ones.
      {"series that share no time, at the limit", longFrame({1, 2, 3, 4, 5, 6, 7, 8}, eightHosts), 72 - 48, false},
      {"series that share no time, past the limit", longFrame({1, 2, 3, 4, 5, 6, 7, 8}, eightHosts), 71 - 48, true},
      // Refused before widening would find the rows out of order (later rows count as new times
      // only when later than every row before them): 7 x 9 wide cells.
      {"unsorted series past the limit", longFrame({2, 1, 3, 4, 5, 6, 7, 8}, eightHosts), 62 - 48, true},
      {"unsorted series within the limit", longFrame({2, 1, 3, 4, 5, 6, 7, 8}, eightHosts), 63 - 48, false},
      {"already wide", Frame("w", {t({1, 2}), Field("cpu", std::nullopt, std::vector<double>{1, 2})}), 0, false},
  };
  // The same, with the host factor interned as the table printer holds it.
  const auto interned = [](Frame frame) {
    if (frame.Fields.size() < 3) return frame;
    host::data::StringColumn hosts = host::data::StringColumn::Interned();
    for (std::string_view h : *frame.Fields[1].Vec<std::string>()) hosts.push_back(h);
    *frame.Fields[1].Vec<std::string>() = std::move(hosts);
    return frame;
  };
  for (bool intern : {false, true}) {
    SCOPED_TRACE(intern ? "interned factor" : "plain factor");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ovrt::Error err = checkWideSize(intern ? interned(c.frame) : c.frame, c.floorCells);
      EXPECT_EQ(err != nullptr, c.refused) << ovrt::Text(err);
    }
    EXPECT_EQ(ovrt::Text(checkWideSize(intern ? interned(cases[2].frame) : cases[2].frame, 23)),
              "the wide form of table 'tbl' would have 8 rows of 9 fields, more than 71 cells");
    // Widening runs the same check before it builds anything, and its error comes first.
    host::data::FillMissing nulls{host::data::FillMode::Null};
    const Frame past = intern ? interned(cases[3].frame) : cases[3].frame;
    auto [wide, err] = host::data::LongToWide(past, &nulls, wideSizeLimit(past, 14));
    EXPECT_EQ(ovrt::Text(err), "the wide form of table 'tbl' would have 7 rows of 9 fields, more than 62 cells");
    const Frame within = intern ? interned(cases[4].frame) : cases[4].frame;
    auto [wide2, err2] = host::data::LongToWide(within, &nulls, wideSizeLimit(within, 15));
    EXPECT_TRUE(ovrt::Is(err2, host::data::ErrorSeriesUnsorted)) << ovrt::Text(err2);
    // A table at the limit widens.
    const Frame atLimit = intern ? interned(cases[1].frame) : cases[1].frame;
    auto [wide3, err3] = host::data::LongToWide(atLimit, &nulls, wideSizeLimit(atLimit, 72 - 48));
    EXPECT_EQ(err3, nullptr) << ovrt::Text(err3);
    EXPECT_EQ(wide3.Fields.size(), 9u);
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  key\t\n"), "key");
  EXPECT_EQ(trimSpace("\xc2\xa0x y\xe3\x80\x80"), "x y");  // no-break space, ideographic space
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
}

}  // namespace
}  // namespace pkg
