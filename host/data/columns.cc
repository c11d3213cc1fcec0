/*
 * Implements the out-of-line parts of SmallCodes and StringColumn. SmallCodes keeps its codes in
 * the narrowest of three vector widths and copies them into a wider one when a larger code
 * arrives. A StringColumn is either plain (concatenated bytes plus offsets, one per element) or
 * interned: each distinct string is appended once to those same buffers, each element keeps only a
 * code in a SmallCodes, and an open-addressed slot table finds a string's code. Every mutating
 * method checks interned_ first, and on an interned column it changes only the codes and never
 * drops a held string.
 */
#include "host/data/columns.h"

#include <algorithm>
#include <functional>
#include <type_traits>

namespace host::data {

void SmallCodes::reserve(size_t n) {
  // reserved_ keeps the largest request so that Widen can reserve it again in the wider list.
  reserved_ = std::max(reserved_, n);
  std::visit([&](auto& list) { list.reserve(n); }, list_);
}

void SmallCodes::Gather(const std::vector<size_t>& from) {
  std::visit(
      [&](auto& list) {
        // The result is built in a separate list of the same width, so every from[i] still reads
        // the old codes; repeated or dropped indices are fine.
        std::remove_reference_t<decltype(list)> out;
        out.reserve(from.size());
        for (size_t i : from) out.push_back(list[i]);
        list = std::move(out);
      },
      list_);
}

void SmallCodes::Widen(uint32_t code) {
  auto moveTo = [&]<class To>(std::type_identity<To>) {
    To to;
    // Reserving max(reserved_, size()) keeps an earlier reserve across the move.
    to.reserve(std::max(reserved_, size()));
    std::visit([&](const auto& from) { to.assign(from.begin(), from.end()); }, list_);
    list_ = std::move(to);
  };
  // Pushing 300 into a Narrow list moves it to Medium with limit 65535; pushing 70000 goes
  // straight to Wide.
  if (code <= 0xffff) {
    moveTo(std::type_identity<Medium>());
    limit_ = 0xffff;
  } else {
    moveTo(std::type_identity<Wide>());
    limit_ = 0xffffffff;
  }
}

StringColumn::StringColumn(std::initializer_list<std::string_view> items) {
  size_t bytes = 0;
  for (std::string_view s : items) bytes += s.size();
  reserve(items.size(), bytes);
  for (std::string_view s : items) push_back(s);
}

StringColumn::StringColumn(const std::vector<std::string>& items) {
  size_t bytes = 0;
  for (const std::string& s : items) bytes += s.size();
  reserve(items.size(), bytes);
  for (const std::string& s : items) push_back(s);
}

// unique_ptr cannot be copied, so the interning state is deep-copied; a plain column keeps a null
// pointer.
StringColumn::StringColumn(const StringColumn& o)
    : data_(o.data_),
      offsets_(o.offsets_),
      interned_(o.interned_ ? std::make_unique<Interning>(*o.interned_) : nullptr) {}

StringColumn& StringColumn::operator=(const StringColumn& o) {
  if (this != &o) *this = StringColumn(o);
  return *this;
}

StringColumn::~StringColumn() = default;

StringColumn StringColumn::Interned() {
  StringColumn c;
  c.interned_ = std::make_unique<Interning>();
  return c;
}

// Slots hold code + 1, with 0 marking a free slot; probing is linear from hash & mask until a
// match or a free slot.
uint32_t StringColumn::Intern(std::string_view s) {
  std::vector<uint32_t>& slots = interned_->slots;
  const size_t hash = std::hash<std::string_view>()(s);
  // With no slots yet, mask wraps to all ones, but it is only used after the table is built below.
  size_t mask = slots.size() - 1;
  if (!slots.empty()) {
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots[i] == 0) break;
      if (Held(slots[i] - 1) == s) return slots[i] - 1;
    }
  }
  // offsets_ holds one more entry than there are strings held, so the new code is the count held
  // so far.
  const uint32_t code = static_cast<uint32_t>(offsets_.size() - 1);
  data_.append(s);
  offsets_.push_back(static_cast<int64_t>(data_.size()));
  // The first string (code 0) creates 16 slots; the ninth (code 8, 18 > 16) doubles to 32 and
  // reinserts codes 0 to 7.
  if (2 * (code + 1) > slots.size()) {  // the index doubles, a power of two at most half full
    slots.assign(std::max<size_t>(16, 2 * slots.size()), 0);
    mask = slots.size() - 1;
    for (uint32_t k = 0; k < code; ++k) {
      size_t i = std::hash<std::string_view>()(Held(k)) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = k + 1;
    }
  }
  // Probed after any rebuild, because mask may have changed.
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = code + 1;
  return code;
}

void StringColumn::Set(size_t i, std::string_view s) {
  if (interned_) {
    const uint32_t code = Intern(s);
    interned_->codes.Set(i, code);
    return;
  }
  // Every later offset shifts by the change in length: offsets {0,1,3,6}, element 1 set to "abcd"
  // (delta 2) gives {0,1,5,8}.
  const int64_t begin = offsets_[i];
  const int64_t oldLen = offsets_[i + 1] - begin;
  data_.replace(static_cast<size_t>(begin), static_cast<size_t>(oldLen), s);
  const int64_t delta = static_cast<int64_t>(s.size()) - oldLen;
  if (delta == 0) return;
  for (size_t k = i + 1; k < offsets_.size(); ++k) offsets_[k] += delta;
}

void StringColumn::resize(size_t n) {
  if (interned_) {
    // Growing interns "" so the new elements read as empty; truncating needs no code.
    const uint32_t empty = n > size() ? Intern({}) : 0;
    interned_->codes.resize(n, empty);
    return;
  }
  // Truncation cuts the bytes at offsets_[n]; growing repeats the current end offset, which makes
  // empty strings.
  if (n < size()) data_.resize(static_cast<size_t>(offsets_[n]));
  offsets_.resize(n + 1, static_cast<int64_t>(data_.size()));
}

void StringColumn::Gather(const std::vector<size_t>& from) {
  if (interned_) {
    interned_->codes.Gather(from);
    return;
  }
  size_t bytes = 0;
  // Summing the exact byte count first lets out allocate once.
  for (size_t i : from) bytes += static_cast<size_t>(offsets_[i + 1] - offsets_[i]);
  StringColumn out;
  out.reserve(from.size(), bytes);
  for (size_t i : from) out.push_back((*this)[i]);
  *this = std::move(out);
}

void StringColumn::reserve(size_t n, size_t bytes) {
  if (interned_) {
    interned_->codes.reserve(n);
    return;
  }
  offsets_.reserve(n + 1);
  if (bytes > data_.capacity()) data_.reserve(bytes);
}

void StringColumn::clear() { resize(0); }

int64_t StringColumn::TextBytes() const {
  // Plain: the last offset is the total. Interned: data_ holds each distinct string once, so
  // lengths are summed per element; codes {0,1,0} over "ab" and "c" give 5, not 3.
  if (!interned_) return offsets_.back();
  int64_t bytes = 0;
  interned_->codes.Visit([&](const auto& codes) {
    for (auto code : codes) bytes += offsets_[code + 1] - offsets_[code];
  });
  return bytes;
}

bool StringColumn::operator==(const StringColumn& o) const {
  // Two plain columns with equal elements have equal buffers; otherwise the held order can differ,
  // so elements are compared one by one.
  if (!interned_ && !o.interned_) return data_ == o.data_ && offsets_ == o.offsets_;
  return size() == o.size() && std::equal(begin(), end(), o.begin());
}

}  // namespace host::data
