#include "runtime/json.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/error.h"

namespace ovrt::json {
namespace {

// U+FFFD, read in place of each byte of a string that starts no well-formed UTF-8 character and of
// each escape of half a surrogate pair; 256 of them, to hand out a run in views.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
constexpr size_t kReplacementView = 256;
constexpr std::array<char, 3 * kReplacementView> kReplacements = [] {
  std::array<char, 3 * kReplacementView> a{};
  for (size_t i = 0; i < a.size(); i += 3) {
    a[i] = '\xEF';
    a[i + 1] = '\xBF';
    a[i + 2] = '\xBD';
  }
  return a;
}();

// A piece of a string's value: bytes (of the span as written, or an escape resolved), or a run of
// U+FFFD.
struct Piece {
  std::string_view bytes;
  size_t replacements = 0;
};

// The value of a string that the reader checked, a piece at a time: a run of its bytes as written
// (ASCII and well-formed characters), an escape resolved, or a run of U+FFFD for the bytes that
// start no well-formed character. No piece is empty; a piece's bytes last until the next one is
// asked.
class Pieces {
 public:
  explicit Pieces(std::string_view body) : body_(body) {}

  bool Done() const { return i_ == body_.size(); }

  [[gnu::always_inline]] Piece Next() {
    // The runs are walked with a local index: the body's bytes might otherwise be the index's.
    const size_t from = i_;
    size_t i = from;
    while (i < body_.size() && body_[i] != '\\') {
      const unsigned char c = Byte(i);
      if (c < 0x80) {
        ++i;
        continue;
      }
      if (StartsNoUTF8Char(c)) break;
      const size_t length = DecodeUTF8(body_.substr(i, 4)).len;
      if (length == 0) break;
      i += length;
    }
    if (i == from && body_[i] != '\\') {
      do {
        ++i;
      } while (i < body_.size() && Byte(i) >= 0x80 &&
               (StartsNoUTF8Char(Byte(i)) || DecodeUTF8(body_.substr(i, 4)).len == 0));
      i_ = i;
      return {{}, i - from};
    }
    i_ = i;
    if (i > from) return {body_.substr(from, i - from)};
    const char c = body_[i_ + 1];
    i_ += 2;
    switch (c) {
      case 'b': return One('\b');
      case 'f': return One('\f');
      case 'n': return One('\n');
      case 'r': return One('\r');
      case 't': return One('\t');
      case 'u': break;
      default: return One(c);  // '"', '\\', '/'
    }
    char32_t code = Hex4(i_);
    i_ += 4;
    if (code >= 0xD800 && code <= 0xDBFF && body_.substr(i_, 2) == "\\u") {
      // A high half joins a low half escaped right after it.
      const char32_t low = Hex4(i_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i_ += 6;
      }
    }
    if (code >= 0xD800 && code <= 0xDFFF) return {{}, 1};
    return {std::string_view(buf_, EncodeUTF8(code, buf_))};
  }

 private:
  unsigned char Byte(size_t i) const { return static_cast<unsigned char>(body_[i]); }
  Piece One(char c) {
    buf_[0] = c;
    return {std::string_view(buf_, 1)};
  }
  // The four hex digits at `at` (checked by the reader).
  char32_t Hex4(size_t at) const {
    char32_t code = 0;
    for (size_t i = at; i < at + 4; ++i) code = code << 4 | static_cast<char32_t>(detail::HexValue(body_[i]));
    return code;
  }

  std::string_view body_;
  size_t i_ = 0;
  char buf_[4] = {};
};

// The same value as views of its bytes, a run of U+FFFD in views of kReplacements. No view is
// empty; a view lasts until the next one is asked.
class Views {
 public:
  explicit Views(std::string_view body) : pieces_(body) {}

  bool Done() const { return replacements_ == 0 && pieces_.Done(); }

  std::string_view Next() {
    if (replacements_ == 0) {
      const Piece piece = pieces_.Next();
      if (piece.replacements == 0) return piece.bytes;
      replacements_ = piece.replacements;
    }
    const size_t n = std::min(replacements_, kReplacementView);
    replacements_ -= n;
    return std::string_view(kReplacements.data(), 3 * n);
  }

 private:
  Pieces pieces_;
  size_t replacements_ = 0;
};

// Orders two strings by their values' bytes.
int CompareValues(std::string_view a, std::string_view b) {
  Views x(a), y(b);
  std::string_view px, py;
  for (;;) {
    if (px.empty() && !x.Done()) px = x.Next();
    if (py.empty() && !y.Done()) py = y.Next();
    if (px.empty() || py.empty()) return px.empty() ? (py.empty() ? 0 : -1) : 1;
    const size_t n = std::min(px.size(), py.size());
    if (const int c = memcmp(px.data(), py.data(), n)) return c < 0 ? -1 : 1;
    px.remove_prefix(n);
    py.remove_prefix(n);
  }
}

// The digits of the least number that a double's rounding to nearest takes to infinity: halfway
// between the largest double, (2^53 - 1) * 2^971, and 2^1024, that is (2^54 - 1) * 2^970. Its
// decimal order is DBL_MAX_10_EXP (308) and it ends in a non-zero digit.
constexpr size_t kOverflowDigitCount = 309;
// Written out rather than computed at compile time: 970 doublings of a 309-digit number pass the
// evaluation limits some compilers set on constant expressions. The tests check it against strtod.
constexpr std::string_view kOverflowDigits =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475"
    "09466490179775872070963302864166928879109465555478519404026306574886715058206819"
    "08902000708383676273854845817711531764475730270069855571366959622842914819860834"
    "936475292719074168444365510704342711559699508093042880177904174497792";
static_assert(kOverflowDigits.size() == kOverflowDigitCount && kOverflowDigits.back() != '0');
constexpr long long kOverflowOrder = kOverflowDigitCount - 1;

const char* TokenWords(Token token) {
  switch (token) {
    case Token::kBeginObject: return "'{'";
    case Token::kEndObject: return "'}'";
    case Token::kBeginArray: return "'['";
    case Token::kEndArray: return "']'";
    case Token::kComma: return "','";
    case Token::kColon: return "':'";
    case Token::kString: return "a string";
    case Token::kTrue: return "true";
    case Token::kFalse: return "false";
    case Token::kNull: return "null";
    case Token::kNumber: return "a number";
    case Token::kNone: break;
  }
  return "a token";
}

const char* ExpectedWords(Expected expected) {
  switch (expected) {
    case Expected::kValue: return "a value";
    case Expected::kKey: return "a member name";
    case Expected::kColon: return "':'";
    case Expected::kEndObject: return "',' or '}'";
    case Expected::kEndArray: return "',' or ']'";
    case Expected::kEndOfInput: return "the end of the text";
    case Expected::kNothing: break;
  }
  return nullptr;
}

// Whether a byte-order mark starts at the refused byte (inside a literal being read or where a
// token should stand): the words name the mark, at its own first byte.
bool AtByteOrderMark(std::string_view text, const Refusal& r) {
  return r.reason == Reason::kInvalidLiteral && text.substr(r.at, 3) == "\xEF\xBB\xBF";
}

// Where the misspelt literal that a refusal of kInvalidLiteral stopped in starts: the literal
// being read (its first byte matched, a later one or the end did not), or a word that starts like
// one where another token should stand; SIZE_MAX when the refused byte starts no token at all.
size_t MisspeltLiteralAt(std::string_view text, const Refusal& r) {
  const auto startsLiteral = [&](size_t i) {
    return i < text.size() && (text[i] == 't' || text[i] == 'f' || text[i] == 'n');
  };
  // The latest token a literal that spans the refused byte: it was being read (a literal read
  // whole ends before any byte after it could be refused).
  if (r.token != SIZE_MAX && r.token <= r.at && startsLiteral(r.token) &&
      r.at < r.token + (text[r.token] == 'f' ? 5 : 4)) {
    return r.token;
  }
  return startsLiteral(r.at) ? r.at : SIZE_MAX;
}

// Where the escape whose backslash precedes the refused byte starts: a backslash that starts no
// escape is refused at the byte after it; \u without four hex digits at the first byte that is
// not one (the last byte when the text ends inside the escape).
size_t EscapeAt(std::string_view text, const Refusal& r) {
  if (r.reason == Reason::kForbiddenEscape) return r.at - 1;
  for (size_t u = r.at; u >= 1 && u + 5 > r.at; --u) {
    if (text[u] == 'u' && text[u - 1] == '\\') return u - 1;
  }
  return r.at;  // not reached for a refusal the reader made
}

// The offset that the words of a refusal name: the token or escape they name where it starts, else
// the refused byte.
size_t WhereAt(std::string_view text, const Refusal& r) {
  switch (r.reason) {
    case Reason::kInvalidLiteral: {
      if (AtByteOrderMark(text, r)) return r.at;
      const size_t literal = MisspeltLiteralAt(text, r);
      return literal != SIZE_MAX ? literal : r.at;
    }
    case Reason::kNoDigitAfterMinus:
    case Reason::kNoDigitAfterPoint:
    case Reason::kNoDigitAfterExponentSign:
    case Reason::kNoDigitAfterExponent:
      return r.token != SIZE_MAX ? r.token : r.at;  // the number's first byte
    case Reason::kForbiddenEscape:
    case Reason::kNotHexDigits:
      return EscapeAt(text, r);
    default:
      return r.at;
  }
}

// What was wrong at the refused byte (a token or a fault, never the document's bytes).
const char* FaultWords(std::string_view text, const Refusal& r) {
  switch (r.reason) {
    case Reason::kEndedEarly: return "the text ends";
    case Reason::kUnexpectedToken: return nullptr;  // the token's own words
    case Reason::kInvalidLiteral:
      if (AtByteOrderMark(text, r)) return "a byte-order mark";
      return MisspeltLiteralAt(text, r) != SIZE_MAX ? "a misspelt literal"
                                                     : "a byte that starts no JSON token";
    case Reason::kNoDigitAfterMinus: return "a number without a digit after '-'";
    case Reason::kNoDigitAfterPoint: return "a number without a digit after '.'";
    case Reason::kNoDigitAfterExponentSign: return "a number without a digit after its exponent's sign";
    case Reason::kNoDigitAfterExponent: return "a number without a digit after 'e'";
    case Reason::kMissingQuote: return "a string without its closing quote";
    case Reason::kControlCharacter: return "an unescaped control character in a string";
    case Reason::kForbiddenEscape: return "a backslash that starts no escape";
    case Reason::kNotHexDigits: return "\\u without four hex digits";
    case Reason::kTooDeep: return "arrays and objects nested too deep";
    case Reason::kIllFormedUTF8: return "ill-formed UTF-8 in a string";
    case Reason::kHalfSurrogate: return "an escape of half a surrogate pair";
    case Reason::kNotFinite: return "a number beyond a double's range";
    case Reason::kNameTwice: return "a member name given twice, the second time";
  }
  return "a refused byte";
}

}  // namespace

std::string Describe(std::string_view text, const Refusal& r, size_t offset) {
  if (text.empty()) return "the text is empty";
  const char* expected = ExpectedWords(r.expected);
  const char* fault = FaultWords(text, r);
  if (r.reason == Reason::kEndedEarly) {
    const unsigned long long at = r.at + offset;
    return Sprintf("the text ends after byte offset %llu, where %s should follow", at, expected ? expected : "more");
  }
  if (r.reason == Reason::kMissingQuote && r.token != SIZE_MAX) {
    return Sprintf("%s, opened at byte offset %llu", fault, static_cast<unsigned long long>(r.token + offset));
  }
  const unsigned long long at = WhereAt(text, r) + offset;
  return Sprintf("%s at byte offset %llu%s%s%s", fault != nullptr ? fault : TokenWords(r.found), at,
                 expected ? ", where " : "", expected ? expected : "", expected ? " should stand" : "");
}

void Unescape(StringSpan s, std::string* out) {
  out->clear();
  out->reserve(s.body.size());  // enough unless ill-formed bytes grow the value past its span
  for (Pieces p(s.body); !p.Done();) {
    const Piece piece = p.Next();
    if (piece.bytes.size() == 1) {
      out->push_back(piece.bytes[0]);  // most escapes
      continue;
    }
    if (piece.replacements == 0) {
      out->append(piece.bytes);
      continue;
    }
    // A run of U+FFFD at once.
    const size_t at = out->size();
    out->resize(at + piece.replacements * kReplacementChar.size());
    char* q = out->data() + at;
    for (size_t n = piece.replacements; n > 0; --n, q += kReplacementChar.size()) {
      memcpy(q, kReplacementChar.data(), kReplacementChar.size());
    }
  }
}

size_t ValueSize(StringSpan s) {
  size_t n = 0;
  for (Pieces p(s.body); !p.Done();) {
    const Piece piece = p.Next();
    n += piece.replacements == 0 ? piece.bytes.size() : piece.replacements * kReplacementChar.size();
  }
  return n;
}

size_t UnescapeTo(StringSpan s, char* out) {
  char* q = out;
  for (Pieces p(s.body); !p.Done();) {
    const Piece piece = p.Next();
    if (piece.replacements == 0) {
      memcpy(q, piece.bytes.data(), piece.bytes.size());
      q += piece.bytes.size();
      continue;
    }
    for (size_t n = piece.replacements; n > 0; --n, q += kReplacementChar.size()) {
      memcpy(q, kReplacementChar.data(), kReplacementChar.size());
    }
  }
  return static_cast<size_t>(q - out);
}

bool FiniteNumber(std::string_view num) {
  const auto digit = [&](size_t i) { return i < num.size() && detail::IsDigit(num[i]); };
  size_t i = num[0] == '-' ? 1 : 0;
  const size_t intStart = i;
  while (digit(i)) ++i;
  const size_t intEnd = i;
  size_t fracStart = i, fracEnd = i;
  if (i < num.size() && num[i] == '.') {
    fracStart = ++i;
    while (digit(i)) ++i;
    fracEnd = i;
  }
  // The exponent, held within a bound far past any order that matters and any digit count.
  constexpr long long kExpBound = 100'000'000'000'000'000;
  long long exp = 0;
  if (i < num.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (num[i] == '+' || num[i] == '-') negative = num[i++] == '-';
    for (; i < num.size(); ++i) exp = std::min(exp * 10 + (num[i] - '0'), kExpBound);
    if (negative) exp = -exp;
  }
  // The decimal order of the first significant digit.
  size_t first = intStart;
  while (first < intEnd && num[first] == '0') ++first;
  long long order;
  if (first < intEnd) {
    order = static_cast<long long>(intEnd - first) - 1;
  } else {
    first = fracStart;
    while (first < fracEnd && num[first] == '0') ++first;
    if (first == fracEnd) return true;  // zero
    order = -static_cast<long long>(first - fracStart) - 1;
  }
  order += exp;
  if (order != kOverflowOrder) return order < kOverflowOrder;
  // At the threshold's order the significant digits decide: below it is finite; at it or above,
  // infinite (the halfway value rounds to the even side, 2^1024).
  size_t k = 0;
  for (size_t at = first; at < fracEnd; ++at) {
    if (num[at] == '.') continue;
    if (k == kOverflowDigitCount) return false;  // past the threshold's digits: at or above it
    if (num[at] != kOverflowDigits[k]) return num[at] < kOverflowDigits[k];
    ++k;
  }
  return k < kOverflowDigitCount;  // a prefix of the threshold's digits, which end non-zero
}

namespace detail {

uint64_t ValueHash(StringSpan s) {
  uint64_t h = 0xcbf29ce484222325;  // FNV-1a
  for (Views v(s.body); !v.Done();) {
    for (const char c : v.Next()) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  return h;
}

size_t FindNameTwice(std::string_view text, Name* first, Name* last) {
  // Fewer than two names (an empty object's range may be two null pointers): none twice.
  if (last - first < 2) return SIZE_MAX;
  const auto value = [&](const Name& n) { return text.substr(n.at, n.size); };
  // By value (the hash first, the bytes only where hashes agree), then in document order.
  const auto compare = [&](const Name& a, const Name& b) -> int {
    if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
    return CompareValues(value(a), value(b));
  };
  std::sort(first, last, [&](const Name& a, const Name& b) {
    const int c = compare(a, b);
    return c != 0 ? c < 0 : a.at < b.at;
  });
  size_t twice = SIZE_MAX;
  for (Name* n = first; last - n > 1; ++n) {
    if (compare(n[0], n[1]) == 0) twice = std::min(twice, n[1].at);
  }
  return twice;
}

}  // namespace detail
}  // namespace ovrt::json
