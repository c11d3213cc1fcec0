// The JSON texts of a JWE read in place (jwe_json.h).
#include "ovapi/utils/jwe_json.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ovapi::utils::jwe {
namespace {

// The bytes of a checked JSON string's value, escapes resolved (UTF-8), one at a time.
class StrBytes {
 public:
  // The string must already be checked: every escape complete and every surrogate paired. Next
  // reads past a backslash without testing the bounds.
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
    // The code point is encoded as one to four UTF-8 bytes by its range. For example, U+00E9 gives
    // 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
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
    // Byte 0 is returned now, so the next call starts at byte 1.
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

}  // namespace

// The surrounding quotes are stripped, so `quoted` must be at least two bytes long. The `escaped`
// flag lets callers skip decoding when there is no backslash.
Str StrOf(std::string_view quoted) {
  Str s{quoted.substr(1, quoted.size() - 2)};
  s.escaped = s.raw.find('\\') != std::string_view::npos;
  return s;
}

// Returns UINT_MAX for any non-hex character, a value no four hex digits can produce.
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

// Returns -1, 0 or 1. When either side has escapes, the decoded bytes are compared one at a time,
// and a proper prefix sorts first.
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

size_t ValueLength(const Str& s) {
  if (!s.escaped) return s.raw.size();
  size_t n = 0;
  uint8_t b = 0;
  for (StrBytes it(s); it.Next(&b);) ++n;
  return n;
}

ovrt::Error Unescaped(const Str& s, Held<char>* owned, std::string_view* out) {
  if (!s.escaped) {
    *out = s.raw;
    return nullptr;
  }
  // The exact length is reserved first, so the push_back loop never grows past what the room
  // granted. `out` then views `owned` until `owned` changes.
  const size_t n = ValueLength(s);
  if (!owned->Reserve(n)) return ovrt::ErrNoRoom;
  owned->Clear();
  uint8_t b = 0;
  for (StrBytes it(s); it.Next(&b);) owned->v().push_back(static_cast<char>(b));
  *out = std::string_view(owned->v().data(), owned->v().size());
  return nullptr;
}

// Tells whether a syntactically checked JSON number stays finite as a double. It works from the
// decimal order of the first significant digit plus the exponent. For example, "12.5e3" has order
// 1 + 3 = 4 and "0.005" has order -3.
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
  // In a checked number, anything left at this point is the exponent, starting at its 'e' or 'E'.
  if (i < num.size()) {  // 'e' or 'E'
    ++i;
    bool neg = false;
    if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
    // The exponent is clamped at 1e9, so its accumulation cannot overflow a long long.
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
  // An order below DBL_MAX_10_EXP is finite, and very small numbers only underflow toward zero. An
  // order above it always overflows.
  if (order < DBL_MAX_10_EXP) return true;
  if (order > DBL_MAX_10_EXP) return false;
  // At the largest order: the significant digits decide.
  char buf[64];
  size_t n = 0;
  // At the boundary order, the mantissa is rebuilt as d.ddd from up to 40 digits with exponent
  // DBL_MAX_10_EXP. strtod then decides: 1.7e308 stays finite, while 1.8e308 overflows to
  // infinity.
  for (size_t k = intStart; k < fracEnd && n < 40; ++k) {
    if (num[k] == '.') continue;
    if (n == 0 && num[k] == '0') continue;
    buf[n++] = num[k];
    if (n == 1) buf[n++] = '.';
  }
  std::snprintf(buf + n, sizeof buf - n, "e%d", DBL_MAX_10_EXP);
  return std::isfinite(std::strtod(buf, nullptr));
}

}  // namespace ovapi::utils::jwe
