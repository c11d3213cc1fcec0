#include "runtime/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace ovrt::json {
namespace {

// The events a reading gives, one word each: { } [ ] for the containers, k: and s: for keys and
// strings (k*: and s*: when they hold an escape) with their bodies, n: and a number's text, and the
// literals.
struct Recorder {
  std::string trace;
  void Add(const std::string& word) { trace += (trace.empty() ? "" : " ") + word; }
  void StartObject(size_t) { Add("{"); }
  void EndObject(size_t) { Add("}"); }
  void StartArray(size_t) { Add("["); }
  void EndArray(size_t) { Add("]"); }
  void Key(StringSpan s) { Add((s.escaped ? "k*:" : "k:") + std::string(s.body)); }
  void String(StringSpan s) { Add((s.escaped ? "s*:" : "s:") + std::string(s.body)); }
  void Number(std::string_view text) { Add("n:" + std::string(text)); }
  void Literal(Word w, size_t) { Add(w == Word::kTrue ? "true" : w == Word::kFalse ? "false" : "null"); }
};

constexpr Policy kStrict{};
// The host reader's rules, as the query model reads.
constexpr Policy kLenient{.text = TextRule::kReplace, .finiteNumbers = false, .uniqueNames = false, .maxDepth = 10000};

struct Outcome {
  Status status;
  std::string trace;
  Refusal refusal;
};
Outcome ReadWith(std::string_view text, const Policy& policy) {
  Recorder r;
  Refusal refusal;
  const Status status = Read(text, policy, r, &refusal);
  return {status, r.trace, refusal};
}

std::string B(const char* bytes, size_t n) { return std::string(bytes, n); }

// The grammar's edges and each policy: what is read, or where and why the reading stops.
TEST(JSONReader, GrammarAndPolicies) {
  struct Case {
    const char* name;
    std::string text;
    Policy policy;
    std::string trace;  // the events, when read
    // when refused:
    size_t at = 0;
    Reason reason = Reason::kEndedEarly;
    Context context = Context::kValue;
    Expected expected = Expected::kNothing;
    Token found = Token::kNone;
  };
  const std::string fffdTwice = "\"\xEF\xBF\xBD\xEF\xBF\xBD\"";
  const Case cases[] = {
      // Documents and blanks.
      {"empty", "", kStrict, "", 0, Reason::kEndedEarly, Context::kValue, Expected::kValue},
      {"blanks only", " \t\r\n", kStrict, "", 3, Reason::kEndedEarly, Context::kValue, Expected::kValue},
      {"blanks around and between", " \t{ \"a\" :\n[ 1 , true ] }\r\n", kStrict, "{ k:a [ n:1 true ] }"},
      {"nesting", R"([{"a":[{}]},[],[[null]]])", kStrict, "[ { k:a [ { } ] } [ ] [ [ null ] ] ]"},
      {"literals", "[true,false,null]", kStrict, "[ true false null ]"},
      {"a scalar at the top", "\"x\"", kStrict, "s:x"},
      {"broken literal", "[tru]", kStrict, "", 4, Reason::kInvalidLiteral},
      {"literal cut by the end", "nul", kStrict, "", 2, Reason::kInvalidLiteral},
      {"capital literal", "True", kStrict, "", 0, Reason::kInvalidLiteral},
      // Numbers.
      {"numbers", "[0,-0,12,-3.25,1e5,1E+5,2.5e-3,0.0]", kStrict,
       "[ n:0 n:-0 n:12 n:-3.25 n:1e5 n:1E+5 n:2.5e-3 n:0.0 ]"},
      {"leading zero", "01", kStrict, "", 1, Reason::kUnexpectedToken, Context::kValue, Expected::kEndOfInput,
       Token::kNumber},
      {"minus alone", "[-]", kStrict, "", 2, Reason::kNoDigitAfterMinus},
      {"plus sign", "+1", kStrict, "", 0, Reason::kInvalidLiteral},
      {"point without digits", "1.]", kStrict, "", 2, Reason::kNoDigitAfterPoint},
      {"point first", ".5", kStrict, "", 0, Reason::kInvalidLiteral},
      {"exponent without digits", "1e", kStrict, "", 1, Reason::kNoDigitAfterExponent},
      {"exponent sign without digits", "1e+x", kStrict, "", 3, Reason::kNoDigitAfterExponentSign},
      {"beyond a double, strict", "[1,-1e400]", kStrict, "", 3, Reason::kNotFinite},
      {"beyond a double, any number", "[1,-1e400]", kLenient, "[ n:1 n:-1e400 ]"},
      {"the largest double", "1.7976931348623157e308", kStrict, "n:1.7976931348623157e308"},
      // Strings and escapes.
      {"every escape", R"(["\"\\\/\b\f\n\r\t\u00e9"])", kStrict, R"([ s*:\"\\\/\b\f\n\r\t\u00e9 ])"},
      {"surrogate pair", R"("\ud83d\ude00")", kStrict, R"(s*:\ud83d\ude00)"},
      {"lone high half, strict", R"(["a\ud83d"])", kStrict, "", 3, Reason::kHalfSurrogate},
      {"lone high half before another escape, strict", R"("\ud83d\u0041")", kStrict, "", 1,
       Reason::kHalfSurrogate},
      {"lone low half, strict", R"("\udc00")", kStrict, "", 1, Reason::kHalfSurrogate},
      {"high half before a broken escape, strict", R"("\ud800\udc0x")", kStrict, "", 12, Reason::kNotHexDigits},
      {"lone halves, host rules", R"(["\ud83d","\udc00"])", kLenient, R"([ s*:\ud83d s*:\udc00 ])"},
      {"bad escape", R"("\x")", kStrict, "", 2, Reason::kForbiddenEscape},
      {"short unicode escape", R"("\u12")", kStrict, "", 5, Reason::kNotHexDigits},
      {"control character", B("[\"a\x01\"]", 6), kStrict, "", 3, Reason::kControlCharacter},
      {"NUL inside a string", B("\"\0\"", 3), kLenient, "", 1, Reason::kControlCharacter},
      {"missing quote", "[\"abc", kStrict, "", 4, Reason::kMissingQuote},
      {"backslash at the end", "\"\\", kStrict, "", 1, Reason::kMissingQuote},
      {"well-formed UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", kStrict,
       "s:\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // Ill-formed UTF-8, one kind each: refused where it starts, or read as it is.
      {"stray continuation byte", "\"a\x80\"", kStrict, "", 2, Reason::kIllFormedUTF8},
      {"overlong two-byte form", "\"\xC0\xAF\"", kStrict, "", 1, Reason::kIllFormedUTF8},
      {"overlong three-byte form", "\"\xE0\x80\xAF\"", kStrict, "", 1, Reason::kIllFormedUTF8},
      {"encoded surrogate", "\"\xED\xA0\x80\"", kStrict, "", 1, Reason::kIllFormedUTF8},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", kStrict, "", 1, Reason::kIllFormedUTF8},
      {"byte past F4", "\"\xF5\"", kStrict, "", 1, Reason::kIllFormedUTF8},
      {"sequence cut short", "\"\xE2\x82\"", kStrict, "", 1, Reason::kIllFormedUTF8},
      {"sequence cut by the end", "\"\xF0\x9F", kStrict, "", 1, Reason::kIllFormedUTF8},
      {"ill-formed bytes, host rules", "\"\xC0\xAF\"", kLenient, "s:\xC0\xAF"},
      // Trailing bytes.
      {"second value", "{} {}", kStrict, "", 3, Reason::kUnexpectedToken, Context::kValue, Expected::kEndOfInput,
       Token::kBeginObject},
      {"stray byte after the value", "1 x", kStrict, "", 2, Reason::kInvalidLiteral, Context::kValue,
       Expected::kEndOfInput},
      {"NUL after the value", B("{}\0", 3), kStrict, "", 2, Reason::kInvalidLiteral, Context::kValue,
       Expected::kEndOfInput},
      {"byte-order mark", "\xEF\xBB\xBF{}", kStrict, "", 0, Reason::kInvalidLiteral},
      // Places in the grammar.
      {"comma before a closing bracket", "[1,]", kStrict, "", 3, Reason::kUnexpectedToken, Context::kValue,
       Expected::kValue, Token::kEndArray},
      {"key not a string", "{1:2}", kStrict, "", 1, Reason::kUnexpectedToken, Context::kObjectKey, Expected::kKey,
       Token::kNumber},
      {"no colon", "{\"a\" true}", kStrict, "", 5, Reason::kUnexpectedToken, Context::kObjectSeparator,
       Expected::kColon, Token::kTrue},
      {"no comma in an object", "{\"a\":1 \"b\":2}", kStrict, "", 7, Reason::kUnexpectedToken, Context::kObject,
       Expected::kEndObject, Token::kString},
      {"ends inside an array", "[1", kStrict, "", 1, Reason::kEndedEarly, Context::kArray, Expected::kEndArray},
      {"ends after a key", "{\"a\"", kStrict, "", 3, Reason::kEndedEarly, Context::kObjectSeparator,
       Expected::kColon},
      // Depth.
      {"as deep as allowed", "[[[]]]", Policy{.maxDepth = 3}, "[ [ [ ] ] ]"},
      {"deeper", "[[{\"a\":1}]]", Policy{.maxDepth = 2}, "", 2, Reason::kTooDeep},
      // Names given twice, compared by value, in each object alone.
      {"name twice", R"({"a":1,"b":2,"a":3})", kStrict, "", 13, Reason::kNameTwice, Context::kObject},
      {"name twice, one escaped", R"({"a":1,"\u0061":2})", kStrict, "", 7, Reason::kNameTwice, Context::kObject},
      {"name twice, a character escaped", "{\"\xC3\xA9t\xC3\xA9\":1,\"\\u00e9t\\u00E9\":2}", kStrict, "", 11,
       Reason::kNameTwice, Context::kObject},
      {"name twice as a surrogate pair", "{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}", kStrict, "", 18,
       Reason::kNameTwice, Context::kObject},
      {"name twice in an inner object", R"({"a":{"b":1,"c":2,"b":3},"b":4})", kStrict, "", 18, Reason::kNameTwice,
       Context::kObject},
      {"same names in sibling and nested objects", R"([{"a":{"a":1}},{"a":2}])", kStrict,
       "[ { k:a { k:a n:1 } } { k:a n:2 } ]"},
      {"names that differ by an escape's value", R"({"a":1,"\u0062":2,"\u0041":3})", kStrict,
       R"({ k:a n:1 k*:\u0062 n:2 k*:\u0041 n:3 })"},
      {"name twice, host rules", R"({"a":1,"a":2})", kLenient, "{ k:a n:1 k:a n:2 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = ReadWith(c.text, c.policy);
    if (!c.trace.empty()) {
      EXPECT_EQ(got.status, Status::kRead) << "at " << got.refusal.at << " reason " << int(got.refusal.reason);
      EXPECT_EQ(got.trace, c.trace);
      continue;
    }
    ASSERT_EQ(got.status, Status::kRefused) << got.trace;
    EXPECT_EQ(got.refusal.at, c.at);
    EXPECT_EQ(got.refusal.reason, c.reason);
    EXPECT_EQ(got.refusal.context, c.context);
    EXPECT_EQ(got.refusal.expected, c.expected);
    EXPECT_EQ(got.refusal.found, c.found);
  }
}

// Each kind of refusal in words: why and where (byte offsets from 0, moved by the caller's offset),
// and nothing of the document's bytes.
TEST(JSONDescribe, SaysWhyAndWhere) {
  struct Case {
    std::string text;
    Policy policy;
    std::string words;
  };
  const Case cases[] = {
      {"", kStrict, "the text is empty"},
      {"{\"a\":[1", kStrict, "the text ends after byte offset 6, where ',' or ']' should follow"},
      {"{\"a\" 1}", kStrict, "a number at byte offset 5, where ':' should stand"},
      {"{} []", kStrict, "'[' at byte offset 3, where the end of the text should stand"},
      {"\xEF\xBB\xBF{}", kStrict, "a byte-order mark at byte offset 0"},
      // A mark at its own first byte, also where it cuts a literal short.
      {"[tr\xEF\xBB\xBF", kStrict, "a byte-order mark at byte offset 3"},
      {"[true\xEF\xBB\xBF]", kStrict, "a byte-order mark at byte offset 5, where ',' or ']' should stand"},
      // A misspelt literal where it starts: refused at a later byte, or cut by the end.
      {"[tru]", kStrict, "a misspelt literal at byte offset 1"},
      {"[tnue]", kStrict, "a misspelt literal at byte offset 1"},
      {"[falsy]", kStrict, "a misspelt literal at byte offset 1"},
      {"[true,fals", kStrict, "a misspelt literal at byte offset 6"},
      {"n", kStrict, "a misspelt literal at byte offset 0"},
      {"[1 tru]", kStrict, "a misspelt literal at byte offset 3, where ',' or ']' should stand"},
      {"True", kStrict, "a byte that starts no JSON token at byte offset 0"},
      {"[true x]", kStrict, "a byte that starts no JSON token at byte offset 6, where ',' or ']' should stand"},
      {"[false\x01]", kStrict, "a byte that starts no JSON token at byte offset 6, where ',' or ']' should stand"},
      // A refused number where it starts.
      {"[-x]", kStrict, "a number without a digit after '-' at byte offset 1"},
      {"[7,1.5e+x]", kStrict, "a number without a digit after its exponent's sign at byte offset 3"},
      {"[\"secret", kStrict, "a string without its closing quote, opened at byte offset 1"},
      {"\"\x01\"", kStrict, "an unescaped control character in a string at byte offset 1"},
      // A refused escape at its backslash.
      {"\"\\x\"", kStrict, "a backslash that starts no escape at byte offset 1"},
      {"\"\\u12\"", kStrict, "\\u without four hex digits at byte offset 1"},
      {"\"\\u123x\"", kStrict, "\\u without four hex digits at byte offset 1"},
      {"[\"a\\\\\\u1", kStrict, "\\u without four hex digits at byte offset 5"},
      {"\"\\u", kStrict, "\\u without four hex digits at byte offset 1"},
      // A broken escape after a high half is refused as such, at its own backslash.
      {"\"\\uD800\\uDC0x\"", kStrict, "\\u without four hex digits at byte offset 7"},
      {"\"\\uD800\\uDC0", kStrict, "\\u without four hex digits at byte offset 7"},
      {"[[1]]", Policy{.maxDepth = 1}, "arrays and objects nested too deep at byte offset 1"},
      {"[\"a\xC0\xAF\"]", kStrict, "ill-formed UTF-8 in a string at byte offset 3"},
      {"\"\\udc00\"", kStrict, "an escape of half a surrogate pair at byte offset 1"},
      {"[1e400]", kStrict, "a number beyond a double's range at byte offset 1"},
      {R"({"kty":"RSA","kty":"RSA"})", kStrict, "a member name given twice, the second time at byte offset 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome got = ReadWith(c.text, c.policy);
    ASSERT_EQ(got.status, Status::kRefused);
    EXPECT_EQ(Describe(c.text, got.refusal), c.words);
  }
  const Outcome cut = ReadWith("[\"ab", kStrict);
  EXPECT_EQ(Describe("[\"ab", cut.refusal, 10), "a string without its closing quote, opened at byte offset 11");
  const Outcome twice = ReadWith(R"({"a":1,"a":2})", kStrict);
  EXPECT_EQ(Describe(R"({"a":1,"a":2})", twice.refusal, 3), "a member name given twice, the second time at byte offset 10");
}

// Where the latest token started, for a message that quotes what was read up to the refused byte.
TEST(JSONReader, RefusalKeepsTheLatestTokensStart) {
  struct Case {
    const char* name;
    std::string text;
    size_t token;
    bool inToken;
  } cases[] = {
      {"inside a string", "[\"ab\x01", 1, true},
      {"after a string, between tokens", "[\"ab\" 1]", 1, false},
      {"a stray byte after a literal", "[true x]", 1, true},
      {"inside a number", "[12.x]", 1, true},
      {"nothing read yet", "x", SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = ReadWith(c.text, kStrict);
    ASSERT_EQ(got.status, Status::kRefused);
    EXPECT_EQ(got.refusal.token, c.token);
    EXPECT_EQ(got.refusal.inToken, c.inToken);
  }
}

// The events say where each value lies, so that a caller can take a member's whole value as written:
// here the text of each member of the top object.
TEST(JSONReader, EventsGiveWhereValuesLie) {
  struct Members {
    std::string_view text;
    std::vector<std::string> values;
    int depth = 0;
    size_t start = 0;
    void Value(size_t from, size_t end) {
      if (depth == 1) values.emplace_back(text.substr(from, end - from));
    }
    void StartObject(size_t at) { Open(at); }
    void StartArray(size_t at) { Open(at); }
    void EndObject(size_t at) { Close(at); }
    void EndArray(size_t at) { Close(at); }
    void Open(size_t at) {
      if (depth++ == 1) start = at;
    }
    void Close(size_t at) {
      if (--depth == 1) Value(start, at + 1);
    }
    void Key(StringSpan) {}
    void String(StringSpan s) {
      const size_t body = static_cast<size_t>(s.body.data() - text.data());
      Value(body - 1, body + s.body.size() + 1);
    }
    void Number(std::string_view n) {
      const size_t from = static_cast<size_t>(n.data() - text.data());
      Value(from, from + n.size());
    }
    void Literal(Word w, size_t at) { Value(at, at + (w == Word::kFalse ? 5 : 4)); }
  };
  const std::string text = R"( {"a" : {"x":[1, {}]} ,"b":true,"c":"s\n","d":-1.5e3,"e":[],"f":null,"g":false} )";
  Members m;
  m.text = text;
  Refusal refusal;
  ASSERT_EQ(Read(text, kStrict, m, &refusal), Status::kRead);
  EXPECT_EQ(m.values, (std::vector<std::string>{R"({"x":[1, {}]})", "true", R"("s\n")", "-1.5e3", "[]", "null",
                                                "false"}));
}

// What the reader keeps is asked of the room, and given back; a refusal of the room is no refusal of
// the document.
TEST(JSONReader, AsksTheRoomForWhatItKeeps) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  std::string names = "{";
  for (int i = 0; i < 200; ++i) names += "\"k" + std::to_string(i) + "\":{\"a\":1,\"b\":[2]},";
  names += "\"end\":0}";
  for (const std::string& text : {deep, names}) {
    Room room;
    Policy policy;
    policy.room = &room;
    const Outcome read = ReadWith(text, policy);
    EXPECT_EQ(read.status, Status::kRead);
    EXPECT_GT(room.Peak(), 0u);
    EXPECT_EQ(room.Held(), 0u);

    Room small(room.Peak() / 2);
    policy.room = &small;
    const Outcome refused = ReadWith(text, policy);
    EXPECT_EQ(refused.status, Status::kNoRoom);
    EXPECT_GT(small.Need(), 0u);
    EXPECT_EQ(small.Held(), 0u);
  }
  // A room that makes more as it is asked.
  Room growing(64, [](size_t total) { return total; });
  Policy policy;
  policy.room = &growing;
  EXPECT_EQ(ReadWith(deep, policy).status, Status::kRead);
  EXPECT_EQ(growing.Held(), 0u);
}

// The value of a string: escapes resolved, and under the host's rules each ill-formed byte and each
// half of a surrogate pair as U+FFFD.
TEST(JSONUnescape, Values) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string body;
    std::string value;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"every escape", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"unicode escapes of each length", R"(\u0041\u00e9\u20AC\uFFFF)", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {"surrogate pair", R"(x\uD83D\uDE00y)", "x\xF0\x9F\x98\x80y"},
      {"high half before another escape", R"(\ud83d\u0041)", fffd + "A"},
      {"two high halves, then a low one", R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {"lone low half", R"(\udc00)", fffd},
      {"escaped backslash before u", R"(\\ud83d)", "\\ud83d"},
      {"well-formed characters", "\xC3\xA9\xF4\x8F\xBF\xBF", "\xC3\xA9\xF4\x8F\xBF\xBF"},
      {"ill-formed bytes, one U+FFFD each", "a\xC0\xAF\xED\xA0\x80z", "a" + fffd + fffd + fffd + fffd + fffd + "z"},
      {"a run longer than one piece", std::string(100, '\xFF'), [&] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += fffd;
         return s;
       }()},
      {"ill-formed byte beside an escape", "\xFF\\n\xFF", fffd + "\n" + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StringSpan span{c.body, c.body.find('\\') != std::string::npos};
    std::string out = "left over";
    Unescape(span, &out);
    EXPECT_EQ(out, c.value);
    // Counted in place, and written to a buffer of that size.
    ASSERT_EQ(ValueSize(span), c.value.size());
    std::string to(c.value.size(), '\0');
    EXPECT_EQ(UnescapeTo(span, to.data()), c.value.size());
    EXPECT_EQ(to, c.value);
  }
}

// The UTF-8 writer, against the one decoder.
TEST(JSONUnescape, EveryScalarValueWritesWhatDecodesBack) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    char buf[4];
    const size_t n = EncodeUTF8(code, buf);
    const UTF8Char back = DecodeUTF8(std::string_view(buf, n));
    ASSERT_EQ(back.len, n) << std::hex << static_cast<uint32_t>(code);
    ASSERT_EQ(static_cast<uint32_t>(back.code), static_cast<uint32_t>(code));
  }
}

// The quick test for bytes that start no character agrees with the decoder: such a byte starts none
// whatever follows, and every other byte past ASCII starts one before some continuation.
TEST(JSONUnescape, BytesThatStartNoCharacterAgreeWithTheDecoder) {
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    bool starts = false;
    for (unsigned next = 0x80; next <= 0xBF; ++next) {
      const char text[4] = {static_cast<char>(b), static_cast<char>(next), '\x80', '\x80'};
      starts = starts || DecodeUTF8(std::string_view(text, 4)).len > 0;
    }
    EXPECT_EQ(StartsNoUTF8Char(static_cast<unsigned char>(b)), !starts) << std::hex << b;
  }
}

// The least number that rounds to infinity: (2^54 - 1) * 2^970, halfway between the largest double
// and 2^1024.
const std::string kHalfway =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641"
    "66928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669"
    "59622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";

// A number is finite exactly when a correctly rounded reading gives a finite double; strtod is the
// judge, and each case is checked against it too.
TEST(JSONFiniteNumber, DecidedAtTheBoundary) {
  ASSERT_EQ(kHalfway.size(), 309u);
  const auto below = [](std::string digits) {  // one unit less in the last digit (which is not 0)
    --digits.back();
    return digits;
  };
  const std::string point = "1." + kHalfway.substr(1);
  struct Case {
    const char* name;
    std::string number;
    bool finite;
  } cases[] = {
      {"the largest double", "1.7976931348623157e308", true},
      {"its negative", "-1.7976931348623157e308", true},
      {"above it once rounded, 40 digits in agreement", "1.79769313486231580793728971405303415079934132771e308",
       false},
      {"the halfway value", kHalfway, false},
      {"the halfway value, negative", "-" + kHalfway, false},
      {"the halfway value in exponent form", point + "e308", false},
      {"the halfway value with trailing zeros", point + "000000e308", false},
      {"just below the halfway value", below(kHalfway), true},
      {"just below, in exponent form", below(point) + "e+308", true},
      {"just above the halfway value", point + "0000000001e308", false},
      {"the halfway value written from a fraction", "0." + kHalfway + "e309", false},
      {"just below, written from a fraction", "0.000" + below(kHalfway) + "E312", true},
      {"just below, written with a long tail", below(point) + "9999999999999999999999999999999e308", true},
      {"an order below, every digit 9", "9." + std::string(400, '9') + "e307", true},
      {"an order above", "1e309", false},
      {"a long integer below the order", "1" + std::string(308, '0'), true},
      {"a long integer past it", "1" + std::string(309, '0'), false},
      {"a huge exponent", "1e99999999999999999999999999", false},
      {"a huge negative exponent", "1e-99999999999999999999999999", true},
      {"zero with a huge exponent", "0.000e99999999999999999999", true},
      {"many fraction digits that bring the order down", "0." + std::string(100000, '0') + "1e100308", true},
      {"the same one order higher", "0." + std::string(100000, '0') + "2e100309", false},
      {"the smallest subnormal and below", "4e-324", true},
      {"far below the smallest", "1e-400", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::isfinite(std::strtod(c.number.c_str(), nullptr)), c.finite) << "the case itself is wrong";
    EXPECT_EQ(FiniteNumber(c.number), c.finite);
  }
}

// The same against strtod over numbers generated near the boundary: prefixes of the halfway value's
// digits, a last digit changed, in several notations.
TEST(JSONFiniteNumber, AgreesWithStrtodNearTheBoundary) {
  std::mt19937 rng(20261217);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int finite = 0;
  const int kNumbers = 20000;
  for (int i = 0; i < kNumbers; ++i) {
    std::string digits = kHalfway.substr(0, 1 + pick(kHalfway.size()));
    digits.back() = static_cast<char>('0' + pick(10));
    if (pick(4) == 0) digits += std::string(pick(5), '0') + std::to_string(pick(1000));
    if (digits[0] == '0') digits[0] = '1';
    std::string number;
    switch (pick(3)) {
      case 0:  // d.ddd e308
        number = digits.substr(0, 1);
        if (digits.size() > 1) number.append(".").append(digits, 1);
        number += "e308";
        break;
      case 1: {  // an integer, with as many zeros as the order needs
        number = digits.size() <= 309 ? digits + std::string(309 - digits.size(), '0')
                                      : digits.substr(0, 309).append(".").append(digits, 309);
        break;
      }
      default: {  // 0.000ddd e(308 + zeros + 1)
        const size_t zeros = pick(20);
        number.assign("0.").append(zeros, '0').append(digits).append("e").append(std::to_string(308 + zeros + 1));
        break;
      }
    }
    if (pick(2) == 0) number.insert(0, 1, '-');
    const bool want = std::isfinite(std::strtod(number.c_str(), nullptr));
    finite += want;
    ASSERT_EQ(FiniteNumber(number), want) << number;
  }
  // Both answers, in numbers that test something.
  EXPECT_GT(finite, kNumbers / 10);
  EXPECT_LT(finite, kNumbers * 9 / 10);
}

// Under the strict rules with names given twice allowed, the reader takes a text exactly when an
// independent reader (nlohmann's, which refuses ill-formed UTF-8, half surrogate pairs and numbers
// that overflow a double too) takes it as JSON: token soups and small edits of valid documents. NUL
// bytes and byte-order marks are left out, as that reader takes the one for an end and skips the
// other.
TEST(JSONReader, StrictReadingAgreesWithAnIndependentReader) {
  const std::vector<std::string> tokens = {
      "1e400", "-0", "0", "01", "-", ".5", "1.", "2.5e-3", "1E+", "[", "]", "{", "}", ",", ":", " ", "\n",
      "\"a\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\udc00\"", "\"\\x\"", "\"\xC3\xA9\"",
      "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\x01\"", "\"\\\"",
      "true", "tru", "null", "x", "\xFF", "\"\\u12\""};
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2.5e3,{"b":"\u00e9\ud83d\ude00"}],"c":null,"d":true})",
      "[\"\xE2\x82\xAC\",{\"\\u0061\":[[]]},-0.0e-0]",
  };
  const std::string edits = "-0123456789.eE+ ,:[]{}\"\\ux\xC3\xA9\x80";
  std::mt19937 rng(20261218);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Policy policy;
  policy.uniqueNames = false;
  int accepted = 0, differ = 0;
  const int kTexts = 40000;
  for (int i = 0; i < kTexts; ++i) {
    std::string text;
    if (i % 2 == 0) {
      for (size_t n = 1 + pick(6); n > 0; --n) text += tokens[pick(tokens.size())];
    } else {
      text = seeds[pick(seeds.size())];
      for (size_t n = 1 + pick(2); n > 0; --n) {
        const size_t at = pick(text.size());
        switch (pick(3)) {
          case 0: text.erase(at, 1); break;
          case 1: text.insert(at, 1, edits[pick(edits.size())]); break;
          default: text[at] = edits[pick(edits.size())]; break;
        }
      }
    }
    const bool judge = nlohmann::json::accept(text);
    const bool ours = ReadWith(text, policy).status == Status::kRead;
    accepted += judge;
    if (judge != ours && ++differ <= 10) {
      ADD_FAILURE() << QuoteString(text) << (judge ? " is JSON, refused" : " is not JSON, read");
    }
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(kTexts - accepted, 1000);
}

}  // namespace
}  // namespace ovrt::json
