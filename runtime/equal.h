// Equality of generated records.
//
// `Equal` of a record takes one untyped argument, EqualArg, which is one of:
//   - empty:                 EqualArg{} or nullptr;
//   - a reference:           a `const T*` or `std::shared_ptr<T>`, possibly null (a typed null);
//   - a value:               a record (or anything else) held by value.
// The argument keeps the dynamic type of what it refers to, so a record compared with a record of
// another type (or with a scalar) is unequal. Generated code starts every Equal with EqualStart.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace ovrt {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

class EqualArg {
 public:
  EqualArg() = default;
  EqualArg(std::nullptr_t) {}
  // A reference (typed, possibly null).
  template <class T>
  EqualArg(const T* p) : type_(TypeOf(p)), ptr_(p) {}
  template <class T, std::enable_if_t<!std::is_const_v<T>, int> = 0>
  EqualArg(T* p) : EqualArg(static_cast<const T*>(p)) {}
  template <class T>
  EqualArg(const std::shared_ptr<T>& p) : EqualArg(static_cast<const T*>(p.get())) {}
  // A value.
  template <class T, std::enable_if_t<!std::is_pointer_v<T> && !IsSharedPtr<std::decay_t<T>>::value &&
                                          !std::is_same_v<std::decay_t<T>, EqualArg> &&
                                          !std::is_same_v<std::decay_t<T>, std::nullptr_t>,
                                      int> = 0>
  EqualArg(const T& v) : type_(&typeid(v)), ptr_(&v), by_value_(true) {}

  bool Empty() const { return type_ == nullptr; }
  bool ByValue() const { return by_value_; }
  // Whether the argument refers to or holds a T (exactly that dynamic type).
  template <class T>
  bool Is() const {
    return type_ != nullptr && *type_ == typeid(T);
  }
  // The record referred to or held; null for a typed null. Only after Is<T>().
  template <class T>
  const T* Get() const {
    return static_cast<const T*>(ptr_);
  }

 private:
  template <class T>
  static const std::type_info* TypeOf(const T* p) {
    if constexpr (std::is_polymorphic_v<T>) {
      if (p != nullptr) return &typeid(*p);
    }
    return &typeid(T);
  }

  const std::type_info* type_ = nullptr;
  const void* ptr_ = nullptr;
  bool by_value_ = false;
};

// Steps 1 to 4 of every Equal: gives 0 or 1 when they decide, else -1 and the other record in *o.
template <class T>
int EqualStart(const T* m, const EqualArg& that, const T** o) {
  if (that.Empty()) return m == nullptr;
  if (!that.Is<T>()) return 0;
  *o = that.Get<T>();
  if (*o == nullptr) return m == nullptr;
  if (m == nullptr) return 0;
  return -1;
}

// Lists of scalars and strings: an absent list equals an empty one; doubles compare as numbers.
template <class T>
bool EqualList(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; i++) {
    if (!((*a)[i] == (*b)[i])) return false;
  }
  return true;
}

// Lists of records, compared element by element with `eq` (two null elements agree).
template <class T, class Eq>
bool EqualRecords(const std::optional<std::vector<std::shared_ptr<T>>>& a,
                  const std::optional<std::vector<std::shared_ptr<T>>>& b, Eq eq) {
  size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; i++) {
    if (!eq((*a)[i].get(), (*b)[i].get())) return false;
  }
  return true;
}

// Byte buffers: an absent buffer equals an empty one.
template <class B>
bool EqualBytes(const std::optional<B>& a, const std::optional<B>& b) {
  size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  return na == 0 || *a == *b;
}

// Maps: the same number of entries (an absent map has none) and, for every key of either map, the
// key present in the other with an agreeing value.
template <class V, class Eq>
bool EqualMap(const std::optional<std::map<std::string, V>>& a, const std::optional<std::map<std::string, V>>& b,
              Eq eq) {
  size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  for (const auto& [k, v] : *a) {
    auto it = b->find(k);
    if (it == b->end() || !eq(v, it->second)) return false;
  }
  return true;
}

// Maps from string to string.
inline bool EqualStringMap(const std::optional<std::map<std::string, std::string>>& a,
                           const std::optional<std::map<std::string, std::string>>& b) {
  return EqualMap(a, b, [](const std::string& x, const std::string& y) { return x == y; });
}
// Maps from string to records, the values compared with `eq` (two null values agree).
template <class T>
bool EqualRecordMap(const std::optional<std::map<std::string, std::shared_ptr<T>>>& a,
                    const std::optional<std::map<std::string, std::shared_ptr<T>>>& b, bool (*eq)(const T*, const T*)) {
  return EqualMap(a, b, [eq](const std::shared_ptr<T>& x, const std::shared_ptr<T>& y) { return eq(x.get(), y.get()); });
}

// A oneof: both unset agree; one unset disagrees; else the held wrapper's Equal.
template <class I>
bool EqualOneof(const std::shared_ptr<I>& a, const std::shared_ptr<I>& b) {
  if (!b) return !a;
  if (!a) return false;
  return a->Equal(EqualArg(b.get()));
}

}  // namespace ovrt
