#include "pkg/query_model.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/text.h"

namespace pkg {

namespace {

// ---------------------------------------------------------------------------------------------
// Strings: matching keys and decoding text.

// U+FFFD, read in place of each byte of a string that does not start a well-formed UTF-8 character
// (a stray continuation byte, an overlong form, an encoded surrogate, a code point past U+10FFFF, a
// sequence cut short) and of each \uXXXX escape of half a surrogate pair.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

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

// Whether byte `c` starts no well-formed UTF-8 character whatever follows it: a continuation byte,
// a lead byte of an overlong form, or one past U+10FFFF.
bool StartsNoCharacter(unsigned char c) { return (c >= 0x80 && c <= 0xC1) || c >= 0xF5; }

// Appends the UTF-8 form of `code`.
void AppendUTF8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Appends `n` U+FFFD at once.
void AppendReplacements(std::string& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n * kReplacementChar.size());
  for (char* p = out.data() + at; n > 0; --n, p += kReplacementChar.size()) {
    memcpy(p, kReplacementChar.data(), kReplacementChar.size());
  }
}

// The value of a hex digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// The value of the four hex digits that `digits` starts with (checked when the string was).
char32_t Hex4(std::string_view digits) {
  char32_t code = 0;
  for (size_t i = 0; i < 4; ++i) code = code << 4 | static_cast<char32_t>(HexValue(digits[i]));
  return code;
}

// The text of a string whose bytes between the quotes, `body`, have been checked: escapes decoded,
// a \uXXXX escape of half a surrogate pair and each byte that does not start a well-formed UTF-8
// character as U+FFFD.
void Unquote(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());  // enough unless ill-formed bytes grow it
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  size_t i = 0;
  while (i < body.size()) {
    // ASCII and well-formed characters as they are, in one piece.
    size_t from = i;
    while (i < body.size() && body[i] != '\\') {
      if (byte(i) < 0x80) {
        ++i;
        continue;
      }
      if (StartsNoCharacter(byte(i))) break;
      const size_t length = ovrt::DecodeUTF8(body.substr(i, 4)).len;
      if (length == 0) break;
      i += length;
    }
    out.append(body.substr(from, i - from));
    if (i == body.size()) break;
    if (body[i] != '\\') {
      // A run of bytes that start no character, each as U+FFFD.
      from = i;
      do {
        ++i;
      } while (i < body.size() && byte(i) >= 0x80 &&
               (StartsNoCharacter(byte(i)) || ovrt::DecodeUTF8(body.substr(i, 4)).len == 0));
      AppendReplacements(out, i - from);
      continue;
    }
    const char c = body[i + 1];
    i += 2;
    switch (c) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(c); continue;  // '"', '\\', '/'
    }
    const char32_t code = Hex4(body.substr(i));
    i += 4;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high half joins a low half escaped right after it; any other half reads as U+FFFD.
      if (body.substr(i, 2) == "\\u") {
        const char32_t low = Hex4(body.substr(i + 2));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUTF8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      out.append(kReplacementChar);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      out.append(kReplacementChar);
    } else {
      AppendUTF8(out, code);
    }
  }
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

  void Null() { Scalar(Kind::Null, {}); }
  void Bool() { Scalar(Kind::Bool, {}); }
  void Number() { Scalar(Kind::Number, {}); }
  // `body`: the string's bytes between its quotes, as the document holds them (checked).
  void String(std::string_view body) { Scalar(Kind::String, body); }

  void StartObject() {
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
  void EndObject() {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    state_ = state_ == State::InBody ? State::InModel : State::Done;
    slot_ = Slot::None;
  }
  void StartArray() {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (Target() != Slot::Ignored) TypeError("array", Target());
    skip_ = 1;
  }
  void EndArray() {
    if (--skip_ == 0) slot_ = Slot::None;
  }
  // `body`: the key's bytes between its quotes, as the document holds them (checked).
  void Key(std::string_view body) {
    if (skip_ > 0) return;
    slot_ = Slot::Ignored;
    if (body.size() > kMaxFieldKeyBytes) return;
    Unquote(body, key_);
    if (state_ == State::InModel) {
      switch (MatchKey(key_, kModelFields)) {
        case 0: slot_ = Slot::QueryType; break;
        case 1: slot_ = Slot::Body; break;
        default: break;
      }
    } else {
      switch (MatchKey(key_, kBodyFields)) {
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
      if (strings_[i]) Unquote(*strings_[i], texts[i]);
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

  void Scalar(Kind kind, std::string_view body) {
    if (skip_ > 0) return;
    const Slot target = Target();
    slot_ = Slot::None;
    if (kind == Kind::Null || target == Slot::Ignored) return;
    if (kind == Kind::String) {
      switch (target) {
        case Slot::QueryType: strings_[0] = body; return;
        case Slot::OvlScript: strings_[1] = body; return;
        case Slot::ClusterID: strings_[2] = body; return;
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
  std::string key_;  // the latest key that may name a field, decoded
  // The bytes of the string each of the model's string fields takes last: QueryType, OvlScript,
  // ClusterID.
  std::optional<std::string_view> strings_[3];
  ovrt::Error err_;
};

// ---------------------------------------------------------------------------------------------
// The document's side: one walk over the bytes.

// The deepest nesting of arrays and objects, counted together, that a document may have.
constexpr size_t kMaxDepth = 10000;
// The most bytes a refusal quotes.
constexpr size_t kExcerptBytes = 32;

// Why the reading stopped, and where.
struct Refusal {
  size_t at = 0;                   // the byte the reading stopped at; the last one at an early end
  const char* context = "value";   // what was being read: "value", "object key", "object", ...
  std::string words;               // what was found there
  bool quote = false;              // whether the message quotes the bytes read up to `at`
  size_t from = 0;                 // where those start: at the latest string, number or literal
  const char* expected = nullptr;  // what may stand there instead, if worth saying
};

// The names of the control characters in the refusal of one inside a string.
constexpr const char* kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                           "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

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
// no more than kExcerptBytes of them, and what was expected. At most a few hundred bytes, whatever
// the document. The excerpt is valid UTF-8 whatever the document holds: printable ASCII and each
// printable character that lies wholly inside the excerpt stand as they are, and every other byte
// is written <U+00XX>, the character of the byte's value, by which the host's reader names a byte
// it refuses: a control character, DEL, a byte of an ill-formed sequence, of a character that is
// not printable or of one that the excerpt cuts (as the byte refused does when it starts one).
std::string RefusalMessage(std::string_view json, const Refusal& r) {
  const std::string_view before = json.substr(0, r.at);
  const void* newline = memrchr(before.data(), '\n', before.size());
  const size_t lineStart = newline == nullptr ? 0 : static_cast<const char*>(newline) - before.data() + 1;
  const size_t column = r.at - lineStart + 1;
  const size_t line = CountNewlines(before) + 1;
  std::string out = ovrt::Sprintf("parse error at line %zu, column %zu: syntax error while parsing %s - %s", line,
                                  column, r.context, r.words.c_str());
  if (r.quote) {
    const size_t length = std::min(r.at + 1 - std::min(r.from, r.at), kExcerptBytes);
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
  if (r.expected != nullptr) out.append("; expected ").append(r.expected);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a document in one walk by the host reader's rules: a value, with blanks (space, tab, line
// feed, carriage return) around and between its tokens and nothing else. Every byte is looked at
// once, and the reading stops at the first byte that the rules refuse. The values go to the
// model's decoder as they are read, strings and keys as the bytes between their quotes.
class Reader {
 public:
  Reader(std::string_view json, ModelDecoder& decoder) : json_(json), decoder_(decoder) {}

  // Reads the whole document: the refusal, if any.
  std::optional<Refusal> Read() {
    Next next = Next::Value;
    while (!refusal_) {
      SkipBlanks();
      switch (next) {
        case Next::Value: next = Value(); break;
        case Next::Key: next = Key(); break;
        case Next::AfterValue:
          if (open_.empty()) {
            if (pos_ < json_.size()) Unexpected("value", "end of input");
            return std::move(refusal_);
          }
          next = AfterValue();
          break;
      }
    }
    return std::move(refusal_);
  }

 private:
  // What the grammar reads next.
  enum class Next { Value, Key, AfterValue };
  enum class Container : char { Object, Array };

  // -- refusals ---------------------------------------------------------------------------------

  void Refuse(size_t at, const char* context, std::string words, bool quote, const char* expected = nullptr) {
    refusal_ = Refusal{at, context, std::move(words), quote, token_, expected};
  }
  // The document ends where a token or a value is still to come.
  void EndedEarly(const char* context, const char* expected) {
    Refuse(json_.size() - 1, context, "unexpected end of input", false, expected);
  }
  // A token, whole or not, at the current byte, where `expected` should stand: its kind, or the
  // byte itself when it starts no token.
  void Unexpected(const char* context, const char* expected) {
    const char c = json_[pos_];
    switch (c) {
      case '{': case '}': case '[': case ']': case ',': case ':':
        return Refuse(pos_, context, std::string("unexpected '") + c + "'", false, expected);
      case '"': return Refuse(pos_, context, "unexpected string literal", false, expected);
      case 't': case 'f': case 'n': {
        const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (json_.substr(pos_, literal.size()) == literal) {
          return Refuse(pos_, context, "unexpected " + std::string(literal) + " literal", false, expected);
        }
        break;
      }
      default:
        if (c == '-' || IsDigit(c)) return Refuse(pos_, context, "unexpected number literal", false, expected);
        break;
    }
    Refuse(pos_, context, "invalid literal", true, expected);
  }
  // A byte inside a token that the token's rules refuse (the last byte when the document ends
  // inside it).
  void Invalid(std::string words) { Refuse(std::min(pos_, json_.size() - 1), "value", std::move(words), true); }

  // -- the grammar ------------------------------------------------------------------------------

  void SkipBlanks() {
    while (pos_ < json_.size() && IsBlank(json_[pos_])) ++pos_;
  }
  // Where the run of a string's bytes that starts at `at` and holds no quote, backslash or control
  // character ends.
  size_t PlainRunEnd(size_t at) const {
    const char* p = json_.data() + at;
    const char* const end = json_.data() + json_.size();
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    return static_cast<size_t>(p - json_.data());
  }
  bool AtEnd() const { return pos_ >= json_.size(); }

  // A value starts here (blanks skipped).
  Next Value() {
    if (AtEnd()) return EndedEarly("value", "'[', '{', or a literal"), Next::Value;
    switch (json_[pos_]) {
      case '{':
        if (!Open(Container::Object)) return Next::Value;
        decoder_.StartObject();
        SkipBlanks();
        if (!AtEnd() && json_[pos_] == '}') return Close(), Next::AfterValue;
        return Next::Key;
      case '[':
        if (!Open(Container::Array)) return Next::Value;
        decoder_.StartArray();
        SkipBlanks();
        if (!AtEnd() && json_[pos_] == ']') return Close(), Next::AfterValue;
        return Next::Value;
      case '"':
        if (const std::optional<std::string_view> body = String()) decoder_.String(*body);
        return Next::AfterValue;
      case 't': if (Literal("true")) decoder_.Bool(); return Next::AfterValue;
      case 'f': if (Literal("false")) decoder_.Bool(); return Next::AfterValue;
      case 'n': if (Literal("null")) decoder_.Null(); return Next::AfterValue;
      default:
        if (json_[pos_] == '-' || IsDigit(json_[pos_])) {
          if (Number()) decoder_.Number();
          return Next::AfterValue;
        }
        if (std::string_view("]},:").find(json_[pos_]) != std::string_view::npos) {
          Unexpected("value", "'[', '{', or a literal");
        } else {
          Refuse(pos_, "value", "invalid literal", true);  // a byte that starts no token
        }
        return Next::Value;
    }
  }

  // A key starts here (blanks skipped), inside an object; then its colon.
  Next Key() {
    if (AtEnd()) return EndedEarly("object key", "string literal"), Next::Key;
    if (json_[pos_] != '"') return Unexpected("object key", "string literal"), Next::Key;
    const std::optional<std::string_view> body = String();
    if (!body) return Next::Key;
    decoder_.Key(*body);
    SkipBlanks();
    if (AtEnd()) return EndedEarly("object separator", "':'"), Next::Key;
    if (json_[pos_] != ':') return Unexpected("object separator", "':'"), Next::Key;
    ++pos_;
    return Next::Value;
  }

  // A value of the innermost open array or object has been read (blanks skipped).
  Next AfterValue() {
    const bool inObject = open_.back() == Container::Object;
    const char* context = inObject ? "object" : "array";
    const char* closing = inObject ? "'}'" : "']'";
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
  // nesting limit.
  bool Open(Container container) {
    if (open_.size() == kMaxDepth) {
      Refuse(pos_, "value", "exceeded max depth", false);
      return false;
    }
    open_.push_back(container);
    ++pos_;
    return true;
  }
  // Closes the innermost array or object at the current byte.
  void Close() {
    if (open_.back() == Container::Object) {
      decoder_.EndObject();
    } else {
      decoder_.EndArray();
    }
    open_.pop_back();
    ++pos_;
  }

  bool Literal(std::string_view literal) {
    token_ = pos_;
    for (const char c : literal) {
      if (AtEnd() || json_[pos_] != c) return Invalid("invalid literal"), false;
      ++pos_;
    }
    return true;
  }

  // A number: its syntax only, as no field of the model takes one (any value, however large, is
  // read; its kind is all that matters).
  bool Number() {
    auto digits = [&] {
      const size_t from = pos_;
      while (!AtEnd() && IsDigit(json_[pos_])) ++pos_;
      return pos_ > from;
    };
    token_ = pos_;
    if (json_[pos_] == '-') {
      ++pos_;
      if (AtEnd() || !IsDigit(json_[pos_])) return Invalid("invalid number; expected digit after '-'"), false;
    }
    if (json_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (!AtEnd() && json_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Invalid("invalid number; expected digit after '.'"), false;
    }
    if (!AtEnd() && (json_[pos_] == 'e' || json_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (json_[pos_] == '+' || json_[pos_] == '-')) {
        ++pos_;
        if (!digits()) return Invalid("invalid number; expected digit after exponent sign"), false;
      } else if (!digits()) {
        return Invalid("invalid number; expected '+', '-', or digit after exponent"), false;
      }
    }
    return true;
  }

  // A string, from its opening quote, checked to its closing quote: its bytes between the quotes,
  // or nothing when it is refused.
  std::optional<std::string_view> String() {
    token_ = pos_++;
    const size_t from = pos_;
    while (true) {
      pos_ = PlainRunEnd(pos_);
      if (AtEnd()) return Invalid("invalid string: missing closing quote"), std::nullopt;
      const char c = json_[pos_];
      if (c == '"') break;
      if (c != '\\') {
        const unsigned code = static_cast<unsigned char>(c);
        const char* also = code == '\b' ? " or \\b" : code == '\t' ? " or \\t" : code == '\n' ? " or \\n"
                           : code == '\f' ? " or \\f" : code == '\r' ? " or \\r" : "";
        return Invalid(ovrt::Sprintf("invalid string: control character U+%.4X (%s) must be escaped to \\u%.4X%s",
                                     code, kControlNames[code], code, also)), std::nullopt;
      }
      if (!Escape()) return std::nullopt;
    }
    const std::string_view body = json_.substr(from, pos_ - from);
    ++pos_;
    return body;
  }

  // An escape, from its backslash.
  bool Escape() {
    ++pos_;
    if (AtEnd()) return Invalid("invalid string: missing closing quote"), false;
    switch (json_[pos_]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos_;
        return true;
      case 'u':
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (AtEnd() || HexValue(json_[pos_]) < 0) {
            return Invalid("invalid string: '\\u' must be followed by 4 hex digits"), false;
          }
        }
        return true;
      default:
        return Invalid("invalid string: forbidden character after backslash"), false;
    }
  }

  std::string_view json_;
  ModelDecoder& decoder_;
  size_t pos_ = 0;
  std::vector<Container> open_;  // the arrays and objects open, innermost last
  size_t token_ = std::string_view::npos;  // where the latest string, number or literal starts
  std::optional<Refusal> refusal_;
};

}  // namespace

ovrt::Error decodeQueryModel(std::string_view json, queryModel& model) {
  if (json.empty()) return ovrt::New("unexpected end of JSON input");
  // The strings that the model takes are decoded once the whole document has been checked: a
  // refused document leaves the model as it was.
  ModelDecoder decoder;
  if (const std::optional<Refusal> refusal = Reader(json, decoder).Read()) {
    return ovrt::New(RefusalMessage(json, *refusal));
  }
  decoder.Fill(model);
  return decoder.Err();
}

}  // namespace pkg
