#include "pkg/grafana_table_mux.h"

#include <algorithm>
#include <type_traits>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"

namespace pkg {

using tamrikpb::DataType;

namespace {

// The frame field a column of `type` receives; nullopt for a type without one.
std::optional<host::data::FieldType> fieldTypeOf(DataType type) {
  switch (type) {
    case DataType::BOOLEAN: return host::data::FieldType::Bool;
    case DataType::INT64: return host::data::FieldType::Int64;
    case DataType::UINT128: return host::data::FieldType::String;
    case DataType::FLOAT64: return host::data::FieldType::Float64;
    case DataType::STRING: return host::data::FieldType::String;
    case DataType::TIME64NS: return host::data::FieldType::Time;
    default: return std::nullopt;
  }
}

// The cell of one typed value, or nullopt for a value of a type without one.
std::optional<Cell> cellOf(const ovapi::types::Datum& d) {
  using namespace ovapi::types;
  switch (d.Type()) {
    case DataType::BOOLEAN: return Cell(static_cast<const BooleanValue&>(d).Value());
    case DataType::INT64: return Cell(static_cast<const Int64Value&>(d).Value());
    case DataType::UINT128: return Cell(d.String());
    case DataType::FLOAT64: return Cell(static_cast<const Float64Value&>(d).Value());
    case DataType::STRING: return Cell(static_cast<const StringValue&>(d).Value());
    case DataType::TIME64NS:
      return Cell(host::data::TimeFromUnixNano(static_cast<const Time64NSValue&>(d).Value().UnixNano()));
    default: return std::nullopt;
  }
}

host::data::Value toValue(const Cell& cell) {
  return std::visit([](const auto& v) { return host::data::Value(v); }, cell);
}

// Appends a cell to its field, moving the cell's value out. A cell whose kind is not the field's
// gets the field's own refusal.
ovrt::Error appendCell(host::data::Field& field, Cell& cell) {
  const bool appended = std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        auto* vec = field.Vec<T>();
        if (vec == nullptr) return false;
        vec->push_back(std::move(v));
        return true;
      },
      cell);
  return appended ? nullptr : field.Append(toValue(cell));
}

}  // namespace

int64_t firstTimeColIdx(const std::vector<ovapi::types::ColSchema>& colInfo) {
  for (size_t i = 0; i < colInfo.size(); ++i) {
    if (colInfo[i].Type == DataType::TIME64NS) return static_cast<int64_t>(i);
  }
  return -1;
}

host::data::Frame createNewFrame(const std::string& name, const std::vector<ovapi::types::ColSchema>& colInfo) {
  host::data::Frame frame(name);
  for (const ovapi::types::ColSchema& col : colInfo) {
    if (auto type = fieldTypeOf(col.Type)) frame.Fields.push_back(host::data::Field::OfType(col.Name, *type));
  }
  return frame;
}

ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> OrvaneToGrafanaTableMux::AcceptTable(
    const ovrt::Context&, ovapi::types::TableMetadata) {
  auto printer = std::make_shared<OrvaneToGrafanaTablePrinter>();
  ovTablePrinterLst.push_back(printer);
  return {printer, nullptr};
}

ovrt::Error OrvaneToGrafanaTablePrinter::HandleInit(const ovrt::Context&, ovapi::types::TableMetadata md) {
  timeColIdx = firstTimeColIdx(md.ColInfo);
  metadata = std::move(md);
  return nullptr;
}

ovrt::Error OrvaneToGrafanaTablePrinter::HandleRecord(const ovrt::Context&, const ovapi::types::Record& record) {
  TableRow row;
  row.rowVals.reserve(record.Data.size());
  for (const auto& datum : record.Data) {
    if (!datum) continue;
    if (auto cell = cellOf(*datum)) row.rowVals.push_back(std::move(*cell));
  }
  table.push_back(std::move(row));
  return nullptr;
}

ovrt::Error OrvaneToGrafanaTablePrinter::HandleDone(const ovrt::Context&) {
  if (timeColIdx >= 0) {
    const size_t idx = static_cast<size_t>(timeColIdx);
    // Rows too short to have the time cell sort last; such a frame fails its row count anyway.
    auto timeOf = [idx](const TableRow& r) -> const host::data::Time* {
      return idx < r.rowVals.size() ? std::get_if<host::data::Time>(&r.rowVals[idx]) : nullptr;
    };
    auto earlier = [&](const TableRow& a, const TableRow& b) {
      const host::data::Time* ta = timeOf(a);
      const host::data::Time* tb = timeOf(b);
      if (ta == nullptr || tb == nullptr) return ta != nullptr && tb == nullptr;
      return *ta < *tb;
    };
    // Results mostly arrive in time order already; then the rows keep it.
    if (!std::is_sorted(table.begin(), table.end(), earlier)) std::sort(table.begin(), table.end(), earlier);
  }
  static const std::vector<ovapi::types::ColSchema> kNoColumns;
  host::data::Frame newFrame = createNewFrame(metadata ? metadata->Name : std::string(),
                                              metadata ? metadata->ColInfo : kNoColumns);
  for (host::data::Field& field : newFrame.Fields) {
    std::visit([&](auto& vec) { vec.reserve(table.size()); }, field.values());
  }
  // The rows are dropped below, so their cells are moved into the frame rather than copied.
  for (TableRow& row : table) {
    for (size_t i = 0; i < row.rowVals.size() && i < newFrame.Fields.size(); ++i) {
      if (auto err = appendCell(newFrame.Fields[i], row.rowVals[i])) return err;
    }
  }
  table.clear();
  frame = std::move(newFrame);
  return nullptr;
}

bool OrvaneToGrafanaTablePrinter::FormatGrafanaTimeFrame() const {
  if (!metadata) return false;
  return std::any_of(metadata->ColInfo.begin(), metadata->ColInfo.end(),
                     [](const ovapi::types::ColSchema& c) { return c.Name == "time_"; });
}

}  // namespace pkg
