// The typed lists behind a frame's fields. All but interned text lists are laid out as the Arrow
// columns they are sent as, so that such a field costs what its Arrow column costs and the writer
// copies whole buffers; the writer lays an interned list's texts out element by element.
//
//   StringColumn       every string's bytes one after another, plus rows + 1 offsets into them
//                      (string i is data[offsets[i], offsets[i + 1])); or, made Interned, each
//                      distinct string once in that layout plus a small code per element.
//   NullableColumn<T>  the plain values (a StringColumn for strings, else std::vector<T>) with a
//                      validity bitmap: bit i (of byte i / 8, least significant first) is set when
//                      element i is present. A null element holds the zero value ("" for strings).
//
// Offsets are 64-bit so that a column may hold any amount of text; the Arrow writer narrows them
// to the format's 32 bits and refuses a column whose text does not fit.
//
//   host::data::StringColumn names{"a", "b"};
//   names.push_back("c");                        // names[2] == "c" (a std::string_view)
//   host::data::NullableColumn<double> v{0.5, std::nullopt};
//   v.push_back(1.5);                            // v[1] == std::nullopt, v.IsNull(1)
//   host::data::StringColumn pods = host::data::StringColumn::Interned();
//   pods.push_back("a"); pods.push_back("b"); pods.push_back("a");  // pods.Code(2) == 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace host::data {

// A read-only iterator over a column's elements by index; it yields elements by value.
template <class Column>
class ColumnIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::remove_cvref_t<decltype(std::declval<const Column&>()[0])>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  ColumnIterator() = default;
  ColumnIterator(const Column* c, size_t i) : c_(c), i_(i) {}
  value_type operator*() const { return (*c_)[i_]; }
  ColumnIterator& operator++() { ++i_; return *this; }
  ColumnIterator operator++(int) { ColumnIterator old = *this; ++i_; return old; }
  difference_type operator-(const ColumnIterator& o) const {
    return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
  }
  bool operator==(const ColumnIterator& o) const { return i_ == o.i_; }

 private:
  const Column* c_ = nullptr;
  size_t i_ = 0;
};

// A list of small unsigned codes, each held in as few bytes as the largest code so far needs: one
// up to 255, two up to 65,535, four beyond. Few distinct values over many rows cost a byte a row.
class SmallCodes {
 public:
  using Narrow = std::vector<uint8_t>;
  using Medium = std::vector<uint16_t>;
  using Wide = std::vector<uint32_t>;

  size_t size() const {
    return std::visit([](const auto& list) { return list.size(); }, list_);
  }
  uint32_t operator[](size_t i) const {
    if (const auto* narrow = std::get_if<Narrow>(&list_)) return (*narrow)[i];
    if (const auto* medium = std::get_if<Medium>(&list_)) return (*medium)[i];
    return std::get<Wide>(list_)[i];
  }
  void push_back(uint32_t code) {
    if (code > limit_) Widen(code);
    std::visit([&](auto& list) { list.push_back(As(list, code)); }, list_);
  }
  // Replaces code i (below size()).
  void Set(size_t i, uint32_t code) {
    if (code > limit_) Widen(code);
    std::visit([&](auto& list) { list[i] = As(list, code); }, list_);
  }
  // Truncates, or appends `code` up to n codes.
  void resize(size_t n, uint32_t code = 0) {
    if (n > size() && code > limit_) Widen(code);
    std::visit([&](auto& list) { list.resize(n, As(list, code)); }, list_);
  }
  // Room for n codes, kept when the codes grow wider.
  void reserve(size_t n);
  // Code i becomes the code at from[i] (below size()), for from.size() codes; the width is kept.
  void Gather(const std::vector<size_t>& from);
  // Calls f with the codes as they are held (a Narrow, Medium or Wide list), for loops over many.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(std::forward<F>(f), list_);
  }

 private:
  // Moves the codes into elements wide enough for `code`.
  void Widen(uint32_t code);
  // `code` as an element of `list`, which Widen has made wide enough for it.
  template <class List>
  static typename List::value_type As(const List&, uint32_t code) {
    return static_cast<typename List::value_type>(code);
  }

  size_t reserved_ = 0;
  uint32_t limit_ = 0xff;
  std::variant<Narrow, Medium, Wide> list_;
};

class StringColumn {
 public:
  using value_type = std::string_view;
  using const_iterator = ColumnIterator<StringColumn>;
  using iterator = const_iterator;

  StringColumn() = default;
  // n empty strings.
  explicit StringColumn(size_t n) : offsets_(n + 1, 0) {}
  StringColumn(std::initializer_list<std::string_view> items);
  // A list of strings built elsewhere becomes a column as it is.
  StringColumn(const std::vector<std::string>& items);  // NOLINT(google-explicit-constructor)
  StringColumn(const StringColumn& o);
  StringColumn& operator=(const StringColumn& o);
  StringColumn(StringColumn&&) noexcept = default;
  StringColumn& operator=(StringColumn&&) noexcept = default;
  ~StringColumn();

  // An empty column that holds each distinct string once, in the order in which they first come,
  // and for each element the code of its string: its place in that order. A column of a few
  // strings repeated over many rows (a long time series' factors) then costs one or two bytes a
  // row, where the plain layout costs the string and an 8-byte offset. At worst, every string
  // distinct, it costs the plain layout plus 9 to 20 bytes a string (its code of 1 to 4 bytes, and
  // 2 to 4 slots of 4 bytes in the index of the strings). A string once held stays held for the
  // column's life, also when no element holds it any more (after Set, resize, clear or Gather).
  static StringColumn Interned();
  bool IsInterned() const { return interned_ != nullptr; }
  // The code of element i of an interned column.
  uint32_t Code(size_t i) const { return interned_->codes[i]; }

  size_t size() const { return interned_ ? interned_->codes.size() : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const { return Held(interned_ ? interned_->codes[i] : i); }

  void push_back(std::string_view s) {
    if (interned_) {
      const uint32_t code = Intern(s);
      interned_->codes.push_back(code);
      return;
    }
    data_.append(s);
    offsets_.push_back(static_cast<int64_t>(data_.size()));
  }
  // Replaces element i (below size()); in the plain layout the strings after it move when the
  // length changes.
  void Set(size_t i, std::string_view s);
  // Truncates, or appends empty strings.
  void resize(size_t n);
  // Element i becomes the element at from[i] (below size()), for from.size() elements: a plain
  // column copies the strings into buffers of their exact size; an interned one keeps its strings
  // and their index and moves only its codes.
  void Gather(const std::vector<size_t>& from);
  // Room for n strings holding `bytes` bytes in all, so that filling up to that copies nothing
  // (an interned column: room for n codes).
  void reserve(size_t n, size_t bytes = 0);
  void clear();

  // The strings as held: the concatenated bytes and the offsets into them, the first 0. Those of a
  // plain column are its Arrow buffers (size() + 1 offsets); an interned column's hold each string
  // it has held once, in order of code.
  const std::string& data() const { return data_; }
  const std::vector<int64_t>& offsets() const { return offsets_; }
  // The bytes of all elements' strings: the length of the Arrow data buffer.
  int64_t TextBytes() const;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // Equal elements, whatever the layout.
  bool operator==(const StringColumn& o) const;

 private:
  // The k-th string held.
  std::string_view Held(size_t k) const {
    return std::string_view(data_.data() + offsets_[k], static_cast<size_t>(offsets_[k + 1] - offsets_[k]));
  }
  // The code of `s` in an interned column, held from now on if it was not.
  uint32_t Intern(std::string_view s);

  // An interned column's codes by element, and an open-addressed index of the strings held, each
  // slot 0 (free) or a code + 1, never fuller than half. Kept behind a pointer: the pointer adds 8
  // bytes to every string column and so to every field (a field's values take the room of their
  // largest kind, a nullable string column), where the lists themselves would add far more.
  struct Interning {
    SmallCodes codes;
    std::vector<uint32_t> slots;
  };

  std::string data_;
  std::vector<int64_t> offsets_{0};
  std::unique_ptr<Interning> interned_;  // null: the plain layout
};

template <class T>
class NullableColumn {
 public:
  static constexpr bool kIsString = std::is_same_v<T, std::string>;
  // The list of plain values and the form in which an element is read and written.
  using Values = std::conditional_t<kIsString, StringColumn, std::vector<T>>;
  using Element = std::conditional_t<kIsString, std::string_view, T>;
  using value_type = std::optional<Element>;
  using const_iterator = ColumnIterator<NullableColumn>;
  using iterator = const_iterator;

  NullableColumn() = default;
  // n nulls.
  explicit NullableColumn(size_t n) : values_(n), valid_((n + 7) / 8, 0), nulls_(n) {}
  NullableColumn(std::initializer_list<std::optional<Element>> items) {
    reserve(items.size());
    for (const auto& e : items) push_back(e);
  }

  size_t size() const { return values_.size(); }
  bool empty() const { return size() == 0; }
  bool IsNull(size_t i) const { return (valid_[i / 8] & Bit(i)) == 0; }
  std::optional<Element> operator[](size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return Element(values_[i]);
  }
  size_t NullCount() const { return nulls_; }

  void push_back(const std::optional<Element>& e) {
    const size_t i = size();
    if (i % 8 == 0) valid_.push_back(0);
    if (e) {
      values_.push_back(*e);
      valid_[i / 8] |= Bit(i);
    } else {
      values_.push_back(Element{});
      ++nulls_;
    }
  }
  // Replaces element i (below size()).
  void Set(size_t i, const std::optional<Element>& e) {
    const bool wasNull = IsNull(i);
    if constexpr (kIsString) {
      values_.Set(i, e ? *e : std::string_view());
    } else {
      values_[i] = e ? *e : T{};
    }
    if (e) {
      valid_[i / 8] |= Bit(i);
      nulls_ -= wasNull ? 1 : 0;
    } else {
      valid_[i / 8] &= static_cast<uint8_t>(~Bit(i));
      nulls_ += wasNull ? 0 : 1;
    }
  }
  // Truncates, or appends nulls.
  void resize(size_t n) {
    for (size_t i = n; i < size(); ++i) nulls_ -= IsNull(i) ? 1 : 0;
    nulls_ += n > size() ? n - size() : 0;
    values_.resize(n);
    valid_.resize((n + 7) / 8, 0);
    if (n % 8 != 0) valid_[n / 8] &= static_cast<uint8_t>(Bit(n) - 1);  // bits past the end stay clear
  }
  void reserve(size_t n) {
    values_.reserve(n);
    valid_.reserve((n + 7) / 8);
  }
  void clear() { resize(0); }

  // The Arrow buffers: the values (zero where null) and the (size() + 7) / 8 bytes of validity.
  const Values& values() const { return values_; }
  const std::vector<uint8_t>& validity() const { return valid_; }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // Nulls hold the zero value and bits past the end are clear, so equal lists have equal validity
  // and, for plain values, equal buffers (interned strings compare by element).
  bool operator==(const NullableColumn& o) const = default;

 private:
  static uint8_t Bit(size_t i) { return static_cast<uint8_t>(1u << (i % 8)); }

  Values values_;
  std::vector<uint8_t> valid_;
  size_t nulls_ = 0;
};

// The column that holds elements of type T: std::vector<T> for bool, int64_t, double and time,
// StringColumn for std::string, NullableColumn<U> for std::optional<U>.
template <class T>
struct ColumnFor {
  using type = std::vector<T>;
};
template <>
struct ColumnFor<std::string> {
  using type = StringColumn;
};
template <class T>
struct ColumnFor<std::optional<T>> {
  using type = NullableColumn<T>;
};
template <class T>
using ColumnOf = typename ColumnFor<T>::type;

}  // namespace host::data
