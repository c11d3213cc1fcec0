// The data source's table muxer: each result table announced by the script run gets a printer that
// converts the table's rows as they arrive and, when the table ends, builds the table's frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/data/frame.h"
#include "ovapi/results.h"
#include "ovapi/types/types.h"

namespace pkg {

// One converted cell: boolean, signed 64-bit integer, 64-bit float, text or point in time.
using Cell = std::variant<bool, int64_t, double, std::string, host::data::Time>;

struct TableRow {
  std::vector<Cell> rowVals;
};
using Table = std::vector<TableRow>;

// The handler of one table.
class OrvaneToGrafanaTablePrinter final : public ovapi::TableRecordHandler {
 public:
  ovrt::Error HandleDone(const ovrt::Context& ctx) override;
  ovrt::Error HandleInit(const ovrt::Context& ctx, ovapi::types::TableMetadata metadata) override;
  ovrt::Error HandleRecord(const ovrt::Context& ctx, const ovapi::types::Record& record) override;

  // Whether the table has a column named exactly "time_".
  bool FormatGrafanaTimeFrame() const;

  // The table's frame once the table has ended, else null.
  const host::data::Frame* Frame() const { return frame ? &*frame : nullptr; }
  const std::optional<ovapi::types::TableMetadata>& Metadata() const { return metadata; }

 private:
  std::optional<host::data::Frame> frame;
  std::optional<ovapi::types::TableMetadata> metadata;
  // The rows so far, by cell position: columns[i] holds the i-th cell of each row that has one, in
  // row order, and rowCells the number of cells of each row.
  std::vector<std::vector<Cell>> columns;
  std::vector<size_t> rowCells;
  int64_t timeColIdx = 0;
};

// Hands every announced table a new printer and keeps the printers in announcement order.
class OrvaneToGrafanaTableMux final : public ovapi::TableMuxer {
 public:
  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context& ctx,
                                                                       ovapi::types::TableMetadata metadata) override;

  const std::vector<std::shared_ptr<OrvaneToGrafanaTablePrinter>>& Printers() const { return ovTablePrinterLst; }

 private:
  std::vector<std::shared_ptr<OrvaneToGrafanaTablePrinter>> ovTablePrinterLst;
};

// A frame named `name` with one empty field per column of a known type, without label sets.
host::data::Frame createNewFrame(const std::string& name, const std::vector<ovapi::types::ColSchema>& colInfo);

// The index of the first TIME64NS column, or -1.
int64_t firstTimeColIdx(const std::vector<ovapi::types::ColSchema>& colInfo);

}  // namespace pkg
