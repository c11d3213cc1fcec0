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
  size_t n = 0;
  for (const auto& datum : record.Data) {
    if (!datum) continue;
    if (auto cell = cellOf(*datum)) {
      if (n == columns.size()) columns.emplace_back();
      columns[n++].push_back(std::move(*cell));
    }
  }
  rowCells.push_back(n);
  return nullptr;
}

namespace {

// The rows of a table kept by cell position, as rows (cells moved out).
Table toRows(std::vector<std::vector<Cell>>& columns, const std::vector<size_t>& rowCells) {
  Table rows(rowCells.size());
  std::vector<size_t> next(columns.size(), 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    rows[r].rowVals.reserve(rowCells[r]);
    for (size_t i = 0; i < rowCells[r]; ++i) rows[r].rowVals.push_back(std::move(columns[i][next[i]++]));
  }
  return rows;
}

// The frame's fields filled from rows in row order; the first refusal in that order.
ovrt::Error fillByRows(host::data::Frame& frame, Table& rows) {
  for (TableRow& row : rows) {
    for (size_t i = 0; i < row.rowVals.size() && i < frame.Fields.size(); ++i) {
      if (auto err = appendCell(frame.Fields[i], row.rowVals[i])) return err;
    }
  }
  return nullptr;
}

}  // namespace

ovrt::Error OrvaneToGrafanaTablePrinter::HandleDone(const ovrt::Context&) {
  const size_t nrows = rowCells.size();
  const bool uniform =
      std::all_of(rowCells.begin(), rowCells.end(), [&](size_t n) { return n == rowCells.front(); });
  // Rows whose time cell is later than the next row's are put in time order: `order` lists the
  // rows in the frame's order (empty: as they came).
  std::vector<size_t> order;
  std::optional<Table> rows;  // the rows as rows, when their cells are not one per position
  if (timeColIdx >= 0) {
    const size_t idx = static_cast<size_t>(timeColIdx);
    auto cmp = [](const host::data::Time* ta, const host::data::Time* tb) {
      if (ta == nullptr || tb == nullptr) return ta != nullptr && tb == nullptr;
      return *ta < *tb;
    };
    if (uniform) {
      // Rows too short to have the time cell sort last; such a frame fails its row count anyway.
      auto timeOf = [&](size_t r) -> const host::data::Time* {
        return idx < rowCells[r] ? std::get_if<host::data::Time>(&columns[idx][r]) : nullptr;
      };
      auto earlier = [&](size_t a, size_t b) { return cmp(timeOf(a), timeOf(b)); };
      // Results mostly arrive in time order already; then the rows keep it.
      bool sorted = true;
      for (size_t r = 1; r < nrows && sorted; ++r) sorted = !earlier(r, r - 1);
      if (!sorted) {
        order.resize(nrows);
        for (size_t r = 0; r < nrows; ++r) order[r] = r;
        std::sort(order.begin(), order.end(), earlier);
      }
    } else {
      auto timeOf = [idx](const TableRow& r) -> const host::data::Time* {
        return idx < r.rowVals.size() ? std::get_if<host::data::Time>(&r.rowVals[idx]) : nullptr;
      };
      auto earlier = [&](const TableRow& a, const TableRow& b) { return cmp(timeOf(a), timeOf(b)); };
      rows = toRows(columns, rowCells);
      if (!std::is_sorted(rows->begin(), rows->end(), earlier)) std::sort(rows->begin(), rows->end(), earlier);
    }
  }
  static const std::vector<ovapi::types::ColSchema> kNoColumns;
  auto newFrame = [&] {
    return createNewFrame(metadata ? metadata->Name : std::string(), metadata ? metadata->ColInfo : kNoColumns);
  };
  host::data::Frame built = newFrame();
  for (host::data::Field& field : built.Fields) {
    std::visit([&](auto& vec) { vec.reserve(nrows); }, field.values());
  }
  // The cells are dropped below, so they are moved into the frame rather than copied.
  ovrt::Error err;
  if (rows) {
    err = fillByRows(built, *rows);
  } else {
    for (size_t i = 0; i < columns.size() && i < built.Fields.size() && !err; ++i) {
      std::vector<Cell>& cells = columns[i];
      for (size_t k = 0; k < cells.size() && !err; ++k) {
        err = appendCell(built.Fields[i], cells[order.empty() ? k : order[k]]);
      }
    }
    if (err) {
      // A cell that its field refuses: the error is the first in row order, as the rows give it.
      // (Cells already moved into fields are not needed for that: a refusal depends on kinds.)
      host::data::Frame again = newFrame();
      Table asRows = toRows(columns, rowCells);
      if (!order.empty()) {
        Table sorted;
        sorted.reserve(nrows);
        for (size_t r : order) sorted.push_back(std::move(asRows[r]));
        asRows = std::move(sorted);
      }
      err = fillByRows(again, asRows);
    }
  }
  columns.clear();
  rowCells.clear();
  if (err) return err;
  frame = std::move(built);
  return nullptr;
}

bool OrvaneToGrafanaTablePrinter::FormatGrafanaTimeFrame() const {
  if (!metadata) return false;
  return std::any_of(metadata->ColInfo.begin(), metadata->ColInfo.end(),
                     [](const ovapi::types::ColSchema& c) { return c.Name == "time_"; });
}

}  // namespace pkg
