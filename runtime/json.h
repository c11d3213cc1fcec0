// The one JSON reader: every JSON text the project reads (query models, private keys, encrypted
// results' headers) goes through the walk below, with a policy for what differs between them.
//
// The reader checks a whole document (one value, blanks around it) in one walk from its first byte
// to its last, a byte at a time, going back only to look once more at a token it has just read
// (a number's digits for their finiteness, a \u escape's digits for a surrogate pair, a member
// name's value for its hash under uniqueNames) and, when an object closes, at those of its names
// whose hashes agree, over an explicit stack of the open arrays and objects and a state that says
// what comes next, and hands each value to a handler as it is read, so that a caller keeps no
// tree:
//
//   StartObject(at)  EndObject(at)  StartArray(at)  EndArray(at)  Literal(Word, at)
//   Key(StringSpan)  String(StringSpan)  Number(std::string_view text)
//
// `at` is the offset of the token's first byte (a bracket's, a literal's), so that a caller can
// take a whole value's text from its first byte to its last. Strings and keys are spans of the
// document: the bytes between the quotes, escapes unresolved, and whether they hold an escape
// (Unescape resolves one); a number is its text. The reading stops at the first byte that
// the grammar or the policy refuses, with one Refusal that says where and why, and what the
// handler was given until then stands; Describe words a Refusal in this project's words (the
// query model words it as the host's reader does, pkg/query_model.cc). One refusal comes later:
// a member name given twice is found when its object closes (the names are compared then, all
// at once), so the handler has been given the object's members up to its close, and a fault
// between the second name and the close is the one reported, at its own byte; a name given twice
// is reported at the later name's opening quote.
//
// Policy:
//   text           kStrict: a string holding ill-formed UTF-8 or an escape of half a surrogate
//                  pair is refused; kReplace: both are read, and Unescape gives U+FFFD for each
//                  byte that starts no well-formed character and for each such escape
//   finiteNumbers  a number must be finite as a double, correctly rounded (FiniteNumber)
//   uniqueNames    a member name given twice in one object is refused (names compared by value,
//                  when the object closes)
//   maxDepth       the deepest nesting of arrays and objects, counted together
//   room           what the reader keeps (its stack, the names of the open objects) is asked of
//                  it before it is taken (null: nothing is asked or counted); a refusal of the
//                  room ends the reading with kNoRoom, which is not a refusal of the document
//
// Public API (namespace ovrt::json):
//   Status Read(text, policy, handler, Refusal* refusal)
//   void Unescape(StringSpan, std::string* out)       a string's value (out is replaced)
//   size_t ValueSize(StringSpan)                       its value's bytes, counted in place
//   size_t UnescapeTo(StringSpan, char* out)           its value, into a buffer of that size
//   bool FiniteNumber(std::string_view number)         a checked number's finiteness
//   std::string Describe(text, const Refusal&)         why and where the reading stopped, in words
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/room.h"
#include "runtime/text.h"
#include "runtime/wire.h"

namespace ovrt::json {

enum class TextRule : uint8_t { kStrict, kReplace };

struct Policy {
  TextRule text = TextRule::kStrict;
  bool finiteNumbers = true;
  bool uniqueNames = true;
  size_t maxDepth = SIZE_MAX;
  Room* room = nullptr;
};

// A string of the document: its bytes between the quotes, as written.
struct StringSpan {
  std::string_view body;
  bool escaped = false;  // whether it holds a backslash
};

enum class Word : uint8_t { kTrue, kFalse, kNull };

// What was being read when the reading stopped.
enum class Context : uint8_t { kValue, kObjectKey, kObjectSeparator, kObject, kArray };

// Why it stopped.
enum class Reason : uint8_t {
  kEndedEarly,         // the document ends where a token or a value is still to come
  kUnexpectedToken,    // a whole token (`found`) where another should stand
  kInvalidLiteral,     // a byte that starts no token, or a literal that is not one
  kNoDigitAfterMinus,  // numbers: "-x", "1.x", "1e+x", "1ex"
  kNoDigitAfterPoint,
  kNoDigitAfterExponentSign,
  kNoDigitAfterExponent,
  kMissingQuote,       // strings: the document ends inside one
  kControlCharacter,   // a byte below U+0020 inside a string (the byte at `at`)
  kForbiddenEscape,    // a backslash before anything but " \ / b f n r t u
  kNotHexDigits,       // \u without four hex digits
  kTooDeep,            // an array or object past maxDepth
  // Refused by the policy only:
  kIllFormedUTF8,      // a byte of a string that starts no well-formed character
  kHalfSurrogate,      // a \uXXXX escape of half a surrogate pair (`at`: its backslash)
  kNotFinite,          // a number beyond a double's range (`at`: its first byte)
  kNameTwice,          // a member name given twice in an object, found as it closes (`at`: the
                       // later name's quote)
};

// The token that stands at a refusal of kUnexpectedToken.
enum class Token : uint8_t { kNone, kBeginObject, kEndObject, kBeginArray, kEndArray, kComma, kColon,
                             kString, kTrue, kFalse, kNull, kNumber };

// What may stand at the refused byte instead, where worth saying.
enum class Expected : uint8_t { kNothing, kValue, kKey, kColon, kEndObject, kEndArray, kEndOfInput };

struct Refusal {
  size_t at = 0;  // the byte the reading stopped at; the last one when the document ends early
  Context context = Context::kValue;
  Reason reason = Reason::kEndedEarly;
  Token found = Token::kNone;
  Expected expected = Expected::kNothing;
  bool inToken = false;  // whether the byte lies inside a token (or starts none), rather than
                         // standing between tokens
  size_t token = SIZE_MAX;  // where the latest string, number or literal read started (SIZE_MAX:
                            // none yet)
};

enum class Status : uint8_t { kRead, kRefused, kNoRoom };

// The value of a string that the reader gave (checked by it): escapes resolved, and under
// TextRule::kReplace each byte that starts no well-formed UTF-8 character and each escape of half
// a surrogate pair as U+FFFD (a span checked under kStrict holds neither).
void Unescape(StringSpan s, std::string* out);

// The bytes of the value Unescape gives, counted without copying it (under TextRule::kStrict
// never more than the span's body).
size_t ValueSize(StringSpan s);

// Writes the value Unescape gives to `out`, which has room for ValueSize(s) bytes; its size.
size_t UnescapeTo(StringSpan s, char* out);

// Why and where the reading of `text` stopped, in this project's words, e.g. "a member name given
// twice, the second time at byte offset 14" (offsets count from 0; `offset` is added to each, for
// a text that lies that far into a larger input). The offset is where what the words name starts:
// a misspelt literal's or a refused number's first byte, an escape's backslash, else the refused
// byte (Refusal::at, which stays where the reading stopped). It quotes none of the document's
// bytes, so that it may word the refusal of a secret (a private key): it names the token or the
// fault, and tells a byte-order mark and a misspelt literal from other bytes that start no token.
// Made in one allocation.
std::string Describe(std::string_view text, const Refusal& refusal, size_t offset = 0);

// Whether a number, checked for its grammar, is finite as a double: whether its value is below
// the least that rounds to infinity to nearest (halfway between the largest double and 2^1024),
// decided on its digits whatever their count.
bool FiniteNumber(std::string_view number);

namespace detail {

// A member name of an open object, kept for the check of names given twice.
struct Name {
  uint64_t hash;  // of its value
  size_t at;      // where its body starts in the document
  size_t size;    // its body's bytes
};
uint64_t ValueHash(StringSpan s);
// Sorts the names of one object by value; the document offset of the body of a later name that
// repeats an earlier one (the first such in the document), or SIZE_MAX.
size_t FindNameTwice(std::string_view text, Name* first, Name* last);

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, const Policy& policy, Handler& handler)
      : json_(text), policy_(policy), handler_(handler), open_(policy.room), objects_(policy.room),
        names_(policy.room) {}

  Status Read(Refusal* refusal) {
    if (json_.empty()) {
      Refuse(0, Context::kValue, Reason::kEndedEarly, Expected::kValue);
      *refusal = refusal_;
      return Status::kRefused;
    }
    Next next = Next::Value;
    while (status_ == Status::kRead) {
      SkipBlanks();
      if (next == Next::AfterValue && open_.empty()) {
        if (!AtEnd()) Unexpected(Context::kValue, Expected::kEndOfInput);
        break;
      }
      switch (next) {
        case Next::Value: next = Value(); break;
        case Next::Key: next = Key(); break;
        case Next::AfterValue: next = AfterValue(); break;
      }
    }
    if (status_ == Status::kRefused) *refusal = refusal_;
    return status_;
  }

 private:
  enum class Next { Value, Key, AfterValue };
  enum class Container : char { Object, Array };

  // -- refusals -------------------------------------------------------------------------------

  void Refuse(size_t at, Context context, Reason reason, Expected expected = Expected::kNothing,
              Token found = Token::kNone, bool inToken = false) {
    refusal_ = Refusal{at, context, reason, found, expected, inToken, token_};
    status_ = Status::kRefused;
  }
  void NoRoom() { status_ = Status::kNoRoom; }
  void EndedEarly(Context context, Expected expected) {
    Refuse(json_.size() - 1, context, Reason::kEndedEarly, expected);
  }
  // A token, whole or not, at the current byte, where `expected` should stand.
  void Unexpected(Context context, Expected expected) {
    const char c = json_[pos_];
    Token found = Token::kNone;
    switch (c) {
      case '{': found = Token::kBeginObject; break;
      case '}': found = Token::kEndObject; break;
      case '[': found = Token::kBeginArray; break;
      case ']': found = Token::kEndArray; break;
      case ',': found = Token::kComma; break;
      case ':': found = Token::kColon; break;
      case '"': found = Token::kString; break;
      case 't': if (json_.substr(pos_, 4) == "true") found = Token::kTrue; break;
      case 'f': if (json_.substr(pos_, 5) == "false") found = Token::kFalse; break;
      case 'n': if (json_.substr(pos_, 4) == "null") found = Token::kNull; break;
      default: if (c == '-' || IsDigit(c)) found = Token::kNumber; break;
    }
    if (found == Token::kNone) return Refuse(pos_, context, Reason::kInvalidLiteral, expected, found, true);
    Refuse(pos_, context, Reason::kUnexpectedToken, expected, found);
  }
  // A byte inside a token that the token's rules refuse (the last byte when the document ends
  // inside it).
  void Invalid(Reason reason) {
    Refuse(std::min(pos_, json_.size() - 1), Context::kValue, reason, Expected::kNothing, Token::kNone, true);
  }

  // -- the grammar ----------------------------------------------------------------------------

  bool AtEnd() const { return pos_ >= json_.size(); }
  void SkipBlanks() {
    while (pos_ < json_.size() && IsBlank(json_[pos_])) ++pos_;
  }
  // Where the run of a string's bytes that starts at `at` and holds no quote, backslash or
  // control character (and, when `ascii`, no byte past ASCII) ends.
  template <bool ascii>
  size_t PlainRunEnd(size_t at) const {
    const char* p = json_.data() + at;
    const char* const end = json_.data() + json_.size();
    if constexpr (ascii) {
      while (p != end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x80 &&
             *p != '"' && *p != '\\') {
        ++p;
      }
    } else {
      while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    }
    return static_cast<size_t>(p - json_.data());
  }

  // A value starts here (blanks skipped).
  Next Value() {
    if (AtEnd()) return EndedEarly(Context::kValue, Expected::kValue), Next::Value;
    switch (json_[pos_]) {
      case '{':
        if (!Open(Container::Object)) return Next::Value;
        handler_.StartObject(pos_ - 1);
        SkipBlanks();
        if (!AtEnd() && json_[pos_] == '}') return Close(), Next::AfterValue;
        return Next::Key;
      case '[':
        if (!Open(Container::Array)) return Next::Value;
        handler_.StartArray(pos_ - 1);
        SkipBlanks();
        if (!AtEnd() && json_[pos_] == ']') return Close(), Next::AfterValue;
        return Next::Value;
      case '"': {
        StringSpan s;
        if (String(&s)) handler_.String(s);
        return Next::AfterValue;
      }
      case 't': if (Literal("true")) handler_.Literal(Word::kTrue, token_); return Next::AfterValue;
      case 'f': if (Literal("false")) handler_.Literal(Word::kFalse, token_); return Next::AfterValue;
      case 'n': if (Literal("null")) handler_.Literal(Word::kNull, token_); return Next::AfterValue;
      default:
        if (json_[pos_] == '-' || IsDigit(json_[pos_])) {
          const size_t from = pos_;
          if (Number()) handler_.Number(json_.substr(from, pos_ - from));
          return Next::AfterValue;
        }
        if (std::string_view("]},:").find(json_[pos_]) != std::string_view::npos) {
          Unexpected(Context::kValue, Expected::kValue);
        } else {
          // A byte that starts no token.
          Refuse(pos_, Context::kValue, Reason::kInvalidLiteral, Expected::kNothing, Token::kNone, true);
        }
        return Next::Value;
    }
  }

  // A key starts here (blanks skipped), inside an object; then its colon.
  Next Key() {
    if (AtEnd()) return EndedEarly(Context::kObjectKey, Expected::kKey), Next::Key;
    if (json_[pos_] != '"') return Unexpected(Context::kObjectKey, Expected::kKey), Next::Key;
    StringSpan s;
    if (!String(&s)) return Next::Key;
    if (policy_.uniqueNames) {
      const size_t at = static_cast<size_t>(s.body.data() - json_.data());
      if (Error err = names_.Push(Name{ValueHash(s), at, s.body.size()})) return NoRoom(), Next::Key;
    }
    handler_.Key(s);
    SkipBlanks();
    if (AtEnd()) return EndedEarly(Context::kObjectSeparator, Expected::kColon), Next::Key;
    if (json_[pos_] != ':') return Unexpected(Context::kObjectSeparator, Expected::kColon), Next::Key;
    ++pos_;
    return Next::Value;
  }

  // A value of the innermost open array or object has been read (blanks skipped).
  Next AfterValue() {
    const bool inObject = open_.back() == Container::Object;
    const Context context = inObject ? Context::kObject : Context::kArray;
    const Expected closing = inObject ? Expected::kEndObject : Expected::kEndArray;
    if (AtEnd()) return EndedEarly(context, closing), Next::AfterValue;
    const char c = json_[pos_];
    if (c == ',') {
      ++pos_;
      return inObject ? Next::Key : Next::Value;
    }
    if (c == (inObject ? '}' : ']')) return Close(), Next::AfterValue;
    return Unexpected(context, closing), Next::AfterValue;
  }

  // Opens the array or object whose first byte is the current one; false, refused, beyond the
  // nesting limit or the room.
  bool Open(Container container) {
    if (open_.size() == policy_.maxDepth) {
      Refuse(pos_, Context::kValue, Reason::kTooDeep);
      return false;
    }
    if (Error err = open_.Push(container)) return NoRoom(), false;
    if (container == Container::Object && policy_.uniqueNames) {
      if (Error err = objects_.Push(names_.size())) return NoRoom(), false;
    }
    ++pos_;
    return true;
  }
  // Closes the innermost array or object at the current byte; false when an object's member name
  // was given twice.
  bool Close() {
    if (open_.back() == Container::Object) {
      if (policy_.uniqueNames) {
        const size_t from = objects_.back();
        objects_.Pop();
        const size_t twice = FindNameTwice(json_, names_.v().data() + from, names_.v().data() + names_.size());
        if (twice != SIZE_MAX) {
          token_ = twice - 1;
          Refuse(twice - 1, Context::kObject, Reason::kNameTwice, Expected::kNothing, Token::kNone, true);
          return false;
        }
        names_.Truncate(from);
      }
      handler_.EndObject(pos_);
    } else {
      handler_.EndArray(pos_);
    }
    open_.Pop();
    ++pos_;
    return true;
  }

  bool Literal(std::string_view literal) {
    token_ = pos_;
    for (const char c : literal) {
      if (AtEnd() || json_[pos_] != c) return Invalid(Reason::kInvalidLiteral), false;
      ++pos_;
    }
    return true;
  }

  bool Number() {
    const auto digits = [&] {
      const size_t from = pos_;
      while (!AtEnd() && IsDigit(json_[pos_])) ++pos_;
      return pos_ > from;
    };
    token_ = pos_;
    if (json_[pos_] == '-') {
      ++pos_;
      if (AtEnd() || !IsDigit(json_[pos_])) return Invalid(Reason::kNoDigitAfterMinus), false;
    }
    if (json_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (!AtEnd() && json_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Invalid(Reason::kNoDigitAfterPoint), false;
    }
    if (!AtEnd() && (json_[pos_] == 'e' || json_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (json_[pos_] == '+' || json_[pos_] == '-')) {
        ++pos_;
        if (!digits()) return Invalid(Reason::kNoDigitAfterExponentSign), false;
      } else if (!digits()) {
        return Invalid(Reason::kNoDigitAfterExponent), false;
      }
    }
    if (policy_.finiteNumbers && !FiniteNumber(json_.substr(token_, pos_ - token_))) {
      Refuse(token_, Context::kValue, Reason::kNotFinite, Expected::kNothing, Token::kNone, true);
      return false;
    }
    return true;
  }

  // A string, from its opening quote, checked to its closing quote.
  bool String(StringSpan* out) {
    token_ = pos_++;
    const size_t from = pos_;
    const bool strict = policy_.text == TextRule::kStrict;
    bool escaped = false;
    while (true) {
      pos_ = strict ? PlainRunEnd<true>(pos_) : PlainRunEnd<false>(pos_);
      if (AtEnd()) return Invalid(Reason::kMissingQuote), false;
      const unsigned char c = static_cast<unsigned char>(json_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (!Escape(strict)) return false;
        continue;
      }
      if (c < 0x20) return Invalid(Reason::kControlCharacter), false;
      // Past ASCII, under the strict rule: one well-formed character.
      const size_t length = DecodeUTF8(json_.substr(pos_, 4)).len;
      if (length == 0) return Invalid(Reason::kIllFormedUTF8), false;
      pos_ += length;
    }
    *out = StringSpan{json_.substr(from, pos_ - from), escaped};
    ++pos_;
    return true;
  }

  // The four hex digits at `at`, or -1.
  long Hex4(size_t at) const {
    if (json_.size() - at < 4) return -1;
    long code = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const int v = HexValue(json_[i]);
      if (v < 0) return -1;
      code = code << 4 | v;
    }
    return code;
  }

  // An escape, from its backslash.
  bool Escape(bool strict) {
    const size_t backslash = pos_++;
    if (AtEnd()) return Invalid(Reason::kMissingQuote), false;
    switch (json_[pos_]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos_;
        return true;
      case 'u':
        break;
      default:
        return Invalid(Reason::kForbiddenEscape), false;
    }
    ++pos_;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd() || HexValue(json_[pos_]) < 0) return Invalid(Reason::kNotHexDigits), false;
    }
    if (!strict) return true;
    // Under the strict rule a high half must be escaped with its low half right after it.
    const long code = Hex4(pos_ - 4);
    if (code >= 0xD800 && code <= 0xDBFF && json_.substr(pos_, 2) == "\\u") {
      const long low = Hex4(pos_ + 2);
      // An escape after it that is broken is refused as any broken escape is, at its own offset.
      if (low < 0) return Escape(strict);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        return true;
      }
    }
    if (code >= 0xD800 && code <= 0xDFFF) {
      Refuse(backslash, Context::kValue, Reason::kHalfSurrogate, Expected::kNothing, Token::kNone, true);
      return false;
    }
    return true;
  }

  std::string_view json_;
  const Policy& policy_;
  Handler& handler_;
  size_t pos_ = 0;
  wire::Held<Container> open_;  // the arrays and objects open, innermost last
  wire::Held<size_t> objects_;  // per open object, where its names start in names_
  wire::Held<Name> names_;      // the member names of the open objects so far
  size_t token_ = SIZE_MAX;     // where the latest string, number or literal starts
  Status status_ = Status::kRead;
  Refusal refusal_;
};

}  // namespace detail

// Reads `text` by `policy`, its values to `handler`: kRead, or kRefused with `*refusal` set, or
// kNoRoom when the policy's room refused what the reader needed to keep.
template <class Handler>
Status Read(std::string_view text, const Policy& policy, Handler& handler, Refusal* refusal) {
  return detail::Reader<Handler>(text, policy, handler).Read(refusal);
}

}  // namespace ovrt::json
