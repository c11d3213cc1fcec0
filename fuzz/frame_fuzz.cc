// The frame path: a frame built from the input goes through the time-series shape, long-to-wide
// (with each way of filling missing cells, under the data source's size limit) and the Arrow
// writer, wide result included. A frame of the kinds that result tables give is also fed, row by
// row, to the data source's table printer, which interns the text factors of a table it will widen
// and puts the rows in time order: its frame must hold the same rows, in time order, and give the
// same bytes, long, wide and after a few edits, as a plain copy of itself.
//
// Input layout: one byte of field count (1 to 8); per field a type byte (the ten field kinds) and
// a name byte (from a small set, so that names repeat; bit 6 makes the field's texts vary as the
// rows repeat, below); a row count byte; then the cells row by row. A nullable cell starts with a
// byte whose low bit makes it null; bools take one byte; int64 and float64 one byte for a small
// value or, with the top bit set, eight bytes; times are one byte added to the previous time of
// the field (so series are mostly sorted), strings a length byte (0 to 3) and that many bytes. A
// byte then picks the fill mode. The rows read are laid down `repeat` times, the times going on
// from the last: a repeat byte below 128 gives 1, else the byte + 5 (up to 260, so 66,300 rows); in
// the repeats, a varying field's texts end in "#" and the row's number, so that a text field may
// hold more distinct texts than two bytes can number. Then a byte that, when not 0, has the
// printer refuse one cell (sent as a value of another type), a byte picking its field, and up to
// four edits of three bytes each. Missing input reads as 0.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/data/arrow.h"
#include "host/data/frame.h"
#include "host/data/time_series.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "pkg/grafana_table_mux.h"
#include "pkg/orvane_queries.h"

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
using host::data::Frame;
using host::data::Value;
using tamrikpb::DataType;

// One cell; a time cell is read as its step from the field's previous time (an int64).
Value cell(input& in, FieldType type) {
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
      return Value(static_cast<int64_t>(static_cast<int8_t>(in.byte())));
  }
}

// Lays the pattern's rows down `repeat` times into the frame's fields.
void layRows(Frame& frame, const std::vector<std::vector<Value>>& pattern, int repeat, const std::vector<bool>& vary) {
  std::vector<int64_t> lastTime(frame.Fields.size(), 0);
  int64_t row = 0;
  for (int j = 0; j < repeat; j++) {
    for (const std::vector<Value>& cells : pattern) {
      for (size_t i = 0; i < frame.Fields.size(); i++) {
        Value v = cells[i];
        if (const int64_t* step = std::get_if<int64_t>(&v); step && host::data::IsTimeType(frame.Fields[i].Type())) {
          lastTime[i] += *step;
          v = host::data::TimeFromUnixNano(lastTime[i]);
        }
        if (std::string* s = std::get_if<std::string>(&v); s && vary[i] && j > 0) *s += "#" + std::to_string(row);
        (void)frame.Fields[i].Append(std::move(v));
      }
      row++;
    }
  }
}

std::string arrowOf(const Frame& frame) {
  std::string bytes;
  if (host::data::MarshalArrow(frame, bytes)) bytes = "refused";
  return bytes;
}

// The column type that carries a field of this kind in a result table (none for nullable kinds).
std::optional<DataType> columnType(FieldType t) {
  switch (t) {
    case FieldType::Bool: return DataType::BOOLEAN;
    case FieldType::Int64: return DataType::INT64;
    case FieldType::Float64: return DataType::FLOAT64;
    case FieldType::String: return DataType::STRING;
    case FieldType::Time: return DataType::TIME64NS;
    default: return std::nullopt;
  }
}

// Row `row`'s cell of `field` scanned into `d`, a value of column type `type` (any value, for a
// type that is not the field's).
void scan(ovapi::types::Datum& d, const host::data::Field& field, size_t row, DataType type) {
  const Value v = field.At(row);
  switch (type) {
    case DataType::BOOLEAN:
      static_cast<ovapi::types::BooleanValue&>(d).ScanBool(std::get<bool>(v));
      break;
    case DataType::INT64: {
      const auto* n = std::get_if<int64_t>(&v);
      static_cast<ovapi::types::Int64Value&>(d).ScanInt64(n ? *n : 0);
      break;
    }
    case DataType::FLOAT64: {
      const auto* x = std::get_if<double>(&v);
      static_cast<ovapi::types::Float64Value&>(d).ScanFloat64(x ? *x : 0);
      break;
    }
    case DataType::STRING:
      static_cast<ovapi::types::StringValue&>(d).ScanString(std::get<std::string>(v));
      break;
    default:
      static_cast<ovapi::types::Time64NSValue&>(d).ScanInt64(host::data::UnixNano(std::get<host::data::Time>(v)));
      break;
  }
}

// The frame's rows handed to a table printer as a script's result stream hands them (one value
// per column, scanned again for each row); row `refusedRow` (when set) sends its cell of field
// `refusedField` as a value of another type.
struct Printed {
  std::optional<Frame> frame;
  ovrt::Error err;
  bool widens = false;
};
Printed print(const Frame& frame, const std::vector<DataType>& types, std::optional<size_t> refusedRow,
              size_t refusedField) {
  std::vector<ovapi::types::ColSchema> cols;
  for (size_t i = 0; i < frame.Fields.size(); i++) cols.push_back({frame.Fields[i].Name, types[i], {}});
  const auto md = ovapi::types::TableMetadata::New(frame.Name, std::move(cols));
  ovrt::Context ctx;
  pkg::OrvaneToGrafanaTableMux mux;
  auto [handler, err] = mux.AcceptTable(ctx, md);
  if (err || handler->HandleInit(ctx, md)) __builtin_trap();
  std::vector<std::shared_ptr<ovapi::types::Datum>> values;
  for (const ovapi::types::ColSchema& col : md.ColInfo) {
    values.push_back(ovapi::types::NewDatum(std::make_shared<const ovapi::types::ColSchema>(col)));
  }
  const DataType otherType = types[refusedField] == DataType::INT64 ? DataType::FLOAT64 : DataType::INT64;
  const auto other = ovapi::types::NewDatum(
      std::make_shared<const ovapi::types::ColSchema>(ovapi::types::ColSchema{"other", otherType, {}}));
  ovapi::types::Record record;
  record.TableMetadata = &md;
  record.Data = values;
  const size_t rows = frame.Fields[0].Len();
  for (size_t r = 0; r < rows; r++) {
    for (size_t i = 0; i < frame.Fields.size(); i++) {
      const bool refused = r == refusedRow && i == refusedField;
      record.Data[i] = refused ? other : values[i];
      scan(*record.Data[i], frame.Fields[i], r, refused ? otherType : types[i]);
    }
    if (handler->HandleRecord(ctx, record)) __builtin_trap();
  }
  Printed out;
  out.err = handler->HandleDone(ctx);
  out.widens = mux.Printers().front()->Widens();
  out.frame = mux.Printers().front()->TakeFrame();
  return out;
}

// The frame with every text field in the plain layout.
Frame flat(const Frame& frame) {
  Frame out = frame;
  for (host::data::Field& f : out.Fields) {
    host::data::StringColumn* texts = f.Vec<std::string>();
    if (texts == nullptr || !texts->IsInterned()) continue;
    host::data::StringColumn plain;
    for (std::string_view s : *texts) plain.push_back(s);
    *texts = std::move(plain);
  }
  return out;
}

// Each row as bytes, sorted: the frame's rows whatever their order.
std::vector<std::string> rowSet(const Frame& frame) {
  std::vector<std::string> rows(frame.Fields.empty() ? 0 : frame.Fields[0].Len());
  for (size_t r = 0; r < rows.size(); r++) {
    for (const host::data::Field& f : frame.Fields) {
      const Value v = f.At(r);
      std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) {
              rows[r] += std::to_string(x.size()) + ":" + x;
            } else if constexpr (!std::is_same_v<X, std::monostate>) {
              rows[r].append(reinterpret_cast<const char*>(&x), sizeof x);
            }
          },
          v);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Widens `frame` (taking it over when `take`) under the data source's limit on cells and a limit
// of our own on fields, which a frame of fewer than 256 rows never reaches, and gives the result's
// bytes or the error's text.
std::string widened(const Frame& frame, const host::data::FillMissing* fillMissing, bool take) {
  static constexpr ovrt::ConstantErrorValue kTooManyFieldsText("too many fields to widen here");
  static constexpr ovrt::Error kTooManyFields(kTooManyFieldsText);
  const host::data::WideSizeCheck limit = pkg::wideSizeLimit(frame, int64_t{1} << 20);
  const host::data::WideSizeCheck check = [&](int64_t rows, int64_t fields) {
    return fields > (int64_t{1} << 14) ? kTooManyFields : limit(rows, fields);
  };
  auto [wide, err] = take ? host::data::LongToWide(Frame(frame), fillMissing, check)
                          : host::data::LongToWide(frame, fillMissing, check);
  return err ? "error: " + err->Message() : arrowOf(wide);
}

// Up to four edits, each applied to both frames: set a text cell, extend every field, or truncate
// every field.
void edit(input& in, Frame& a, Frame& b) {
  for (int k = 0; k < 4; k++) {
    const uint8_t op = in.byte(), x = in.byte(), y = in.byte();
    const size_t rows = a.Fields[0].Len();
    switch (op % 4) {
      case 1: {
        const size_t f = x % a.Fields.size();
        if (rows == 0 || a.Fields[f].Type() != FieldType::String) break;
        const size_t r = (size_t{y} * 257 + x) % rows;
        const std::string text = y & 1 ? std::string(1, static_cast<char>(x)) : std::string(a.Fields[f].Vec<std::string>()->operator[](rows - 1 - r));
        if (a.Fields[f].Set(r, text) || b.Fields[f].Set(r, text)) __builtin_trap();
        break;
      }
      case 2:
        for (Frame* fr : {&a, &b}) {
          for (host::data::Field& f : fr->Fields) f.Extend(x % 5);
        }
        break;
      case 3:
        for (Frame* fr : {&a, &b}) {
          for (host::data::Field& f : fr->Fields) {
            std::visit([&](auto& list) { list.resize(rows * x / 256); }, f.values());
          }
        }
        break;
      default:
        return;
    }
  }
}

// The printer's frame of `frame` (its kinds all carried by result tables) against a plain copy.
void checkPrinted(input& in, const Frame& frame, const std::vector<DataType>& types,
                  const host::data::FillMissing* fillMissing) {
  const uint8_t refusal = in.byte(), refusedField = in.byte();
  const size_t rows = frame.Fields[0].Len();
  std::optional<size_t> refusedRow;
  if (refusal != 0 && rows > 0) refusedRow = rows * (refusal - 1) / 255;
  Printed printed = print(frame, types, refusedRow, refusedField % frame.Fields.size());
  if (refusedRow) {
    const host::data::Field& f = frame.Fields[refusedField % frame.Fields.size()];
    const FieldType sent = f.Type() == FieldType::Int64 ? FieldType::Float64 : FieldType::Int64;
    if (printed.frame || printed.err == nullptr || printed.err->Message() != f.AppendRefused(sent)->Message()) {
      __builtin_trap();
    }
    return;
  }
  if (printed.err || !printed.frame) __builtin_trap();
  Frame& held = *printed.frame;
  Frame plain = flat(held);
  if (rowSet(plain) != rowSet(frame)) __builtin_trap();
  const host::data::TimeSeriesSchema schema = host::data::GetTimeSeriesSchema(held);
  if (schema.Type != host::data::TimeSeriesType::Not) {
    const auto& times = *held.Fields[schema.TimeIndex].Vec<host::data::Time>();
    if (!std::is_sorted(times.begin(), times.end())) __builtin_trap();
  }
  if (arrowOf(held) != arrowOf(plain)) __builtin_trap();
  if (printed.widens && widened(held, fillMissing, false) != widened(plain, fillMissing, false)) __builtin_trap();
  edit(in, held, plain);
  if (arrowOf(held) != arrowOf(plain)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"time", "value", "host", "cpu", "", "time_", "a", "value"};
  input in(data, size);
  Frame frame("f");
  const int nfields = 1 + in.byte() % 8;
  std::vector<bool> vary;
  for (int i = 0; i < nfields; i++) {
    const auto type = static_cast<FieldType>(in.byte() % 10);
    const uint8_t name = in.byte();
    std::optional<host::data::Labels> labels;
    if (name & 0x80) labels = host::data::Labels{{"k", std::string(1, static_cast<char>('a' + name % 3))}};
    frame.Fields.push_back(host::data::Field::OfType(kNames[name % 8], type));
    frame.Fields.back().Labels = std::move(labels);
    vary.push_back((name & 0x40) != 0);
  }
  std::vector<std::vector<Value>> pattern(in.byte());
  for (std::vector<Value>& cells : pattern) {
    for (const host::data::Field& f : frame.Fields) cells.push_back(cell(in, f.Type()));
  }
  const uint8_t fill = in.byte();
  const uint8_t repeat = in.byte();
  layRows(frame, pattern, repeat < 128 ? 1 : repeat + 5, vary);
  host::data::FillMissing fm{static_cast<host::data::FillMode>(fill % 3), static_cast<double>(fill) / 7};
  const host::data::FillMissing* fillMissing = fill & 0x80 ? nullptr : &fm;

  std::vector<DataType> types;
  for (const host::data::Field& f : frame.Fields) {
    if (auto t = columnType(f.Type())) types.push_back(*t);
  }
  if (types.size() == frame.Fields.size()) checkPrinted(in, frame, types, fillMissing);
  // Every frame goes through the Arrow writer, which must not fail on a frame of equal fields.
  if (arrowOf(frame) == "refused") __builtin_trap();

  if (host::data::GetTimeSeriesSchema(frame).Type != host::data::TimeSeriesType::Long) return 0;
  const std::string kept = widened(frame, fillMissing, false);
  // Widening that takes the frame over, releasing its fields as it goes, gives the same result.
  if (widened(frame, fillMissing, true) != kept) __builtin_trap();
  // Below 256 rows the limits never refuse: widening without them gives the same.
  if (frame.Fields[0].Len() < 256) {
    auto [wide, err] = host::data::LongToWide(frame, fillMissing);
    if ((err ? "error: " + err->Message() : arrowOf(wide)) != kept) __builtin_trap();
  }
  return 0;
}
