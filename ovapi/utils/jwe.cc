// Decryption of JSON Web Encryption objects (compact and JSON serialisation) with RSA-OAEP-256
// key management, A256GCM content encryption and optional raw-DEFLATE compression.
//
// What opening takes is asked of the thread's room (runtime/room.h) before it is taken, in the
// allocator's bytes. The JSON texts are read in place: a scanner checks the whole text (valid
// JSON, no member name repeated in any object) and gives the members opening uses as views of the
// text, so that a document holds no parsed tree; what the scan keeps while it runs (the names of
// the open objects, one bit per open container) grows through lists counted as they grow.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "ovapi/utils/crypto_internal.h"
#include "runtime/base64.h"
#include "runtime/room.h"

namespace ovapi::utils {
namespace {

constexpr size_t kCEKBytes = 32;  // A256GCM
constexpr size_t kIVBytes = 12;
constexpr size_t kTagBytes = 16;
// The largest header, protected (as encoded) or not (as written): a real one is under 200 bytes.
constexpr size_t kMaxHeaderBytes = size_t{16} << 10;
// The longest piece of input quoted in an error's text.
constexpr size_t kMaxQuoted = 64;
// What OpenSSL allocates for itself while it opens one batch (the RSA operation's contexts and
// numbers, the cipher's context), asked of the room before the RSA operation and given back after.
// OpenSSL's blocks cannot be counted one by one without replacing its allocator for the whole
// process, so this is a reserve: metered, one operation took 4.5 KiB with a 2048-bit key and
// 12.3 KiB with a 4096-bit one, and the first on a key not prepared for the thread (its blinding
// values made) 9.9 and 23.6 KiB; decode_room_check.cc meters it against the room.
constexpr size_t kOpenSSLPerModulusByte = 48;
constexpr size_t kOpenSSLFixed = 4096;

ovrt::Error Malformed(std::string_view detail) { return Fail(ErrMalformedJWE(), detail); }

// At most kMaxQuoted bytes of `text`, for an error's text.
std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  return std::string(text.substr(0, kMaxQuoted)) + "...";
}

// ---- what opening holds ----

// A list that opening keeps while it runs, its buffer asked of the room (null for none) before it
// is taken, its growth holding the old buffer and the new one at once; given back when it goes.
// T is trivially copyable.
template <class T>
class Held {
 public:
  explicit Held(ovrt::Room* room) : room_(room) {}
  ~Held() {
    if (room_ != nullptr) room_->Give(counted_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Room for n elements in all, exactly; false when the room refuses it.
  [[nodiscard]] bool Reserve(size_t n) {
    if (n <= v_.capacity()) return true;
    if (n > SIZE_MAX / sizeof(T)) return false;
    if (room_ == nullptr) {
      v_.reserve(n);
      return true;
    }
    const size_t block = ovrt::AllocatorBlock(n * sizeof(T));
    if (!room_->Take(block)) return false;
    v_.reserve(n);
    room_->Give(counted_);
    counted_ = block;
    return true;
  }
  [[nodiscard]] bool Push(const T& x) {
    if (v_.size() == v_.capacity() && !Reserve(std::max<size_t>(4, v_.size() * 2))) return false;
    v_.push_back(x);
    return true;
  }
  // The buffer becomes the caller's, still counted as held.
  void Keep(std::vector<T>* out) {
    out->swap(v_);
    counted_ = 0;
  }
  void Pop() { v_.pop_back(); }
  void Truncate(size_t n) { v_.resize(n); }
  void Clear() { v_.clear(); }
  std::vector<T>& v() { return v_; }
  const std::vector<T>& v() const { return v_; }

 private:
  ovrt::Room* room_;
  std::vector<T> v_;
  size_t counted_ = 0;
};

// ---- base64url ----

// The length that base64url text `s` decodes to, the whole text checked first; false when it is
// not base64url.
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

// ---- JSON read in place ----

// A JSON string as written: the bytes between its quotes, escapes unresolved.
struct Str {
  std::string_view raw;
  bool escaped = false;  // raw holds a backslash
};

Str StrOf(std::string_view quoted) {
  Str s{quoted.substr(1, quoted.size() - 2)};
  s.escaped = s.raw.find('\\') != std::string_view::npos;
  return s;
}

unsigned Hex4(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return UINT_MAX;
    }
  }
  return v;
}

// The bytes of a checked JSON string's value, escapes resolved (UTF-8), one at a time.
class StrBytes {
 public:
  explicit StrBytes(const Str& s) : p_(s.raw.data()), end_(s.raw.data() + s.raw.size()) {}
  bool Next(uint8_t* b) {
    if (at_ < pending_) {
      *b = buf_[at_++];
      return true;
    }
    if (p_ == end_) return false;
    if (*p_ != '\\') {
      *b = static_cast<uint8_t>(*p_++);
      return true;
    }
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case 'b': *b = '\b'; return true;
      case 'f': *b = '\f'; return true;
      case 'n': *b = '\n'; return true;
      case 'r': *b = '\r'; return true;
      case 't': *b = '\t'; return true;
      case 'u': break;
      default: *b = static_cast<uint8_t>(c); return true;
    }
    unsigned cp = Hex4(p_);
    p_ += 4;
    if (cp >= 0xd800 && cp <= 0xdbff) {  // a high surrogate, followed by its low one (checked)
      cp = 0x10000 + ((cp - 0xd800) << 10) + (Hex4(p_ + 2) - 0xdc00);
      p_ += 6;
    }
    pending_ = 0;
    if (cp < 0x80) {
      buf_[pending_++] = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      buf_[pending_++] = static_cast<uint8_t>(0xc0 | (cp >> 6));
      buf_[pending_++] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      buf_[pending_++] = static_cast<uint8_t>(0xe0 | (cp >> 12));
      buf_[pending_++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
      buf_[pending_++] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
    } else {
      buf_[pending_++] = static_cast<uint8_t>(0xf0 | (cp >> 18));
      buf_[pending_++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3f));
      buf_[pending_++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
      buf_[pending_++] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
    }
    at_ = 1;
    *b = buf_[0];
    return true;
  }

 private:
  const char* p_;
  const char* end_;
  uint8_t buf_[4] = {};
  int pending_ = 0, at_ = 0;
};

// Orders strings by their values' bytes.
int Compare(const Str& a, const Str& b) {
  if (!a.escaped && !b.escaped) {
    const int c = a.raw.compare(b.raw);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  StrBytes x(a), y(b);
  for (;;) {
    uint8_t u = 0, v = 0;
    const bool more = x.Next(&u), other = y.Next(&v);
    if (!more || !other) return more ? 1 : other ? -1 : 0;
    if (u != v) return u < v ? -1 : 1;
  }
}
bool Equals(const Str& a, std::string_view plain) {
  if (!a.escaped) return a.raw == plain;
  return Compare(a, Str{plain}) == 0;
}

// The value of a string, escapes resolved: a view of the text, or of `owned` (asked of the room)
// when it has escapes.
ovrt::Error Unescaped(const Str& s, Held<char>* owned, std::string_view* out) {
  if (!s.escaped) {
    *out = s.raw;
    return nullptr;
  }
  size_t n = 0;
  uint8_t b = 0;
  for (StrBytes it(s); it.Next(&b);) ++n;
  if (!owned->Reserve(n)) return ovrt::ErrNoRoom;
  owned->Clear();
  for (StrBytes it(s); it.Next(&b);) owned->v().push_back(static_cast<char>(b));
  *out = std::string_view(owned->v().data(), owned->v().size());
  return nullptr;
}

// Whether a JSON number (checked for its grammar) is finite as a double, as a reader that turns
// it into one must have it.
bool FiniteNumber(std::string_view num) {
  size_t i = num[0] == '-' ? 1 : 0;
  const size_t intStart = i;
  while (i < num.size() && num[i] >= '0' && num[i] <= '9') ++i;
  const size_t intEnd = i;
  size_t fracStart = i, fracEnd = i;
  if (i < num.size() && num[i] == '.') {
    fracStart = ++i;
    while (i < num.size() && num[i] >= '0' && num[i] <= '9') ++i;
    fracEnd = i;
  }
  long long exp = 0;
  if (i < num.size()) {  // 'e' or 'E'
    ++i;
    bool neg = false;
    if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
    for (; i < num.size(); ++i) exp = std::min<long long>(exp * 10 + (num[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // The decimal order of the first significant digit.
  long long order = 0;
  size_t first = intStart;
  while (first < intEnd && num[first] == '0') ++first;
  if (first < intEnd) {
    order = static_cast<long long>(intEnd - first) - 1;
  } else {
    size_t f = fracStart;
    while (f < fracEnd && num[f] == '0') ++f;
    if (f == fracEnd) return true;  // zero
    order = -static_cast<long long>(f - fracStart) - 1;
  }
  order += exp;
  if (order < DBL_MAX_10_EXP) return true;
  if (order > DBL_MAX_10_EXP) return false;
  // At the largest order: the significant digits decide.
  char buf[64];
  size_t n = 0;
  for (size_t k = intStart; k < fracEnd && n < 40; ++k) {
    if (num[k] == '.') continue;
    if (n == 0 && num[k] == '0') continue;
    buf[n++] = num[k];
    if (n == 1) buf[n++] = '.';
  }
  std::snprintf(buf + n, sizeof buf - n, "e%d", DBL_MAX_10_EXP);
  return std::isfinite(std::strtod(buf, nullptr));
}

enum class Scanned : uint8_t { kOk, kBad, kNoRoom };

// A member of a scanned object (name and value as written), or an element of a scanned array.
struct Child {
  Str name;
  std::string_view value;
};

// Checks the JSON text `t` (one value, blanks around it) and gives each direct member (when the
// value is an object) or element (an array) to `child`, which returns false to stop the scan as
// bad. The value must be an object when `object`, else an array. Every object inside is checked
// for a member name given twice.
template <class OnChild>
Scanned ScanJSON(std::string_view t, bool object, ovrt::Room* room, OnChild&& child) {
  const size_t n = t.size();
  size_t i = 0;
  Held<uint64_t> kinds(room);  // one bit per open container: 1 for an object
  Held<size_t> starts(room);   // per open object: where its names begin in `names`
  Held<Str> names(room);       // the names of the open objects' members so far
  size_t depth = 0;
  size_t childStart = 0;
  Str childName;
  const auto ws = [&] {
    while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  const auto isObject = [&] { return (kinds.v()[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1; };
  // A string at t[i] (its quote): checked, escapes and UTF-8 both.
  const auto string = [&](Str* out) {
    const size_t start = ++i;
    bool escaped = false;
    while (i < n) {
      const auto c = static_cast<uint8_t>(t[i]);
      if (c == '"') {
        *out = Str{t.substr(start, i - start), escaped};
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (i + 1 >= n) return false;
        const char e = t[i + 1];
        if (e == 'u') {
          if (i + 6 > n) return false;
          const unsigned cp = Hex4(t.data() + i + 2);
          if (cp == UINT_MAX || (cp >= 0xdc00 && cp <= 0xdfff)) return false;
          i += 6;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (i + 6 > n || t[i] != '\\' || t[i + 1] != 'u') return false;
            const unsigned lo = Hex4(t.data() + i + 2);
            if (lo == UINT_MAX || lo < 0xdc00 || lo > 0xdfff) return false;
            i += 6;
          }
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++i;
        continue;
      }
      // UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
      size_t len = 0;
      uint8_t lo = 0x80, hi = 0xbf;
      if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
      } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
      } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
      } else {
        return false;
      }
      if (i + len > n) return false;
      const auto c1 = static_cast<uint8_t>(t[i + 1]);
      if (c1 < lo || c1 > hi) return false;
      for (size_t k = 2; k < len; ++k) {
        const auto ck = static_cast<uint8_t>(t[i + k]);
        if (ck < 0x80 || ck > 0xbf) return false;
      }
      i += len;
    }
    return false;
  };
  const auto digits = [&] {
    const size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  const auto number = [&] {
    const size_t start = i;
    if (t[i] == '-') ++i;
    if (i < n && t[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < n && t[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return FiniteNumber(t.substr(start, i - start));
  };
  const auto literal = [&](std::string_view word) {
    if (t.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  // A member's name and its colon, the object's being open.
  const auto name = [&]() -> Scanned {
    ws();
    Str s;
    if (i >= n || t[i] != '"' || !string(&s)) return Scanned::kBad;
    ws();
    if (i >= n || t[i] != ':') return Scanned::kBad;
    ++i;
    if (!names.Push(s)) return Scanned::kNoRoom;
    if (depth == 1) childName = s;
    return Scanned::kOk;
  };
  const auto open = [&](bool obj) -> Scanned {
    if (depth % 64 == 0 && !kinds.Push(0)) return Scanned::kNoRoom;
    uint64_t& w = kinds.v()[depth / 64];
    const uint64_t bit = uint64_t{1} << (depth % 64);
    w = obj ? (w | bit) : (w & ~bit);
    ++depth;
    if (obj && !starts.Push(names.v().size())) return Scanned::kNoRoom;
    return Scanned::kOk;
  };
  // Closes the innermost container; false when one of its member names is given twice.
  const auto close = [&] {
    if (isObject()) {
      const size_t from = starts.v().back();
      starts.Pop();
      auto& v = names.v();
      std::sort(v.begin() + static_cast<ptrdiff_t>(from), v.end(),
                [](const Str& a, const Str& b) { return Compare(a, b) < 0; });
      for (size_t k = from + 1; k < v.size(); ++k) {
        if (Compare(v[k - 1], v[k]) == 0) return false;
      }
      names.Truncate(from);
    }
    if (depth % 64 == 1) kinds.Pop();
    --depth;
    return true;
  };

  ws();
  if (i >= n || t[i] != (object ? '{' : '[')) return Scanned::kBad;
  bool expectValue = true;
  for (;;) {
    ws();
    if (i >= n) return Scanned::kBad;
    if (expectValue) {
      if (depth == 1) childStart = i;
      const char c = t[i];
      if (c == '{' || c == '[') {
        if (Scanned s = open(c == '{'); s != Scanned::kOk) return s;
        ++i;
        ws();
        if (i < n && t[i] == (c == '{' ? '}' : ']')) {
          ++i;
          if (!close()) return Scanned::kBad;
        } else {
          if (c == '{') {
            if (Scanned s = name(); s != Scanned::kOk) return s;
          }
          continue;  // the container's first value
        }
      } else {
        Str s;
        bool ok = false;
        if (c == '"') {
          ok = string(&s);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number();
        } else if (c == 't') {
          ok = literal("true");
        } else if (c == 'f') {
          ok = literal("false");
        } else if (c == 'n') {
          ok = literal("null");
        }
        if (!ok) return Scanned::kBad;
      }
      expectValue = false;
      if (depth == 0) break;
      if (depth == 1 && !child(Child{childName, t.substr(childStart, i - childStart)})) return Scanned::kBad;
      continue;
    }
    const char c = t[i++];
    if (c == ',') {
      if (isObject()) {
        if (Scanned s = name(); s != Scanned::kOk) return s;
      }
      expectValue = true;
    } else if (c == (isObject() ? '}' : ']')) {
      if (!close()) return Scanned::kBad;
      if (depth == 0) break;
      if (depth == 1 && !child(Child{childName, t.substr(childStart, i - childStart)})) return Scanned::kBad;
    } else {
      return Scanned::kBad;
    }
  }
  ws();
  return i == n ? Scanned::kOk : Scanned::kBad;
}

// A header: its members as written, in the order of their names.
using Header = Held<Child>;

ovrt::Error ReadHeader(std::string_view text, const char* what, Header* out) {
  if (text.size() > kMaxHeaderBytes) {
    return Malformed(std::string(what) + " is longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
  }
  bool room = true;
  const Scanned s = ScanJSON(text, true, ovrt::Room::Current(), [&](const Child& c) {
    room = out->Push(c);
    return room;
  });
  if (!room || s == Scanned::kNoRoom) return ovrt::ErrNoRoom;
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

// One recipient of the JWE: its per-recipient header as written (empty for none) and its
// encrypted key (base64url).
struct Recipient {
  std::string_view header;
  Str encryptedKey;
};

// The parts of a JWE in either serialisation, still base64url-encoded; the views point into the
// input, into the decoded protected header or into the copies of escaped strings.
struct Parsed {
  explicit Parsed(ovrt::Room* room)
      : protectedRaw(room), protectedHeader(room), shared(room), recipients(room), protectedOwned(room),
        aadOwned(room), ivOwned(room), ciphertextOwned(room), tagOwned(room) {}
  std::string_view protected64;  // the protected header as sent (part of the AAD)
  Held<uint8_t> protectedRaw;    // ... decoded
  Header protectedHeader;
  bool hasShared = false;
  Header shared;  // the shared unprotected header
  Held<Recipient> recipients;
  bool hasAAD = false;
  std::string_view aad64;
  std::string_view iv64, ciphertext64, tag64;
  Held<char> protectedOwned, aadOwned, ivOwned, ciphertextOwned, tagOwned;
};

ovrt::Error ParseProtected(Parsed* p) {
  if (p->protected64.size() > kMaxHeaderBytes) {
    return Malformed("protected header is longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
  }
  if (ovrt::Error err = DecodeHeld(p->protected64, "protected header", &p->protectedRaw)) return err;
  const std::string_view text(reinterpret_cast<const char*>(p->protectedRaw.v().data()), p->protectedRaw.v().size());
  return ReadHeader(text, "protected header", &p->protectedHeader);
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

ovrt::Error ParseJSON(std::string_view text, Parsed* p) {
  ovrt::Room* room = ovrt::Room::Current();
  std::string_view m[kNames];  // each member's value as written; empty when absent
  const Scanned s = ScanJSON(text, true, room, [&](const Child& c) {
    for (int k = 0; k < kNames; ++k) {
      if (Equals(c.name, kMemberNames[k])) m[k] = c.value;
    }
    return true;
  });
  if (s == Scanned::kNoRoom) return ovrt::ErrNoRoom;
  if (s != Scanned::kOk) return Malformed("not a JSON object");

  bool hasProtected = false;
  if (ovrt::Error err = StringMember(m, kProtected, false, &p->protectedOwned, &p->protected64, &hasProtected)) return err;
  if (hasProtected) {
    if (p->protected64.empty()) return Malformed("empty protected header");
    if (ovrt::Error err = ParseProtected(p)) return err;
  }
  if (!m[kUnprotected].empty()) {
    if (m[kUnprotected].front() != '{') return Malformed("member \"unprotected\" is not an object");
    p->hasShared = true;
    if (ovrt::Error err = ReadHeader(m[kUnprotected], "unprotected header", &p->shared)) return err;
  }
  if (ovrt::Error err = StringMember(m, kAAD, false, &p->aadOwned, &p->aad64, &p->hasAAD)) return err;
  if (ovrt::Error err = StringMember(m, kIV, true, &p->ivOwned, &p->iv64)) return err;
  if (ovrt::Error err = StringMember(m, kCiphertext, true, &p->ciphertextOwned, &p->ciphertext64)) return err;
  if (ovrt::Error err = StringMember(m, kTag, true, &p->tagOwned, &p->tag64)) return err;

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

// The header checks of one recipient, made before anything is decrypted: *ours tells whether it
// uses the key management algorithm `keyAlg`, and *compressed is set when its content is.
ovrt::Error CheckRecipient(const Parsed& p, const Recipient& r, const std::string& keyAlg, bool* ours,
                           bool* compressed) {
  *ours = false;
  Header own(ovrt::Room::Current());
  if (!r.header.empty()) {
    if (ovrt::Error err = ReadHeader(r.header, "recipient header", &own)) return err;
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

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// RSAES-OAEP with SHA-256 and MGF1-SHA-256; `encrypted` is as long as the modulus. False on any
// failure.
bool UnwrapKey(EVP_PKEY* pkey, std::span<const uint8_t> encrypted, std::span<uint8_t> scratch,
               std::array<uint8_t, kCEKBytes>* cek) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  size_t outLen = scratch.size();
  bool ok = EVP_PKEY_decrypt(ctx.get(), scratch.data(), &outLen, encrypted.data(), encrypted.size()) == 1 &&
            outLen == kCEKBytes;
  if (ok) std::copy_n(scratch.begin(), kCEKBytes, cek->begin());
  OPENSSL_cleanse(scratch.data(), scratch.size());
  ERR_clear_error();
  return ok;
}

// AES-256-GCM decryption with tag check into `plain` (as long as the ciphertext; it may be the
// ciphertext itself). False when the tag does not verify; `plain` is then wiped.
bool OpenGCM(const std::array<uint8_t, kCEKBytes>& cek, const std::array<uint8_t, kIVBytes>& iv,
             std::initializer_list<std::string_view> aad, std::span<const uint8_t> ciphertext,
             const std::array<uint8_t, kTagBytes>& tag, std::span<uint8_t> plain) {
  constexpr size_t kChunk = size_t{1} << 30;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cek.data(), iv.data()) != 1) {
    ERR_clear_error();
    return false;
  }
  int len = 0;
  for (std::string_view piece : aad) {
    for (size_t off = 0; off < piece.size(); off += kChunk) {
      size_t n = std::min(kChunk, piece.size() - off);
      if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(piece.data()) + off,
                            static_cast<int>(n)) != 1) {
        ERR_clear_error();
        return false;
      }
    }
  }
  size_t written = 0;
  bool ok = true;
  for (size_t off = 0; ok && off < ciphertext.size(); off += kChunk) {
    size_t n = std::min(kChunk, ciphertext.size() - off);
    ok = EVP_DecryptUpdate(ctx.get(), plain.data() + written, &len, ciphertext.data() + off, static_cast<int>(n)) == 1;
    written += static_cast<size_t>(len);
  }
  uint8_t tagCopy[kTagBytes];
  std::copy(tag.begin(), tag.end(), tagCopy);
  uint8_t final[16];
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tagCopy) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), final, &len) == 1 && written == ciphertext.size();
  if (!ok) OPENSSL_cleanse(plain.data(), plain.size());
  ERR_clear_error();
  return ok;
}

// The inflater's own state and window, asked of the room (`opaque`, null for none) as zlib
// allocates them; each block keeps its size in a header for its freeing.
constexpr size_t kZHeader = 16;
voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  const size_t n = static_cast<size_t>(items) * size;
  auto* room = static_cast<ovrt::Room*>(opaque);
  if (room != nullptr && !room->Take(ovrt::AllocatorBlock(n + kZHeader))) return Z_NULL;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kZHeader));
  if (p == nullptr) {
    if (room != nullptr) room->Give(ovrt::AllocatorBlock(n + kZHeader));
    return Z_NULL;
  }
  std::memcpy(p, &n, sizeof n);
  return p + kZHeader;
}
void ZFree(voidpf opaque, voidpf address) {
  if (address == nullptr) return;
  auto* p = static_cast<unsigned char*>(address) - kZHeader;
  size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  if (auto* room = static_cast<ovrt::Room*>(opaque)) room->Give(ovrt::AllocatorBlock(n + kZHeader));
  std::free(p);
}

// zlib could not have its memory: refused by the room (ErrNoRoom), or by the allocator itself,
// which is reported as the allocation failure it is.
ovrt::Error ZMemError(ovrt::Room* room) {
  if (room != nullptr && room->Need() != 0) return ovrt::ErrNoRoom;
  throw std::bad_alloc();
}

// Raw DEFLATE (RFC 1951), inflated to at most `limit` bytes; the stream must end exactly at the
// end of the input. The buffer starts at `expected` bytes, or four times the input's size when
// that is 0, within the limit and, where a room is set, within what it has left (but not below
// the input's size); full, it doubles, each growth asked of the thread's room with the old buffer
// still held. Each buffer is reserved at exactly the size asked, and filled as the plaintext
// reaches it.
ovrt::Result<ovrt::Bytes> Inflate(std::span<const uint8_t> in, size_t limit, size_t expected = 0) {
  ovrt::Room* counter = ovrt::Room::Current();
  z_stream zs{};
  zs.zalloc = ZAlloc;
  zs.zfree = ZFree;
  zs.opaque = counter;
  if (const int rc = inflateInit2(&zs, -15); rc != Z_OK) {
    if (rc == Z_MEM_ERROR) return {{}, ZMemError(counter)};
    return {{}, Malformed("cannot start decompression")};
  }
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

  constexpr size_t kChunk = size_t{1} << 30;
  ovrt::Bytes out;
  size_t counted = 0;  // the buffer's block, as the room counts it
  struct GiveBack {
    ovrt::Room* counter;
    const size_t& counted;
    bool kept = false;
    ~GiveBack() {
      if (counter != nullptr && !kept) counter->Give(counted);
    }
  } giveBack{counter, counted};
  size_t outPos = 0;
  // A buffer of room for n bytes that keeps the first outPos of the old one. Its room is reserved,
  // not filled: the buffer's size grows by kStep as the plaintext fills it (zero-filled just
  // before it is written), so that the pages of room the plaintext does not reach are never
  // touched.
  auto grow = [&](size_t n) {
    ovrt::Bytes next;
    if (counter != nullptr) {
      const size_t block = ovrt::AllocatorBlock(n);
      if (!counter->Take(block)) return false;
      next.reserve(n);
      next.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(outPos));
      out.swap(next);
      ovrt::Bytes().swap(next);
      counter->Give(counted);
      counted = block;
      return true;
    }
    next.reserve(n);
    next.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(outPos));
    out.swap(next);
    return true;
  };
  constexpr size_t kStep = size_t{256} << 10;

  size_t first = expected != 0 ? expected : (in.size() > SIZE_MAX / 4 ? SIZE_MAX : in.size() * 4);
  first = std::max<size_t>(first, 4096);
  if (counter != nullptr && counter->Limit() > counter->Held() && counter->Limit() - counter->Held() < SIZE_MAX / 4) {
    // Within what the room has left (less a block's header and page), so that the first buffer
    // asks for no more room than the batch may well need; a buffer below the input's size would
    // only grow at once.
    const size_t left = counter->Limit() - counter->Held();
    first = std::min(first, std::max(left > 8192 ? left - 8192 : 0, in.size()));
  }
  first = std::min(first, limit);
  if (first == 0) first = 1;
  if (!grow(first)) return {{}, ovrt::ErrNoRoom};

  const auto tooLarge = [&] { return ovrt::Result<ovrt::Bytes>{{}, Fail(ErrInflatedTooLarge(), std::to_string(limit) + " bytes")}; };
  size_t inPos = 0;
  for (;;) {
    if (zs.avail_in == 0 && inPos < in.size()) {
      size_t n = std::min(kChunk, in.size() - inPos);
      zs.next_in = const_cast<Bytef*>(in.data() + inPos);
      zs.avail_in = static_cast<uInt>(n);
      inPos += n;
    }
    if (outPos == out.size() && out.size() < out.capacity()) out.resize(std::min(out.capacity(), outPos + kStep));
    int rc = Z_OK;
    if (outPos == out.size()) {
      // Full: a few bytes more tell whether the stream goes on before the buffer grows.
      uint8_t probe[64];
      zs.next_out = probe;
      zs.avail_out = sizeof probe;
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t produced = sizeof probe - zs.avail_out;
      if (produced != 0) {
        if (produced > limit - outPos) return tooLarge();
        const size_t want = rc == Z_STREAM_END ? outPos + produced
                                               : std::min(limit, std::max(outPos + produced, out.capacity() * 2));
        if (!grow(want)) return {{}, ovrt::ErrNoRoom};
        out.resize(std::min(out.capacity(), outPos + std::max(produced, kStep)));
        std::memcpy(out.data() + outPos, probe, produced);
        outPos += produced;
      }
    } else {
      const size_t room = std::min(kChunk, out.size() - outPos);
      zs.next_out = out.data() + outPos;
      zs.avail_out = static_cast<uInt>(room);
      rc = inflate(&zs, Z_NO_FLUSH);
      outPos += room - zs.avail_out;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) return {{}, ZMemError(counter)};
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inPos == in.size() && zs.avail_out != 0) {
      return {{}, Malformed("compressed payload is truncated")};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {{}, Malformed("compressed payload is not raw DEFLATE")};
  }
  if (zs.avail_in != 0 || inPos != in.size()) return {{}, Malformed("data after the compressed payload")};
  out.resize(outPos);
  giveBack.kept = true;
  return {std::move(out), nullptr};
}

// What every recipient shares: the IV and the tag, decoded and checked.
struct Content {
  std::array<uint8_t, kIVBytes> iv{};
  std::array<uint8_t, kTagBytes> tag{};
};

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

}  // namespace

ovrt::Result<OpenedJWE> OpenJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data) {
  if (decOpts == nullptr) return {{}, Fail(ErrInvalidJWK(), "no decryption key")};
  if (decOpts->keyErr_) return {{}, decOpts->keyErr_};
  if (decOpts->KeyAlg() != kKeyAlg) {
    return {{}, Fail(ErrUnsupportedAlgorithm(), "key management algorithm \"" + decOpts->KeyAlg() + "\"")};
  }

  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return {{}, Malformed("empty input")};

  // Everything below is asked of the room before it is taken; only the content stays.
  ovrt::Room* room = ovrt::Room::Current();
  Parsed p(room);
  ovrt::Error err = text.front() == '{' ? ParseJSON(text, &p) : ParseCompact(text, &p);
  if (err) return {{}, err};

  // Recipients whose key management algorithm is ours; every header check is made before any
  // decryption.
  Held<const Recipient*> candidates(room);
  bool compressed = false;
  if (p.hasShared) {
    if ((err = Shared(p.protectedHeader, p.shared))) return {{}, err};
  }
  for (const Recipient& r : p.recipients.v()) {
    bool ours = false;
    if ((err = CheckRecipient(p, r, decOpts->KeyAlg(), &ours, &compressed))) return {{}, err};
    if (ours && !candidates.Push(&r)) return {{}, ovrt::ErrNoRoom};
  }
  if (candidates.v().empty()) {
    return {{}, Fail(ErrUnsupportedAlgorithm(), "no recipient uses \"" + Quoted(decOpts->KeyAlg()) + "\"")};
  }

  Content content;
  if ((err = DecodeContent(p, &content))) return {{}, err};
  // The ciphertext, decrypted in place where one recipient is tried; several decrypt into a
  // buffer of their own, since a failed try spoils what it decrypted.
  Held<uint8_t> ciphertext(room);
  if ((err = DecodeHeld(p.ciphertext64, "ciphertext", &ciphertext))) return {{}, err};
  const bool inPlace = candidates.v().size() == 1;
  Held<uint8_t> plain(room);
  if (!inPlace && !plain.Reserve(ciphertext.v().size())) return {{}, ovrt::ErrNoRoom};
  // The key's unwrapping: the encrypted key, OpenSSL's room for its result, and what OpenSSL
  // allocates for itself.
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(decOpts->key_->pkey));
  Held<uint8_t> encryptedKey(room), scratch(room);
  if (!encryptedKey.Reserve(modulus) || !scratch.Reserve(modulus)) return {{}, ovrt::ErrNoRoom};
  scratch.v().resize(modulus);
  const size_t openssl = kOpenSSLFixed + kOpenSSLPerModulusByte * modulus;
  if (room != nullptr && !room->Take(openssl)) return {{}, ovrt::ErrNoRoom};
  struct GiveBack {
    ovrt::Room* room;
    size_t n;
    ~GiveBack() {
      if (room != nullptr) room->Give(n);
    }
  } opensslBack{room, room != nullptr ? openssl : 0};

  // Tries the candidates' encrypted keys in turn. A key that does not unwrap is replaced by a
  // random one, so that a bad key and a bad tag fail alike and at the same point (no padding
  // oracle); a key whose length is not the modulus's (which anyone can see) is not tried.
  bool opened = false;
  Held<char> keyOwned(room);
  for (const Recipient* r : candidates.v()) {
    std::string_view key64;
    if ((err = Unescaped(r->encryptedKey, &keyOwned, &key64))) return {{}, err};
    size_t keyLen = 0;
    if (!B64Length(key64, &keyLen)) return {{}, Malformed("encrypted_key is not base64url")};
    if (keyLen != modulus) continue;
    encryptedKey.v().resize(modulus);
    if (!ovrt::base64::DecodeInto(key64, ovrt::base64::Alphabet::URL, encryptedKey.v())) {
      return {{}, Malformed("encrypted_key is not base64url")};  // checked above: not reached
    }
    std::array<uint8_t, kCEKBytes> cek{};
    if (!UnwrapKey(decOpts->key_->pkey, encryptedKey.v(), scratch.v(), &cek)) {
      if (RAND_bytes(cek.data(), static_cast<int>(cek.size())) != 1) {
        ERR_clear_error();
        cek.fill(0);
      }
    }
    std::vector<uint8_t>& out = inPlace ? ciphertext.v() : plain.v();
    if (!inPlace) out.resize(ciphertext.v().size());
    const std::string_view dot = p.hasAAD ? "." : "";
    opened = OpenGCM(cek, content.iv, {p.protected64, dot, p.hasAAD ? p.aad64 : std::string_view()},
                     ciphertext.v(), content.tag, out);
    OPENSSL_cleanse(cek.data(), cek.size());
    if (opened) break;
  }
  if (!opened) return {{}, Fail(ErrDecryptionFailed(), "the content does not decrypt with this key")};
  ovrt::Bytes result;
  (inPlace ? ciphertext : plain).Keep(&result);
  return {OpenedJWE{std::move(result), compressed}, nullptr};
}

ovrt::Result<ovrt::Bytes> InflateJWE(std::span<const uint8_t> content, size_t maxInflatedSize, size_t expectedSize) {
  return Inflate(content, std::min(maxInflatedSize, kMaxInflatedSize), expectedSize);
}

ovrt::Result<ovrt::Bytes> DecryptJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data,
                                     size_t maxInflatedSize) {
  auto [opened, err] = OpenJWE(decOpts, data);
  if (err) return {{}, err};
  if (!opened.compressed) return {std::move(opened.content), nullptr};
  return InflateJWE(opened.content, maxInflatedSize);
}

}  // namespace ovapi::utils
