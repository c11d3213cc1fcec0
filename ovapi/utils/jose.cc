// The JOSE structure of a JWE (jose.h).
#include "ovapi/utils/jose.h"

#include <algorithm>

#include "ovapi/utils/crypto_internal.h"
#include "runtime/base64.h"

namespace ovapi::utils::jwe {
namespace {

// The longest piece of input quoted in an error's text.
constexpr size_t kMaxQuoted = 64;

// A header (`what`) past kMaxHeaderBytes.
ovrt::Error TooLong(const char* what) {
  return Malformed(std::string(what) + " is longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
}

// A header's JSON text: one object, blanks around it and nothing else. A byte-order mark before it
// is refused (the JSON reader may ignore one or refuse it): no producer of a JWE writes one, and a
// header that readers could read two ways is not one to trust; a NUL or anything else after the
// object is refused alike.
ovrt::Error ReadHeader(std::string_view text, const char* what, ovrt::Room* room, Header* out) {
  if (text.size() > kMaxHeaderBytes) return TooLong(what);
  bool roomy = true;
  const Scanned s = ScanJSON(text, true, room, [&](const Child& c) {
    roomy = out->Push(c);
    return roomy;
  });
  if (!roomy || s == Scanned::kNoRoom) return ovrt::ErrNoRoom;
  if (s != Scanned::kOk) return Malformed(std::string(what) + " is not a JSON object");
  std::sort(out->v().begin(), out->v().end(), [](const Child& a, const Child& b) { return Compare(a.name, b.name) < 0; });
  return nullptr;
}

// A header's parameter, or null.
const Child* Param(const Header* h, std::string_view name) {
  if (h == nullptr) return nullptr;
  const Str key{name};
  auto it = std::lower_bound(h->v().begin(), h->v().end(), key,
                             [](const Child& a, const Str& k) { return Compare(a.name, k) < 0; });
  return it != h->v().end() && Compare(it->name, key) == 0 ? &*it : nullptr;
}

ovrt::Error ParseProtected(Parsed* p) {
  if (p->protected64.size() > kMaxHeaderBytes) return TooLong("protected header");
  if (ovrt::Error err = DecodeHeld(p->protected64, "protected header", &p->protectedRaw)) return err;
  const std::string_view text(reinterpret_cast<const char*>(p->protectedRaw.v().data()), p->protectedRaw.v().size());
  return ReadHeader(text, "protected header", p->room, &p->protectedHeader);
}

// The members of the JSON serialisation that opening reads.
enum MemberName { kProtected, kUnprotected, kAAD, kIV, kCiphertext, kTag, kRecipients, kHeader, kEncryptedKey, kNames };
constexpr const char* kMemberNames[kNames] = {"protected",  "unprotected", "aad",    "iv",           "ciphertext",
                                              "tag",        "recipients",  "header", "encrypted_key"};

// A string member's value (escapes resolved); `present` false when it is absent and not `required`.
ovrt::Error StringMember(const std::string_view (&m)[kNames], MemberName which, bool required, Held<char>* owned,
                         std::string_view* out, bool* present = nullptr) {
  const std::string_view v = m[which];
  if (present) *present = !v.empty();
  if (v.empty()) {
    if (required) return Malformed(std::string("missing member \"") + kMemberNames[which] + "\"");
    return nullptr;
  }
  if (v.front() != '"') return Malformed(std::string("member \"") + kMemberNames[which] + "\" is not a string");
  return Unescaped(StrOf(v), owned, out);
}

// The value of one header parameter from the union of the three headers (found disjoint); null
// when absent.
const Child* HeaderParam(const Header* const (&headers)[3], std::string_view name) {
  for (const Header* h : headers) {
    if (const Child* c = Param(h, name)) return c;
  }
  return nullptr;
}

// Whether a parameter's value is the JSON string `want`.
bool IsString(const Child* c, std::string_view want) {
  return c->value.front() == '"' && Equals(StrOf(c->value), want);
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
  if (!out->Reserve(len)) return ovrt::ErrNoRoom;
  // Within the room reserved: the decoder sizes its output to exactly that length.
  if (!ovrt::base64::Decode(s, ovrt::base64::Alphabet::URL, &out->v())) return malformed();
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
  if (!p->recipients.Push(Recipient{{}, Str{parts[1]}})) return ovrt::ErrNoRoom;
  p->iv64 = parts[2];
  p->ciphertext64 = parts[3];
  p->tag64 = parts[4];
  return nullptr;
}

namespace {

// The recipients of the JSON serialisation: the general one's "recipients", or the flattened
// one's "header" and "encrypted_key".
ovrt::Error ParseRecipients(const std::string_view (&m)[kNames], Parsed* p) {
  ovrt::Room* room = p->room;
  // A recipient's members: its header (an object) and its encrypted key (a string).
  const auto recipient = [&](std::string_view header, std::string_view key) -> ovrt::Error {
    Recipient r;
    if (!header.empty()) {
      if (header.front() != '{') return Malformed("member \"header\" is not an object");
      r.header = header;
    }
    if (!key.empty()) {
      if (key.front() != '"') return Malformed("member \"encrypted_key\" is not a string");
      r.encryptedKey = StrOf(key);
    }
    if (p->recipients.v().size() == kMaxRecipients) {
      return Malformed("more than " + std::to_string(kMaxRecipients) + " recipients");
    }
    if (!p->recipients.Push(r)) return ovrt::ErrNoRoom;
    return nullptr;
  };
  if (!m[kRecipients].empty()) {
    // General serialisation.
    if (!m[kHeader].empty() || !m[kEncryptedKey].empty()) {
      return Malformed("\"recipients\" together with \"header\" or \"encrypted_key\"");
    }
    if (m[kRecipients].front() != '[') return Malformed("\"recipients\" is not a non-empty array");
    ovrt::Error err;
    const Scanned r = ScanJSON(m[kRecipients], false, room, [&](const Child& c) {
      if (c.value.front() != '{') {
        err = Malformed("a recipient is not an object");
        return false;
      }
      std::string_view rm[2];
      const Scanned members = ScanJSON(c.value, true, room, [&](const Child& member) {
        if (Equals(member.name, "header")) rm[0] = member.value;
        if (Equals(member.name, "encrypted_key")) rm[1] = member.value;
        return true;
      });
      err = members == Scanned::kNoRoom ? ovrt::ErrNoRoom : recipient(rm[0], rm[1]);
      return err == nullptr;
    });
    if (err) return err;
    if (r == Scanned::kNoRoom) return ovrt::ErrNoRoom;
    if (r != Scanned::kOk) return Malformed("not a JSON object");
    if (p->recipients.v().empty()) return Malformed("\"recipients\" is not a non-empty array");
  } else {
    // Flattened serialisation.
    if (ovrt::Error err = recipient(m[kHeader], m[kEncryptedKey])) return err;
  }
  return nullptr;
}

}  // namespace

ovrt::Error ParseJSON(std::string_view text, Parsed* p) {
  ovrt::Room* room = p->room;
  std::string_view m[kNames];  // each member's value as written; empty when absent
  const Scanned s = ScanJSON(text, true, room, [&](const Child& c) {
    for (int k = 0; k < kNames; ++k) {
      if (Equals(c.name, kMemberNames[k])) m[k] = c.value;
    }
    return true;
  });
  if (s == Scanned::kNoRoom) return ovrt::ErrNoRoom;
  if (s != Scanned::kOk) return Malformed("not a JSON object");

  // The protected header's bound is checked on its value's length, counted in place, before the
  // value is copied (a value with escapes is), so that no more than the bound is ever copied.
  if (!m[kProtected].empty() && m[kProtected].front() == '"' && ValueLength(StrOf(m[kProtected])) > kMaxHeaderBytes) {
    return TooLong("protected header");
  }
  bool hasProtected = false;
  if (ovrt::Error err = StringMember(m, kProtected, false, &p->protectedOwned, &p->protected64, &hasProtected)) return err;
  if (hasProtected) {
    if (p->protected64.empty()) return Malformed("empty protected header");
    if (ovrt::Error err = ParseProtected(p)) return err;
  }
  if (!m[kUnprotected].empty()) {
    if (m[kUnprotected].front() != '{') return Malformed("member \"unprotected\" is not an object");
    p->hasShared = true;
    if (ovrt::Error err = ReadHeader(m[kUnprotected], "unprotected header", room, &p->shared)) return err;
  }
  if (ovrt::Error err = StringMember(m, kAAD, false, &p->aadOwned, &p->aad64, &p->hasAAD)) return err;
  if (ovrt::Error err = StringMember(m, kIV, true, &p->ivOwned, &p->iv64)) return err;
  if (ovrt::Error err = StringMember(m, kCiphertext, true, &p->ciphertextOwned, &p->ciphertext64)) return err;
  if (ovrt::Error err = StringMember(m, kTag, true, &p->tagOwned, &p->tag64)) return err;

  return ParseRecipients(m, p);
}

// Header names must be disjoint across the three headers (not only the ones read). A name found
// twice is reported as the least name that the first pair of headers sharing one (protected and
// shared, protected and the recipient's, shared and the recipient's) has in common.
ovrt::Error Shared(const Header& a, const Header& b) {
  // Each name of the smaller looked up in the larger: the cost stays with the recipient's header
  // when the other two are large and checked once per recipient.
  const Header& small = a.v().size() <= b.v().size() ? a : b;
  const Header& large = &small == &a ? b : a;
  for (const Child& c : small.v()) {
    auto it = std::lower_bound(large.v().begin(), large.v().end(), c.name,
                               [](const Child& x, const Str& k) { return Compare(x.name, k) < 0; });
    if (it != large.v().end() && Compare(it->name, c.name) == 0) {
      return Malformed("header parameter \"" + Quoted(c.name.raw) + "\" occurs twice");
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
  const Child* alg = HeaderParam(headers, "alg");
  if (alg == nullptr || alg->value.front() != '"') return Malformed("missing or invalid \"alg\"");
  if (!Equals(StrOf(alg->value), keyAlg)) return nullptr;

  const Child* enc = HeaderParam(headers, "enc");
  if (enc == nullptr || enc->value.front() != '"') return Malformed("missing or invalid \"enc\"");
  if (!IsString(enc, kContentAlg)) return Fail(ErrUnsupportedAlgorithm(), "content encryption " + Quoted(enc->value));
  if (const Child* zip = HeaderParam(headers, "zip")) {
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
