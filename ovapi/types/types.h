// The schema of a script's result tables and the typed values of their rows.
//
// Public API (namespace ovapi::types):
//
//   struct ColSchema { Name, Type (tamrikpb::DataType), SemanticType (tamrikpb::SemanticType) }
//
//   struct TableMetadata { Name, ColInfo (vector<ColSchema>), ColIdxByName (map name -> index) }
//       IndexOf(name) -> the index ColIdxByName holds, or -1.
//       TableMetadata::New(name, cols) fills ColIdxByName from cols (a later column of the same
//       name wins). NewTableMetadata(name, relation) builds one from a schema Relation (null:
//       no columns), keeping column_name, column_type and column_semantic_type.
//       A TableMetadata is a plain value; copies are independent.
//
//   class Datum: SemanticType(), String(), Type().
//   class ValueType : Datum: holds ColInfo, a shared reference to the column's ColSchema, and
//       answers Type() and SemanticType() from it (zero values when ColInfo is null).
//   The six typed values (each a ValueType with one field):
//       BooleanValue   Value() bool            ScanBool(bool)
//       Int64Value     Value() int64_t         ScanInt64(int64_t)
//       UInt128Value   Value() bytes (16)      ScanUInt128(const tamrikpb::UInt128&) / (high, low)
//       Float64Value   Value() double          ScanFloat64(double)
//       StringValue    Value() string          ScanString(string)
//       Time64NSValue  Value() Time            ScanInt64(ns since the Unix epoch; local zone)
//   made by NewBooleanValue, NewInt64Value, NewUint128Value, NewFloat64Value, NewStringValue,
//   NewTime64NSValue (each taking the shared ColSchema) or by NewDatum(colInfo), which picks by
//   colInfo->Type and gives null for DATA_TYPE_UNKNOWN or any value outside 1..6.
//   Text forms: "true"/"false"; decimal; fixed-point with six decimals ("NaN", "+Inf", "-Inf");
//   the text itself; "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros,
//   none when zero); the canonical lower-case UUID text of the 16 bytes (all-zero UUID text for a
//   buffer of any other length).
//
//   struct Record { Data (vector<shared_ptr<Datum>>, null slot = no value), TableMetadata
//       (const pointer, not owned) }
//       GetDatum(name), GetDatumByIdx(i) -> the value, or null.
//
// No operation here reports an error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tamrikpb {
enum class DataType : int32_t;
enum class SemanticType : int32_t;
class UInt128;
class Relation;
}  // namespace tamrikpb

namespace ovapi::types {

struct ColSchema {
  std::string Name;
  tamrikpb::DataType Type{};
  tamrikpb::SemanticType SemanticType{};
};

struct TableMetadata {
  std::string Name;
  std::vector<ColSchema> ColInfo;
  std::map<std::string, int64_t> ColIdxByName;

  static TableMetadata New(std::string name, std::vector<ColSchema> cols);
  int64_t IndexOf(std::string_view name) const;
};

TableMetadata NewTableMetadata(std::string name, const tamrikpb::Relation* relation);

class Datum {
 public:
  virtual ~Datum() = default;
  virtual tamrikpb::SemanticType SemanticType() const = 0;
  virtual std::string String() const = 0;
  virtual tamrikpb::DataType Type() const = 0;
};

class ValueType : public Datum {
 public:
  explicit ValueType(std::shared_ptr<const ColSchema> colInfo) : ColInfo(std::move(colInfo)) {}
  tamrikpb::SemanticType SemanticType() const override;
  tamrikpb::DataType Type() const override;

  std::shared_ptr<const ColSchema> ColInfo;
};

// A typed value that holds one field of type T: Value() gives it (numbers by value); each kind
// names its own setter.
template <class T>
class TypedValue : public ValueType {
 public:
  using ValueType::ValueType;
  std::conditional_t<std::is_arithmetic_v<T>, T, const T&> Value() const { return val; }

 protected:
  T val{};
};

class BooleanValue final : public TypedValue<bool> {
 public:
  using TypedValue::TypedValue;
  void ScanBool(bool v) { val = v; }
  std::string String() const override;
};

class Int64Value final : public TypedValue<int64_t> {
 public:
  using TypedValue::TypedValue;
  void ScanInt64(int64_t v) { val = v; }
  std::string String() const override;
};

class Float64Value final : public TypedValue<double> {
 public:
  using TypedValue::TypedValue;
  void ScanFloat64(double v) { val = v; }
  std::string String() const override;
};

class StringValue final : public TypedValue<std::string> {
 public:
  using TypedValue::TypedValue;
  void ScanString(std::string v) { val = std::move(v); }
  std::string String() const override;
};

// A point in time with nanosecond resolution, shown in UTC or in the process's local zone.
struct Time {
  // Seconds from 1970-01-01 00:00:00 UTC to 0001-01-01 00:00:00 UTC (the zero time).
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t Unix = kZeroUnix;  // whole seconds since the Unix epoch (rounded towards minus infinity)
  int32_t Nanos = 0;         // nanoseconds of the second, 0 to 999,999,999
  bool Local = false;        // in the process's local zone (otherwise UTC)

  // Nanoseconds since the Unix epoch; exact for every time that ScanInt64 made, saturated at the
  // int64 limits for times outside that range (the zero time included).
  int64_t UnixNano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" in the time's zone.
  std::string String() const;
  bool operator==(const Time&) const = default;
};

class Time64NSValue final : public TypedValue<Time> {
 public:
  using TypedValue::TypedValue;
  // `ns` nanoseconds after 1970-01-01 00:00:00 UTC, in the local zone.
  void ScanInt64(int64_t ns);
  std::string String() const override;
};

class UInt128Value final : public ValueType {
 public:
  // 16 zero bytes.
  explicit UInt128Value(std::shared_ptr<const ColSchema> colInfo);
  // Any buffer (its text form is the all-zero UUID unless it holds exactly 16 bytes).
  UInt128Value(std::shared_ptr<const ColSchema> colInfo, std::vector<uint8_t> b);
  // The buffer itself, not a copy.
  std::vector<uint8_t>& Value() { return b; }
  const std::vector<uint8_t>& Value() const { return b; }
  // Bytes 0-7 become `high` and bytes 8-15 `low`, most significant byte first. A buffer of
  // another length is first made 16 bytes long.
  void ScanUInt128(uint64_t high, uint64_t low);
  void ScanUInt128(const tamrikpb::UInt128& u);
  std::string String() const override;

 private:
  std::vector<uint8_t> b;
};

std::shared_ptr<BooleanValue> NewBooleanValue(std::shared_ptr<const ColSchema> colInfo);
std::shared_ptr<Int64Value> NewInt64Value(std::shared_ptr<const ColSchema> colInfo);
std::shared_ptr<Float64Value> NewFloat64Value(std::shared_ptr<const ColSchema> colInfo);
std::shared_ptr<StringValue> NewStringValue(std::shared_ptr<const ColSchema> colInfo);
std::shared_ptr<Time64NSValue> NewTime64NSValue(std::shared_ptr<const ColSchema> colInfo);
std::shared_ptr<UInt128Value> NewUint128Value(std::shared_ptr<const ColSchema> colInfo);
// The typed value for colInfo->Type, or null for a type outside BOOLEAN..TIME64NS (1..6).
std::shared_ptr<Datum> NewDatum(std::shared_ptr<const ColSchema> colInfo);

struct Record {
  std::vector<std::shared_ptr<Datum>> Data;
  const types::TableMetadata* TableMetadata = nullptr;  // not owned

  std::shared_ptr<Datum> GetDatum(std::string_view name) const;
  std::shared_ptr<Datum> GetDatumByIdx(int64_t i) const;
};

}  // namespace ovapi::types
