#include "pkg/query_model.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "runtime/json.h"
#include "runtime/text.h"

namespace pkg {

namespace {

// ---------------------------------------------------------------------------------------------
// Strings: matching keys and decoding text.

// The names of the model's fields, as the document writes them, at each level.
constexpr std::string_view kModelFields[] = {"queryType", "queryBody"};
constexpr std::string_view kBodyFields[] = {"OvlScript", "clusterID"};

// The most bytes a key can take between its quotes and still name a field: every character of the
// longest name written as a \uXXXX escape. A longer key names none, whatever it holds.
constexpr size_t kMaxFieldKeyBytes = 6 * std::max({kModelFields[0].size(), kModelFields[1].size(),
                                                   kBodyFields[0].size(), kBodyFields[1].size()});

// Whether `key` names `name` without regard to case: ASCII letters match in either case, and so do
// the two non-ASCII characters whose simple case folding is an ASCII letter (KELVIN SIGN for k,
// LONG S for s). `name` is ASCII.
bool FoldedEqual(std::string_view key, std::string_view name) {
  const auto lower = [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  };
  const auto at = [&](size_t i) { return static_cast<unsigned char>(key[i]); };
  size_t i = 0;
  for (const char n : name) {
    if (i == key.size()) return false;
    unsigned char c = at(i);
    if (c == 0xE2 && i + 2 < key.size() && at(i + 1) == 0x84 && at(i + 2) == 0xAA) {
      c = 'k';
      i += 3;
    } else if (c == 0xC5 && i + 1 < key.size() && at(i + 1) == 0xBF) {
      c = 's';
      i += 2;
    } else {
      c = lower(c);
      i += 1;
    }
    if (c != lower(static_cast<unsigned char>(n))) return false;
  }
  return i == key.size();
}

// Which of `names` `key` selects: the exact match, or else the first match without regard to case;
// -1 for none.
template <size_t N>
int MatchKey(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (FoldedEqual(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The model's side: where each value of a well-formed document goes.

// Takes the values of the document in order, as the walk checks them, and notes what the model
// takes from them: which string each field gets last (a key given twice counts twice; a later
// body object changes only the keys it carries) and the first value of the wrong kind. While the
// walk goes on, only the keys short enough to name a field (kMaxFieldKeyBytes) are decoded, to be
// matched; the strings that the fields take are decoded by Fill, once the walk has ended without a
// refusal.
class ModelDecoder {
 public:
  // The first type error, if any.
  ovrt::Error Err() const { return err_; }

  void Literal(ovrt::json::Word word, size_t) { Scalar(word == ovrt::json::Word::kNull ? Kind::Null : Kind::Bool, {}); }
  void Number(std::string_view) { Scalar(Kind::Number, {}); }
  void String(ovrt::json::StringSpan s) { Scalar(Kind::String, s); }

  void StartObject(size_t) {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    switch (Target()) {
      case Slot::Top: state_ = State::InModel; return;
      case Slot::Body: state_ = State::InBody; return;
      case Slot::Ignored: skip_ = 1; return;
      default: TypeError("object", Target()); skip_ = 1; return;
    }
  }
  void EndObject(size_t) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    state_ = state_ == State::InBody ? State::InModel : State::Done;
    slot_ = Slot::None;
  }
  void StartArray(size_t) {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (Target() != Slot::Ignored) TypeError("array", Target());
    skip_ = 1;
  }
  void EndArray(size_t) {
    if (--skip_ == 0) slot_ = Slot::None;
  }
  void Key(ovrt::json::StringSpan s) {
    if (skip_ > 0) return;
    slot_ = Slot::Ignored;
    if (s.body.size() > kMaxFieldKeyBytes) return;
    // A key without escapes names a field exactly when its value does: a byte that would read as
    // U+FFFD matches no byte of a name either way.
    std::string_view key = s.body;
    if (s.escaped) {
      ovrt::json::Unescape(s, &key_);
      key = key_;
    }
    if (state_ == State::InModel) {
      switch (MatchKey(key, kModelFields)) {
        case 0: slot_ = Slot::QueryType; break;
        case 1: slot_ = Slot::Body; break;
        default: break;
      }
    } else {
      switch (MatchKey(key, kBodyFields)) {
        case 0: slot_ = Slot::OvlScript; break;
        case 1: slot_ = Slot::ClusterID; break;
        default: break;
      }
    }
  }

  // Decodes the strings that the fields take into `model`, leaving the other fields as they are.
  void Fill(queryModel& model) const {
    std::string* const fields[] = {&model.QueryType, &model.QueryBody.OvlScript, &model.QueryBody.ClusterID};
    std::string texts[std::size(fields)];
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (strings_[i]) ovrt::json::Unescape(*strings_[i], &texts[i]);
    }
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (strings_[i]) *fields[i] = std::move(texts[i]);
    }
  }

 private:
  enum class Kind { Null, Bool, Number, String };
  enum class State { Start, InModel, InBody, Done };
  enum class Slot { None, Top, QueryType, Body, OvlScript, ClusterID, Ignored };

  // The slot the next value goes to.
  Slot Target() const { return state_ == State::Start ? Slot::Top : slot_; }

  void Scalar(Kind kind, ovrt::json::StringSpan s) {
    if (skip_ > 0) return;
    const Slot target = Target();
    slot_ = Slot::None;
    if (kind == Kind::Null || target == Slot::Ignored) return;
    if (kind == Kind::String) {
      switch (target) {
        case Slot::QueryType: strings_[0] = s; return;
        case Slot::OvlScript: strings_[1] = s; return;
        case Slot::ClusterID: strings_[2] = s; return;
        default: break;
      }
    }
    TypeError(kind == Kind::Bool ? "bool" : kind == Kind::Number ? "number" : "string", target);
  }

  // Notes the first value of the wrong kind, by the name of the field it was meant for.
  void TypeError(const char* what, Slot target) {
    if (err_) return;
    switch (target) {
      case Slot::Top: err_ = ovrt::Errorf("json: cannot unmarshal %s into a query model", what); return;
      case Slot::QueryType: return FieldError(what, kModelFields[0], "string");
      case Slot::Body: return FieldError(what, kModelFields[1], "object");
      case Slot::OvlScript: return FieldError(what, kBodyFields[0], "string");
      case Slot::ClusterID: return FieldError(what, kBodyFields[1], "string");
      default: return;
    }
  }
  void FieldError(const char* what, std::string_view field, const char* type) {
    err_ = ovrt::Errorf("json: cannot unmarshal %s into field %.*s of type %s", what, static_cast<int>(field.size()),
                        field.data(), type);
  }

  State state_ = State::Start;
  Slot slot_ = Slot::None;
  int skip_ = 0;  // depth of a value being skipped
  std::string key_;  // the latest escaped key that may name a field, decoded
  // The string each of the model's string fields takes last: QueryType, OvlScript, ClusterID.
  std::optional<ovrt::json::StringSpan> strings_[3];
  ovrt::Error err_;
};

// ---------------------------------------------------------------------------------------------
// The document's side: the run time's reader with the host reader's rules, and its refusals in
// the host reader's words.

// The host reader's rules: each byte of a string that starts no well-formed UTF-8 character and
// each escape of half a surrogate pair read as U+FFFD, any number, a key given twice read twice,
// and at most 10,000 arrays and objects nested.
constexpr ovrt::json::Policy kHostReader{.text = ovrt::json::TextRule::kReplace,
                                         .finiteNumbers = false,
                                         .uniqueNames = false,
                                         .maxDepth = 10000};
// The most bytes a refusal quotes.
constexpr size_t kExcerptBytes = 32;

// The names of the control characters in the refusal of one inside a string.
constexpr const char* kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                           "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

const char* ContextWords(ovrt::json::Context context) {
  using ovrt::json::Context;
  switch (context) {
    case Context::kValue: return "value";
    case Context::kObjectKey: return "object key";
    case Context::kObjectSeparator: return "object separator";
    case Context::kObject: return "object";
    case Context::kArray: return "array";
  }
  return "value";
}

// What was expected, or null where nothing is said.
const char* ExpectedWords(ovrt::json::Expected expected) {
  using ovrt::json::Expected;
  switch (expected) {
    case Expected::kNothing: return nullptr;
    case Expected::kValue: return "'[', '{', or a literal";
    case Expected::kKey: return "string literal";
    case Expected::kColon: return "':'";
    case Expected::kEndObject: return "'}'";
    case Expected::kEndArray: return "']'";
    case Expected::kEndOfInput: return "end of input";
  }
  return nullptr;
}

std::string TokenWords(ovrt::json::Token token) {
  using ovrt::json::Token;
  switch (token) {
    case Token::kBeginObject: return "unexpected '{'";
    case Token::kEndObject: return "unexpected '}'";
    case Token::kBeginArray: return "unexpected '['";
    case Token::kEndArray: return "unexpected ']'";
    case Token::kComma: return "unexpected ','";
    case Token::kColon: return "unexpected ':'";
    case Token::kString: return "unexpected string literal";
    case Token::kTrue: return "unexpected true literal";
    case Token::kFalse: return "unexpected false literal";
    case Token::kNull: return "unexpected null literal";
    case Token::kNumber: return "unexpected number literal";
    case Token::kNone: break;
  }
  return "invalid literal";
}

// What was found at the refused byte.
std::string Words(std::string_view json, const ovrt::json::Refusal& r) {
  using ovrt::json::Reason;
  switch (r.reason) {
    case Reason::kEndedEarly: return "unexpected end of input";
    case Reason::kUnexpectedToken: return TokenWords(r.found);
    case Reason::kNoDigitAfterMinus: return "invalid number; expected digit after '-'";
    case Reason::kNoDigitAfterPoint: return "invalid number; expected digit after '.'";
    case Reason::kNoDigitAfterExponentSign: return "invalid number; expected digit after exponent sign";
    case Reason::kNoDigitAfterExponent: return "invalid number; expected '+', '-', or digit after exponent";
    case Reason::kMissingQuote: return "invalid string: missing closing quote";
    case Reason::kControlCharacter: {
      const unsigned code = static_cast<unsigned char>(json[r.at]);
      const char* also = code == '\b' ? " or \\b" : code == '\t' ? " or \\t" : code == '\n' ? " or \\n"
                         : code == '\f' ? " or \\f" : code == '\r' ? " or \\r" : "";
      return ovrt::Sprintf("invalid string: control character U+%.4X (%s) must be escaped to \\u%.4X%s", code,
                           kControlNames[code], code, also);
    }
    case Reason::kForbiddenEscape: return "invalid string: forbidden character after backslash";
    case Reason::kNotHexDigits: return "invalid string: '\\u' must be followed by 4 hex digits";
    case Reason::kTooDeep: return "exceeded max depth";
    // The host reader's rules refuse nothing else.
    case Reason::kInvalidLiteral:
    case Reason::kIllFormedUTF8:
    case Reason::kHalfSurrogate:
    case Reason::kNotFinite:
    case Reason::kNameTwice:
      break;
  }
  return "invalid literal";
}

// The number of line feeds in `text`, counted in blocks small enough for a one-byte count (which
// the compiler makes several bytes at a time).
size_t CountNewlines(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t end = std::min(text.size(), i + 255);
    unsigned char block = 0;
    for (; i < end; ++i) block += text[i] == '\n';
    count += block;
  }
  return count;
}

// The one text of every refusal: the line and column of the byte (both from 1), what was being read,
// the words, the bytes read since the latest string, number or literal started, up to the byte and
// no more than kExcerptBytes of them (when the byte lies inside a token or starts none), and what
// was expected. At most a few hundred bytes, whatever the document. The excerpt is valid UTF-8
// whatever the document holds: printable ASCII and each printable character that lies wholly
// inside the excerpt stand as they are, and every other byte is written <U+00XX>, the character of
// the byte's value, by which the host's reader names a byte it refuses: a control character, DEL,
// a byte of an ill-formed sequence, of a character that is not printable or of one that the
// excerpt cuts (as the byte refused does when it starts one).
std::string RefusalMessage(std::string_view json, const ovrt::json::Refusal& r) {
  const std::string_view before = json.substr(0, r.at);
  const void* newline = memrchr(before.data(), '\n', before.size());
  const size_t lineStart = newline == nullptr ? 0 : static_cast<const char*>(newline) - before.data() + 1;
  const size_t column = r.at - lineStart + 1;
  const size_t line = CountNewlines(before) + 1;
  std::string out = ovrt::Sprintf("parse error at line %zu, column %zu: syntax error while parsing %s - %s", line,
                                  column, ContextWords(r.context), Words(json, r).c_str());
  if (r.inToken) {
    const size_t length = std::min(r.at + 1 - std::min(r.token, r.at), kExcerptBytes);
    const std::string_view excerpt = json.substr(r.at + 1 - length, length);
    out += "; last read: '";
    for (size_t i = 0; i < excerpt.size();) {
      const unsigned char c = static_cast<unsigned char>(excerpt[i]);
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      if (c >= 0x80) {
        const ovrt::UTF8Char character = ovrt::DecodeUTF8(excerpt.substr(i, 4));
        if (character.len > 0 && ovrt::IsPrint(character.code)) {
          out.append(excerpt.substr(i, character.len));
          i += character.len;
          continue;
        }
      }
      out += ovrt::Sprintf("<U+%.4X>", static_cast<unsigned>(c));
      ++i;
    }
    out += "'";
  }
  if (const char* expected = ExpectedWords(r.expected)) out.append("; expected ").append(expected);
  return out;
}
}  // namespace

ovrt::Error decodeQueryModel(std::string_view json, queryModel& model) {
  if (json.empty()) return ovrt::New("unexpected end of JSON input");
  // The strings that the model takes are decoded once the whole document has been checked: a
  // refused document leaves the model as it was.
  ModelDecoder decoder;
  ovrt::json::Refusal refusal;
  if (ovrt::json::Read(json, kHostReader, decoder, &refusal) != ovrt::json::Status::kRead) {
    return ovrt::New(RefusalMessage(json, refusal));
  }
  decoder.Fill(model);
  return decoder.Err();
}

}  // namespace pkg
