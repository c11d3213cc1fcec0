/*
 * Builds result-table metadata and gives each kind of typed value its text form.
 * TableMetadata::New indexes columns by name, and NewTableMetadata reads a schema Relation through
 * tamrikpb accessors and hands the columns to New. Each value holds a shared ColSchema, and
 * NewDatum picks the concrete class from its Type. Time64NSValue::ScanInt64 splits nanoseconds
 * into floored seconds and non-negative nanos; Time::UnixNano reverses that split with overflow
 * checks, and Time::String formats it through localtime_r or gmtime_r. Record resolves a name
 * through its metadata's map, then reads Data by index.
 */
#include "ovapi/types/types.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/utils/uuid.h"

namespace ovapi::types {

TableMetadata TableMetadata::New(std::string name, std::vector<ColSchema> cols) {
  TableMetadata md;
  md.Name = std::move(name);
  md.ColInfo = std::move(cols);
  for (size_t i = 0; i < md.ColInfo.size(); ++i) {
    // operator[] overwrites, so with duplicate names the last index stays in the map while ColInfo
    // keeps every column.
    md.ColIdxByName[md.ColInfo[i].Name] = static_cast<int64_t>(i);  // a later column wins
  }
  return md;
}

TableMetadata NewTableMetadata(std::string name, const tamrikpb::Relation* relation) {
  std::vector<ColSchema> cols;
  // columns is checked before use, and only name, type and semantic type are copied. The column
  // description is dropped.
  const auto& columns = tamrikpb::GetColumns(relation);
  if (columns) {
    cols.reserve(columns->size());
    for (const auto& ci : *columns) {
      cols.push_back(ColSchema{tamrikpb::GetColumnName(ci.get()), tamrikpb::GetColumnType(ci.get()),
                               tamrikpb::GetColumnSemanticType(ci.get())});
    }
  }
  return TableMetadata::New(std::move(name), std::move(cols));
}

int64_t TableMetadata::IndexOf(std::string_view name) const {
  // The map's default comparator has no heterogeneous lookup, so the view is copied into a
  // std::string first.
  auto it = ColIdxByName.find(std::string(name));
  return it == ColIdxByName.end() ? -1 : it->second;
}

tamrikpb::SemanticType ValueType::SemanticType() const {
  // A null ColInfo yields the enum's zero value, and Type does the same.
  return ColInfo ? ColInfo->SemanticType : tamrikpb::SemanticType{};
}
tamrikpb::DataType ValueType::Type() const { return ColInfo ? ColInfo->Type : tamrikpb::DataType{}; }

std::string BooleanValue::String() const { return val ? "true" : "false"; }

std::string Int64Value::String() const { return std::to_string(val); }

std::string Float64Value::String() const {
  if (std::isnan(val)) return "NaN";
  if (std::isinf(val)) return val > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integer digits
  // n is the printed length without the terminating NUL. The 400-byte buffer exceeds the longest
  // output, which is sign, 309 digits, point and six decimals.
  int n = std::snprintf(buf, sizeof buf, "%.6f", val);
  return std::string(buf, static_cast<size_t>(n));
}

std::string StringValue::String() const { return val; }

int64_t Time::UnixNano() const {
  // Counted from the second after Unix when there are nanoseconds before the epoch: the times
  // down to the int64 limit lie in a second that itself starts below it.
  const bool fromNext = Unix < 0 && Nanos > 0;
  const int64_t sec = fromNext ? Unix + 1 : Unix;
  const int64_t nanos = fromNext ? int64_t{Nanos} - 1000000000 : int64_t{Nanos};
  int64_t ns = 0;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    // The result saturates by the sign of Unix. The zero time overflows in the multiplication, so
    // it yields the minimum.
    return Unix < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

std::string Time::String() const {
  std::tm tm{};
  std::time_t t = static_cast<std::time_t>(Unix);
  long offset = 0;
  std::string zone = "UTC";
  if (Local) {
    // If localtime_r fails, the fields are filled from UTC instead.
    if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
    offset = tm.tm_gmtoff;
    // A null abbreviation leaves zone empty, and the offset is then printed a second time in its
    // place.
    zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  } else {
    gmtime_r(&t, &tm);
  }
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (Nanos != 0) {
    // %09d zero-pads on the left, then trailing zeros are stripped. For example, 500000000 becomes
    // "5" and 100 becomes "0000001".
    std::snprintf(buf, sizeof buf, "%09d", Nanos);
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long a = offset < 0 ? -offset : offset;
  // The sign is printed separately from the absolute offset. For example, 19800 s prints as +0530
  // and -10800 s as -0300.
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  out += buf;
  out += ' ';
  // A zone without an abbreviation shows its offset again.
  out += zone.empty() ? std::string(buf + 1) : zone;
  return out;
}

void Time64NSValue::ScanInt64(int64_t ns) {
  // C++ division truncates toward zero. For -1 ns this gives sec 0 and rem -1, which becomes -1 s
  // and 999999999 ns. Dividing by 1e9 cannot overflow, even at the int64 minimum.
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {  // round the seconds towards minus infinity
    rem += 1000000000;
    sec -= 1;
  }
  val = Time{sec, static_cast<int32_t>(rem), true};
}

std::string Time64NSValue::String() const { return val.String(); }

UInt128Value::UInt128Value(std::shared_ptr<const ColSchema> colInfo) : ValueType(std::move(colInfo)), b(16, 0) {}
UInt128Value::UInt128Value(std::shared_ptr<const ColSchema> colInfo, std::vector<uint8_t> buf)
    : ValueType(std::move(colInfo)), b(std::move(buf)) {}

void UInt128Value::ScanUInt128(uint64_t high, uint64_t low) {
  // The buffer is resized only when its length is not 16, so a 16-byte buffer is written in place
  // and keeps its address.
  if (b.size() != 16) b.resize(16);
  for (int i = 0; i < 8; ++i) {
    // The shifts of 56, 48, down to 0 put the most significant byte first, so high = 1 sets byte 7
    // to 1.
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(high >> (56 - 8 * i));
    b[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
}

void UInt128Value::ScanUInt128(const tamrikpb::UInt128& u) { ScanUInt128(u.High, u.Low); }

std::string UInt128Value::String() const { return utils::UUIDText(b); }

std::shared_ptr<BooleanValue> NewBooleanValue(std::shared_ptr<const ColSchema> c) {
  return std::make_shared<BooleanValue>(std::move(c));
}
std::shared_ptr<Int64Value> NewInt64Value(std::shared_ptr<const ColSchema> c) {
  return std::make_shared<Int64Value>(std::move(c));
}
std::shared_ptr<Float64Value> NewFloat64Value(std::shared_ptr<const ColSchema> c) {
  return std::make_shared<Float64Value>(std::move(c));
}
std::shared_ptr<StringValue> NewStringValue(std::shared_ptr<const ColSchema> c) {
  return std::make_shared<StringValue>(std::move(c));
}
std::shared_ptr<Time64NSValue> NewTime64NSValue(std::shared_ptr<const ColSchema> c) {
  return std::make_shared<Time64NSValue>(std::move(c));
}
std::shared_ptr<UInt128Value> NewUint128Value(std::shared_ptr<const ColSchema> c) {
  return std::make_shared<UInt128Value>(std::move(c));
}

std::shared_ptr<Datum> NewDatum(std::shared_ptr<const ColSchema> c) {
  // A null column returns before its Type is read.
  if (!c) return nullptr;
  using tamrikpb::DataType;
  switch (c->Type) {
    case DataType::BOOLEAN: return NewBooleanValue(std::move(c));
    case DataType::INT64: return NewInt64Value(std::move(c));
    case DataType::UINT128: return NewUint128Value(std::move(c));
    case DataType::FLOAT64: return NewFloat64Value(std::move(c));
    case DataType::STRING: return NewStringValue(std::move(c));
    case DataType::TIME64NS: return NewTime64NSValue(std::move(c));
    // Covers DATA_TYPE_UNKNOWN and any enum value outside 1 to 6.
    default: return nullptr;
  }
}

std::shared_ptr<Datum> Record::GetDatum(std::string_view name) const {
  // The metadata is not owned. Without it, no name can be resolved.
  if (TableMetadata == nullptr) return nullptr;
  auto it = TableMetadata->ColIdxByName.find(std::string(name));
  if (it == TableMetadata->ColIdxByName.end()) return nullptr;
  // The index may be beyond Data when the record holds fewer values than columns. GetDatumByIdx
  // returns null in that case.
  return GetDatumByIdx(it->second);
}

std::shared_ptr<Datum> Record::GetDatumByIdx(int64_t i) const {
  // The negative check comes first so the cast to unsigned cannot wrap. A slot inside the range
  // may itself hold null.
  if (i < 0 || static_cast<uint64_t>(i) >= Data.size()) return nullptr;
  return Data[static_cast<size_t>(i)];
}

}  // namespace ovapi::types
