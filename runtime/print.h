// Small templates that the generated text forms share (lists in both forms, zero values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrt {

// A static zero value of T, for getters on an absent record.
template <class T>
const T& ZeroOf() {
  static const T zero{};
  return zero;
}

namespace print {

// The start of a record's compact text: "&", the qualifier ("uuidpb." or none), the name, "{".
inline std::string RecordOpen(std::string_view qual, std::string_view name) {
  std::string s;
  s.reserve(2 + qual.size() + name.size());
  s += '&';
  s += qual;
  s += name;
  s += '{';
  return s;
}

// Compact form of a list of scalars or strings: "[a b c]"; absent and empty give "[]".
template <class T, class F>
void CompactList(std::string& s, const std::optional<std::vector<T>>& v, F f) {
  s += '[';
  if (v) {
    for (size_t i = 0; i < v->size(); i++) {
      if (i > 0) s += ' ';
      s += f((*v)[i]);
    }
  }
  s += ']';
}

// Source-like form of a list of scalars or strings: "[]int64{1, 2}", "[]int64{}", "[]int64(nil)".
template <class T, class F>
void SourceList(std::string& s, const std::optional<std::vector<T>>& v, std::string_view elem_type, F f) {
  s += "[]";
  s += elem_type;
  if (!v) {
    s += "(nil)";
    return;
  }
  s += '{';
  for (size_t i = 0; i < v->size(); i++) {
    if (i > 0) s += ", ";
    s += f((*v)[i]);
  }
  s += '}';
}

// Compact form of a list of records or of a map: `open` (such as "[]*Rec{"), then per element
// what `put(s, element)` appends and a ",", then "}"; absent and empty give `open` and "}".
template <class C, class Put>
void CompactElements(std::string& s, std::string_view open, const std::optional<C>& c, Put put) {
  s += open;
  if (c) {
    for (const auto& e : *c) {
      put(s, e);
      s += ',';
    }
  }
  s += '}';
}

}  // namespace print
}  // namespace ovrt
