// Reading the JSON texts of a JWE in place: a scanner checks the whole text (valid JSON, no member
// name repeated in any object) and gives the members opening uses as views of the text, so that a
// document holds no parsed tree; what the scan keeps while it runs (the names of the open objects,
// one bit per open container) grows through lists counted as they grow. Internal to
// ovapi/utils.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/room.h"

namespace ovapi::utils::jwe {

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

// ---- JSON read in place ----

// A JSON string as written: the bytes between its quotes, escapes unresolved.
struct Str {
  std::string_view raw;
  bool escaped = false;  // raw holds a backslash
};

Str StrOf(std::string_view quoted);

// The value of four hex digits, UINT_MAX when one is not a hex digit.
unsigned Hex4(const char* p);

// Orders strings by their values' bytes.
int Compare(const Str& a, const Str& b);
bool Equals(const Str& a, std::string_view plain);

// The length of a string's value, escapes resolved, counted without copying it.
size_t ValueLength(const Str& s);

// The value of a string, escapes resolved: a view of the text, or of `owned` (asked of the room)
// when it has escapes.
ovrt::Error Unescaped(const Str& s, Held<char>* owned, std::string_view* out);

// Whether a JSON number (checked for its grammar) is finite as a double, as a reader that turns
// it into one must have it.
bool FiniteNumber(std::string_view num);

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

}  // namespace ovapi::utils::jwe
