// The frame path: a frame built from the input goes through the time-series shape, long-to-wide
// (with each way of filling missing cells) and the Arrow writer, wide result included. The same
// frame with its text fields interned must give the same bytes, long and wide.
//
// Input layout: one byte of field count (1 to 8); per field a type byte (the ten field kinds) and
// a name byte (from a small set, so that names repeat); a row count byte; then the cells row by
// row. A nullable cell starts with a byte whose low bit makes it null; bools take one byte; int64
// and float64 one byte for a small value or, with the top bit set, eight bytes; times are one
// byte added to the previous time of the field (so series are mostly sorted), strings a length
// byte (0 to 3) and that many bytes. A last byte picks the fill mode. Missing input reads as 0.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/data/arrow.h"
#include "host/data/frame.h"
#include "host/data/time_series.h"

namespace {

class input {
 public:
  input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint64_t wide() {
    uint64_t v = 0;
    for (int k = 0; k < 8; k++) v |= uint64_t{byte()} << (8 * k);
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

using host::data::FieldType;

host::data::Value cell(input& in, FieldType type, int64_t& lastTime) {
  using host::data::Value;
  if (host::data::IsNullable(type)) {
    if (in.byte() & 1) return host::data::Null;
    type = host::data::NonNullableType(type);
  }
  switch (type) {
    case FieldType::Bool: return Value(static_cast<bool>(in.byte() & 1));
    case FieldType::Int64: {
      uint8_t b = in.byte();
      return Value(b & 0x80 ? static_cast<int64_t>(in.wide()) : static_cast<int64_t>(b));
    }
    case FieldType::Float64: {
      uint8_t b = in.byte();
      if (!(b & 0x80)) return Value(static_cast<double>(b) / 4);
      uint64_t bits = in.wide();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Value(d);
    }
    case FieldType::String: {
      std::string s(in.byte() % 4, '\0');
      for (char& c : s) c = static_cast<char>(in.byte());
      return Value(std::move(s));
    }
    default:
      lastTime += static_cast<int8_t>(in.byte());
      return Value(host::data::TimeFromUnixNano(lastTime));
  }
}

// The frame with each plain text field's strings interned.
host::data::Frame interned(const host::data::Frame& frame) {
  host::data::Frame out = frame;
  for (host::data::Field& f : out.Fields) {
    host::data::StringColumn* texts = f.Vec<std::string>();
    if (texts == nullptr) continue;
    host::data::StringColumn held = host::data::StringColumn::Interned();
    for (std::string_view s : *texts) held.push_back(s);
    *texts = std::move(held);
  }
  return out;
}

std::string arrowOf(const host::data::Frame& frame) {
  std::string bytes;
  if (host::data::MarshalArrow(frame, bytes)) bytes = "refused";
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"time", "value", "host", "cpu", "", "time_", "a", "value"};
  input in(data, size);
  host::data::Frame frame("f");
  const int nfields = 1 + in.byte() % 8;
  for (int i = 0; i < nfields; i++) {
    const auto type = static_cast<FieldType>(in.byte() % 10);
    const uint8_t name = in.byte();
    std::optional<host::data::Labels> labels;
    if (name & 0x80) labels = host::data::Labels{{"k", std::string(1, static_cast<char>('a' + name % 3))}};
    frame.Fields.push_back(host::data::Field::OfType(kNames[name % 8], type));
    frame.Fields.back().Labels = std::move(labels);
  }
  const int rows = in.byte();
  std::vector<int64_t> lastTime(frame.Fields.size(), 0);
  for (int r = 0; r < rows; r++) {
    for (size_t i = 0; i < frame.Fields.size(); i++) {
      (void)frame.Fields[i].Append(cell(in, frame.Fields[i].Type(), lastTime[i]));
    }
  }
  const uint8_t fill = in.byte();

  const host::data::Frame held = interned(frame);
  if (arrowOf(frame) != arrowOf(held)) __builtin_trap();
  if (host::data::GetTimeSeriesSchema(frame).Type != host::data::TimeSeriesType::Long) return 0;
  host::data::FillMissing fm{static_cast<host::data::FillMode>(fill % 3), static_cast<double>(fill) / 7};
  const host::data::FillMissing* fillMissing = fill & 0x80 ? nullptr : &fm;
  auto [wide, err] = host::data::LongToWide(frame, fillMissing);
  // Widening that takes the frame over, releasing its fields as it goes, gives the same result.
  auto [taken, takenErr] = host::data::LongToWide(host::data::Frame(frame), fillMissing, nullptr);
  auto [heldWide, heldErr] = host::data::LongToWide(held, fillMissing);
  if ((err == nullptr) != (takenErr == nullptr) || (err == nullptr) != (heldErr == nullptr)) __builtin_trap();
  if (err) {
    if (err->Message() != heldErr->Message()) __builtin_trap();
    return 0;
  }
  if (arrowOf(heldWide) != arrowOf(wide)) __builtin_trap();
  auto [bytes, arrowErr] = host::data::MarshalArrow(wide);
  std::string takenBytes;
  ovrt::Error takenArrowErr = host::data::MarshalArrow(taken, takenBytes);
  if ((arrowErr == nullptr) != (takenArrowErr == nullptr) ||
      std::string(bytes.begin(), bytes.end()) != takenBytes) {
    __builtin_trap();
  }
  return 0;
}
