#include "host/data/columns.h"

namespace host::data {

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

void StringColumn::Set(size_t i, std::string_view s) {
  const int64_t begin = offsets_[i];
  const int64_t oldLen = offsets_[i + 1] - begin;
  data_.replace(static_cast<size_t>(begin), static_cast<size_t>(oldLen), s);
  const int64_t delta = static_cast<int64_t>(s.size()) - oldLen;
  if (delta == 0) return;
  for (size_t k = i + 1; k < offsets_.size(); ++k) offsets_[k] += delta;
}

void StringColumn::resize(size_t n) {
  if (n < size()) data_.resize(static_cast<size_t>(offsets_[n]));
  offsets_.resize(n + 1, static_cast<int64_t>(data_.size()));
}

void StringColumn::reserve(size_t n, size_t bytes) {
  offsets_.reserve(n + 1);
  if (bytes > data_.capacity()) data_.reserve(bytes);
}

void StringColumn::clear() { resize(0); }

}  // namespace host::data
