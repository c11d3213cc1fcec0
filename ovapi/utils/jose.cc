// The JOSE structure of a JWE (jose.h).
#include "ovapi/utils/jose.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "ovapi/utils/crypto_internal.h"
#include "runtime/base64.h"

namespace ovapi::utils::jwe {
namespace {

using ovrt::json::StringSpan;

// The longest piece of input quoted in an error's text.
constexpr size_t kMaxQuoted = 64;

// A header (`what`) past kMaxHeaderBytes.
ovrt::Error TooLong(const char* what) {
  return Malformed(std::string(what) + " is longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
}

// Every JSON text of a JWE is read strictly (runtime/json.h), without a bound on its nesting: what
// the reader keeps for it is asked of the room.
ovrt::json::Policy TextPolicy(ovrt::Room* room) {
  ovrt::json::Policy policy;
  policy.text = ovrt::json::TextRule::kStrict;
  policy.finiteNumbers = true;
  policy.uniqueNames = true;
  policy.room = room;
  return policy;
}

// A direct member of an object (its name as written) or an element of an array (no name), with
// its value's whole text as written and, for a string, the string.
struct Child {
  StringSpan name;
  std::string_view value;
  StringSpan string;
};

// What a JSON text's value is.
enum class Top : uint8_t { kNone, kObject, kArray, kString, kNumber, kLiteral };

// What a value that is not an object is, for an error's text.
const char* TopWords(Top top) {
  switch (top) {
    case Top::kArray: return "an array";
    case Top::kString: return "a string";
    case Top::kNumber: return "a number";
    case Top::kLiteral: return "true, false or null";
    case Top::kNone:
    case Top::kObject: break;
  }
  return "nothing";
}

// The reader's events, turned into the direct children of the text's value.
template <class OnChild>
class ChildEvents {
 public:
  ChildEvents(std::string_view text, OnChild& child) : text_(text), child_(child) {}

  void StartObject(size_t at) { Open(at, Top::kObject); }
  void StartArray(size_t at) { Open(at, Top::kArray); }
  void EndObject(size_t at) { Close(at); }
  void EndArray(size_t at) { Close(at); }
  void Key(StringSpan name) {
    if (depth_ == 1) name_ = name;
  }
  void String(StringSpan s) {
    const size_t quote = static_cast<size_t>(s.body.data() - text_.data()) - 1;
    Scalar(text_.substr(quote, s.body.size() + 2), s, Top::kString);
  }
  void Number(std::string_view number) { Scalar(number, {}, Top::kNumber); }
  void Literal(ovrt::json::Word word, size_t at) {
    Scalar(text_.substr(at, word == ovrt::json::Word::kFalse ? 5 : 4), {}, Top::kLiteral);
  }

  Top top() const { return top_; }

 private:
  void Open(size_t at, Top kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1) start_ = at;
    ++depth_;
  }
  void Close(size_t at) {
    if (--depth_ == 1) child_(Child{name_, text_.substr(start_, at + 1 - start_), {}});
  }
  void Scalar(std::string_view value, StringSpan s, Top kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1) child_(Child{name_, value, s});
  }

  std::string_view text_;
  OnChild& child_;
  size_t depth_ = 0;
  size_t start_ = 0;  // where the open child starts
  StringSpan name_;
  Top top_ = Top::kNone;
};

// Reads a JSON text and gives each direct member (its value an object) or element (an array) to
// `child` as it is read; *top tells what the value was, and *refusal why a refused text was.
template <class OnChild>
ovrt::json::Status ReadChildren(std::string_view text, ovrt::Room* room, OnChild&& child, Top* top,
                                ovrt::json::Refusal* refusal) {
  ChildEvents<std::remove_reference_t<OnChild>> events(text, child);
  const ovrt::json::Status status = ovrt::json::Read(text, TextPolicy(room), events, refusal);
  *top = events.top();
  return status;
}

// "<what> is not a JSON object: " (for the whole JWE's text, `what` empty: "not a JSON object: ")
// and why, for a JSON text (`at` bytes into the input) that was refused (`s` kRefused) or read as
// another value. The reason is made and gone before the error is: making an error holds at most
// two blocks of its text's size at once, which is what the decryption jobs' metering allows it.
ovrt::Error NotAnObject(const char* what, std::string_view text, size_t at, ovrt::json::Status s,
                        const ovrt::json::Refusal& refusal, Top top) {
  const char* is = *what ? " is " : "";
  std::string detail;
  if (s == ovrt::json::Status::kRefused) {
    const std::string why = ovrt::json::Describe(text, refusal, at);
    detail = ovrt::Sprintf("%s%snot a JSON object: %s", what, is, why.c_str());
  } else {
    detail = ovrt::Sprintf("%s%snot a JSON object: it is %s", what, is, TopWords(top));
  }
  return Malformed(detail);
}

// At least the longest name or value that opening looks for ("encrypted_key", 13 bytes).
constexpr size_t kLongestSought = 16;

// A string that may be one of the names or values opening looks for, its value resolved once: a
// view of the text where it has no escape, else a copy on the stack. Each byte of a value takes at
// most six written, so a string written in more than six times kLongestSought bytes is longer than
// any sought, and is none of them.
class Sought {
 public:
  explicit Sought(StringSpan s) {
    if (!s.escaped) {
      value_ = s.body;
    } else if (s.body.size() <= sizeof buf_) {
      value_ = std::string_view(buf_, ovrt::json::UnescapeTo(s, buf_));
    } else {
      longer_ = true;
    }
  }
  // Whether the value is `want`, at most kLongestSought bytes.
  bool Is(std::string_view want) const { return !longer_ && value_ == want; }

 private:
  char buf_[6 * kLongestSought];  // a value is never longer than the string as written (strict)
  std::string_view value_;
  bool longer_ = false;
};

// The string of a value's whole text when it is one (a view of the text).
bool AsString(std::string_view value, StringSpan* s) {
  if (value.empty() || value.front() != '"') return false;
  const std::string_view body = value.substr(1, value.size() - 2);
  *s = StringSpan{body, body.find('\\') != std::string_view::npos};
  return true;
}

// The values of a header's names written with escapes, resolved once into the header's own list
// (asked of its room), `bytes` being what they take written (never less than their values).
ovrt::Error ResolveNames(size_t bytes, Header* h) {
  if (bytes == 0) return nullptr;
  if (ovrt::Error err = h->names.Reserve(bytes)) return err;
  h->names.v().resize(bytes);  // within the room reserved
  size_t used = 0;
  for (Member& m : h->members.v()) {
    if (!m.written.escaped) continue;
    char* at = h->names.v().data() + used;
    const size_t n = ovrt::json::UnescapeTo(m.written, at);
    m.name = std::string_view(at, n);
    used += n;
  }
  h->names.Truncate(used);
  return nullptr;
}

constexpr size_t kUsualHeaderMembers = 4;

// A header's JSON text: one object, blanks around it and nothing else. A byte-order mark before it
// is refused (a JSON reader may ignore one or refuse it): no producer of a JWE writes one, and a
// header that readers could read two ways is not one to trust; a NUL or anything else after the
// object is refused alike.
ovrt::Error ReadHeader(std::string_view text, const char* what, ovrt::Room* room, Header* out) {
  if (text.size() > kMaxHeaderBytes) return TooLong(what);
  // Room for the members of a usual header at once (alg, enc, zip and one more), rather than one
  // growth per member.
  if (ovrt::Error e = out->members.Reserve(kUsualHeaderMembers)) return e;
  ovrt::Error err;  // the first member the room refused
  size_t escapedBytes = 0;
  Top top = Top::kNone;
  ovrt::json::Refusal refusal;
  const ovrt::json::Status s = ReadChildren(text, room, [&](const Child& c) {
    if (err == nullptr) err = out->members.Push(Member{c.name.body, c.name, c.value});
    if (c.name.escaped) escapedBytes += c.name.body.size();
  }, &top, &refusal);
  if (s == ovrt::json::Status::kNoRoom || err) return ovrt::ErrNoRoom;
  if (s != ovrt::json::Status::kRead || top != Top::kObject) return NotAnObject(what, text, 0, s, refusal, top);
  if (ovrt::Error e = ResolveNames(escapedBytes, out)) return e;
  std::sort(out->members.v().begin(), out->members.v().end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  return nullptr;
}

// A header's parameter, or null.
const Member* Param(const Header* h, std::string_view name) {
  if (h == nullptr) return nullptr;
  auto it = std::lower_bound(h->members.v().begin(), h->members.v().end(), name,
                             [](const Member& a, std::string_view k) { return a.name < k; });
  return it != h->members.v().end() && it->name == name ? &*it : nullptr;
}

ovrt::Error ParseProtected(Parsed* p) {
  if (p->protected64.size() > kMaxHeaderBytes) return TooLong("protected header");
  if (ovrt::Error err = DecodeHeld(p->protected64, "protected header", &p->protectedRaw)) return err;
  const std::string_view text(reinterpret_cast<const char*>(p->protectedRaw.v().data()), p->protectedRaw.v().size());
  return ReadHeader(text, "protected header", p->room, &p->protectedHeader);
}

// The members of the JSON serialisation that opening reads.
enum MemberName { kProtected, kUnprotected, kAAD, kIV, kCiphertext, kTag, kRecipients, kHeader, kEncryptedKey, kNames };
constexpr std::string_view kMemberNames[kNames] = {"protected", "unprotected", "aad",    "iv",           "ciphertext",
                                                   "tag",       "recipients",  "header", "encrypted_key"};

// Each member of the JSON serialisation that opening reads, as the reader gave it (an empty value
// when absent).
using Members = Child[kNames];

// Notes a member of an object among `names` (those of kMemberNames from `from` to `to`).
void Note(const Child& c, MemberName from, MemberName to, Members& m) {
  const Sought name(c.name);
  for (int k = from; k < to; ++k) {
    if (name.Is(kMemberNames[k])) m[k] = c;
  }
}

// A string member's value (escapes resolved); `present` false when it is absent and not `required`.
ovrt::Error StringMember(const Members& m, MemberName which, bool required, Held<char>* owned, std::string_view* out,
                         bool* present = nullptr) {
  const Child& c = m[which];
  if (present) *present = !c.value.empty();
  if (c.value.empty()) {
    if (required) return Malformed("missing member \"" + std::string(kMemberNames[which]) + "\"");
    return nullptr;
  }
  if (c.value.front() != '"') return Malformed("member \"" + std::string(kMemberNames[which]) + "\" is not a string");
  return Unescaped(c.string, owned, out);
}

// The value of one header parameter from the union of the three headers (found disjoint); null
// when absent.
const Member* HeaderParam(const Header* const (&headers)[3], std::string_view name) {
  for (const Header* h : headers) {
    if (const Member* m = Param(h, name)) return m;
  }
  return nullptr;
}

// Whether a parameter's value is the JSON string `want`.
bool IsString(const Member* m, std::string_view want) {
  StringSpan s;
  return AsString(m->value, &s) && Sought(s).Is(want);
}

}  // namespace

std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  return std::string(text.substr(0, kMaxQuoted)) + "...";
}

bool B64Length(std::string_view s, size_t* len) {
  return ovrt::base64::Valid(s, ovrt::base64::Alphabet::URL) && ovrt::base64::DecodedLength(s.size(), len);
}

// Decodes base64url text into a list of its length, asked of the room first.
ovrt::Error DecodeHeld(std::string_view s, const char* what, Held<uint8_t>* out) {
  const auto malformed = [&] { return Malformed(std::string(what) + " is not base64url"); };
  size_t len = 0;
  if (!ovrt::base64::DecodedLength(s.size(), &len)) return malformed();
  if (ovrt::Error err = out->Reserve(len)) return err;
  // Within the room reserved: the decoder sizes its output to exactly that length.
  if (!ovrt::base64::Decode(s, ovrt::base64::Alphabet::URL, &out->v())) return malformed();
  return nullptr;
}

ovrt::Error Unescaped(StringSpan s, Held<char>* owned, std::string_view* out) {
  if (!s.escaped) {
    *out = s.body;
    return nullptr;
  }
  const size_t n = ovrt::json::ValueSize(s);
  if (ovrt::Error err = owned->Reserve(n)) return err;
  owned->v().resize(n);  // within the room reserved
  ovrt::json::UnescapeTo(s, owned->v().data());
  *out = std::string_view(owned->v().data(), n);
  return nullptr;
}

ovrt::Error ParseCompact(std::string_view text, Parsed* p) {
  std::string_view parts[5];
  size_t n = 0, start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (n == 5) return Malformed("compact serialisation needs exactly 5 parts");
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 5) return Malformed("compact serialisation needs exactly 5 parts");
  if (parts[0].empty()) return Malformed("missing protected header");
  p->protected64 = parts[0];
  if (ovrt::Error err = ParseProtected(p)) return err;
  if (ovrt::Error err = p->recipients.Push(Recipient{{}, StringSpan{parts[1], false}})) return err;
  p->iv64 = parts[2];
  p->ciphertext64 = parts[3];
  p->tag64 = parts[4];
  return nullptr;
}

namespace {

// A recipient of the JSON serialisation from its members: its header (an object) and its
// encrypted key (a string), either absent; the recipients bound counts every one listed.
ovrt::Error AddRecipient(const Child& header, const Child& key, Parsed* p) {
  Recipient r;
  if (!header.value.empty()) {
    if (header.value.front() != '{') return Malformed("member \"header\" is not an object");
    r.header = header.value;
  }
  if (!key.value.empty()) {
    if (key.value.front() != '"') return Malformed("member \"encrypted_key\" is not a string");
    r.encryptedKey = key.string;
  }
  if (p->recipients.size() == kMaxRecipients) {
    return Malformed("more than " + std::to_string(kMaxRecipients) + " recipients");
  }
  return p->recipients.Push(r);
}

// The general serialisation's recipients: each element of "recipients" (checked JSON), in order,
// up to the first that is refused.
ovrt::Error ReadRecipients(std::string_view recipients, Parsed* p) {
  ovrt::Error err;
  Top top = Top::kNone;
  ovrt::json::Refusal refusal;
  const ovrt::json::Status s = ReadChildren(recipients, p->room, [&](const Child& element) {
    if (err) return;
    if (element.value.front() != '{') {
      err = Malformed("a recipient is not an object");
      return;
    }
    Members m;
    Top inner = Top::kNone;
    ovrt::json::Refusal ignored;  // the element was read with the whole text: only the room refuses
    const auto note = [&](const Child& c) { Note(c, kHeader, kNames, m); };
    if (ReadChildren(element.value, p->room, note, &inner, &ignored) == ovrt::json::Status::kNoRoom) {
      err = ovrt::ErrNoRoom;
      return;
    }
    err = AddRecipient(m[kHeader], m[kEncryptedKey], p);
  }, &top, &refusal);
  if (err) return err;
  if (s == ovrt::json::Status::kNoRoom) return ovrt::ErrNoRoom;
  if (s != ovrt::json::Status::kRead) {  // not reached: the value was read with the whole text
    return Malformed("member \"recipients\" is not JSON: " + ovrt::json::Describe(recipients, refusal));
  }
  if (p->recipients.empty()) return Malformed("\"recipients\" is not a non-empty array");
  return nullptr;
}

// The recipients of the JSON serialisation: the general one's "recipients", or the flattened
// one's "header" and "encrypted_key".
ovrt::Error ParseRecipients(const Members& m, Parsed* p) {
  const std::string_view recipients = m[kRecipients].value;
  if (recipients.empty()) return AddRecipient(m[kHeader], m[kEncryptedKey], p);  // flattened
  if (!m[kHeader].value.empty() || !m[kEncryptedKey].value.empty()) {
    return Malformed("\"recipients\" together with \"header\" or \"encrypted_key\"");
  }
  if (recipients.front() != '[') return Malformed("\"recipients\" is not a non-empty array");
  return ReadRecipients(recipients, p);
}

}  // namespace

ovrt::Error ParseJSON(std::string_view text, Parsed* p) {
  ovrt::Room* room = p->room;
  Members m;
  Top top = Top::kNone;
  ovrt::json::Refusal refusal;
  const auto note = [&](const Child& c) { Note(c, kProtected, kNames, m); };
  const ovrt::json::Status s = ReadChildren(text, room, note, &top, &refusal);
  if (s == ovrt::json::Status::kNoRoom) return ovrt::ErrNoRoom;
  if (s != ovrt::json::Status::kRead || top != Top::kObject) {
    return NotAnObject("", text, p->textAt, s, refusal, top);
  }

  // The protected header's bound is checked on its value's length, counted in place, before the
  // value is copied (a value with escapes is), so that no more than the bound is ever copied.
  const Child& protectedMember = m[kProtected];
  if (!protectedMember.value.empty() && protectedMember.value.front() == '"' &&
      ovrt::json::ValueSize(protectedMember.string) > kMaxHeaderBytes) {
    return TooLong("protected header");
  }
  bool hasProtected = false;
  if (ovrt::Error err = StringMember(m, kProtected, false, &p->protectedOwned, &p->protected64, &hasProtected)) return err;
  if (hasProtected) {
    if (p->protected64.empty()) return Malformed("empty protected header");
    if (ovrt::Error err = ParseProtected(p)) return err;
  }
  if (!m[kUnprotected].value.empty()) {
    if (m[kUnprotected].value.front() != '{') return Malformed("member \"unprotected\" is not an object");
    p->hasShared = true;
    if (ovrt::Error err = ReadHeader(m[kUnprotected].value, "unprotected header", room, &p->shared)) return err;
  }
  if (ovrt::Error err = StringMember(m, kAAD, false, &p->aadOwned, &p->aad64, &p->hasAAD)) return err;
  if (ovrt::Error err = StringMember(m, kIV, true, &p->ivOwned, &p->iv64)) return err;
  if (ovrt::Error err = StringMember(m, kCiphertext, true, &p->ciphertextOwned, &p->ciphertext64)) return err;
  if (ovrt::Error err = StringMember(m, kTag, true, &p->tagOwned, &p->tag64)) return err;

  return ParseRecipients(m, p);
}

// Header names must be disjoint across the three headers (not only the ones read). A name found
// twice is reported, as written, as the least name that the first pair of headers sharing one
// (protected and shared, protected and the recipient's, shared and the recipient's) has in common.
ovrt::Error Shared(const Header& a, const Header& b) {
  // Each name of the smaller looked up in the larger: the cost stays with the recipient's header
  // when the other two are large and checked once per recipient.
  const Header& small = a.members.size() <= b.members.size() ? a : b;
  const Header& large = &small == &a ? b : a;
  for (const Member& m : small.members.v()) {
    if (Param(&large, m.name) != nullptr) {
      return Malformed("header parameter \"" + Quoted(m.written.body) + "\" occurs twice");
    }
  }
  return nullptr;
}

// The header checks of one recipient, made before anything is decrypted: *ours tells whether it
// uses the key management algorithm `keyAlg`, and *compressed is set when its content is.
ovrt::Error CheckRecipient(const Parsed& p, const Recipient& r, const std::string& keyAlg, bool* ours,
                           bool* compressed) {
  *ours = false;
  Header own(p.room);
  if (!r.header.empty()) {
    if (ovrt::Error err = ReadHeader(r.header, "recipient header", p.room, &own)) return err;
  }
  const Header* const headers[3] = {&p.protectedHeader, p.hasShared ? &p.shared : nullptr,
                                    r.header.empty() ? nullptr : &own};
  // The protected and the shared header were found disjoint before the first recipient.
  if (!r.header.empty()) {
    if (ovrt::Error e = Shared(p.protectedHeader, own)) return e;
    if (p.hasShared) {
      if (ovrt::Error e = Shared(p.shared, own)) return e;
    }
  }
  const Member* alg = HeaderParam(headers, "alg");
  if (alg == nullptr || alg->value.front() != '"') return Malformed("missing or invalid \"alg\"");
  if (!IsString(alg, keyAlg)) return nullptr;

  const Member* enc = HeaderParam(headers, "enc");
  if (enc == nullptr || enc->value.front() != '"') return Malformed("missing or invalid \"enc\"");
  if (!IsString(enc, kContentAlg)) return Fail(ErrUnsupportedAlgorithm(), "content encryption " + Quoted(enc->value));
  if (const Member* zip = HeaderParam(headers, "zip")) {
    if (Param(&p.protectedHeader, "zip") == nullptr) return Malformed("\"zip\" outside the protected header");
    if (!IsString(zip, kCompressionAlg)) return Fail(ErrUnsupportedAlgorithm(), "compression " + Quoted(zip->value));
    *compressed = true;
  }
  if (HeaderParam(headers, "crit") != nullptr) return Malformed("critical header extensions are not supported");
  *ours = true;
  return nullptr;
}

ovrt::Error DecodeContent(const Parsed& p, Content* c) {
  size_t ivLen = 0, tagLen = 0, ignored = 0;
  if (!B64Length(p.iv64, &ivLen)) return Malformed("iv is not base64url");
  if (!B64Length(p.tag64, &tagLen)) return Malformed("tag is not base64url");
  if (ivLen != kIVBytes) return Malformed("iv is not 96 bits");
  if (tagLen != kTagBytes) return Malformed("authentication tag is not 128 bits");
  if (!ovrt::base64::DecodeInto(p.iv64, ovrt::base64::Alphabet::URL, c->iv) ||
      !ovrt::base64::DecodeInto(p.tag64, ovrt::base64::Alphabet::URL, c->tag)) {
    return Malformed("iv or tag is not base64url");  // checked above: not reached
  }
  if (p.hasAAD && !B64Length(p.aad64, &ignored)) return Malformed("aad is not base64url");
  return nullptr;
}

}  // namespace ovapi::utils::jwe
