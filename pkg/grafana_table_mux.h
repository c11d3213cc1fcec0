// The data source's table muxer: each result table announced by the script run gets a printer that
// converts the table's rows as they arrive and, when the table ends, builds the table's frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/data/frame.h"
#include "ovapi/results.h"
#include "ovapi/types/types.h"

namespace pkg {

// The handler of one table. Each row's cells go straight into the typed lists of the table's
// fields as the row arrives, each through the writer bound to its field when the table was
// announced; when the table ends, rows out of time order are put in order by one permutation
// applied to every field, and the fields become the table's frame.
class OrvaneToGrafanaTablePrinter final : public ovapi::TableRecordHandler {
 public:
  OrvaneToGrafanaTablePrinter() = default;
  // Each field's writer points into the printer's own fields, so a copy's, or a moved-to printer's,
  // writers would write into the original's fields.
  OrvaneToGrafanaTablePrinter(const OrvaneToGrafanaTablePrinter&) = delete;
  OrvaneToGrafanaTablePrinter(OrvaneToGrafanaTablePrinter&&) = delete;
  OrvaneToGrafanaTablePrinter& operator=(const OrvaneToGrafanaTablePrinter&) = delete;
  OrvaneToGrafanaTablePrinter& operator=(OrvaneToGrafanaTablePrinter&&) = delete;

  ovrt::Error HandleDone(const ovrt::Context& ctx) override;
  ovrt::Error HandleInit(const ovrt::Context& ctx, ovapi::types::TableMetadata metadata) override;
  ovrt::Error HandleRecord(const ovrt::Context& ctx, const ovapi::types::Record& record) override;

  // Whether the table has a column named exactly "time_".
  bool FormatGrafanaTimeFrame() const;
  // Whether the table's frame is widened before it reaches the host (when it has rows): it has a
  // column named "time_" and the shape of a long time series (host/data/time_series.h). Its text
  // factors are then interned.
  bool Widens() const;

  // The table's frame once the table has ended, else null.
  const host::data::Frame* Frame() const { return frame ? &*frame : nullptr; }
  // Moves the table's frame out (nullopt when the table has not ended); Frame() is null after.
  std::optional<host::data::Frame> TakeFrame();
  const std::optional<ovapi::types::TableMetadata>& Metadata() const { return metadata; }

 private:
  // Appends cells to one field's typed list: `write` appends the cell of a value of the given
  // type to `list`, or refuses it (false, the list unchanged) when the field holds another kind.
  struct ColumnWriter {
    bool (*write)(void* list, const ovapi::types::Datum& d, tamrikpb::DataType type);
    void* list;
  };

  // A cell that its field refused: the row it came with (in arrival order), its position in the
  // row and the type of its value. Only a row's first one is kept.
  struct Refusal {
    size_t row;
    size_t pos;
    tamrikpb::DataType type;
  };

  // Starts `building` afresh from `metadata` and binds a writer to each of its fields.
  void startFields();

  void noteCellCount(size_t n);
  void keepSortKey(const ovapi::types::Datum* timeCell);
  // The permutation that puts the rows in time order; empty when they already are.
  std::vector<size_t> timeOrder() const;
  // The refusal that a row-by-row fill in `order` (empty: arrival order) would meet first.
  const Refusal* firstRefusal(const std::vector<size_t>& order) const;

  std::optional<host::data::Frame> frame;
  std::optional<ovapi::types::TableMetadata> metadata;
  // The fields being filled, in arrival order: field i holds the i-th cell of each row that has
  // one (a refused cell holds a zero value in its place).
  host::data::Frame building;
  std::vector<ColumnWriter> writers;  // writers[i] appends to building.Fields[i]
  size_t rows = 0;
  // Cells per row: every row has `firstRowCells` unless rowCells is not empty, which then holds
  // each row's count (kept only once rows differ).
  size_t firstRowCells = 0;
  std::vector<size_t> rowCells;
  std::vector<Refusal> refusals;
  // The sort key is the cell at timeColIdx. When it goes into a time field, that field holds the
  // keys, and untimedRows lists (ascending) the rows whose cell there was refused. Otherwise
  // otherKeys holds each row's key (nullopt: no time cell there).
  bool keysInField = false;
  std::vector<size_t> untimedRows;
  std::vector<std::optional<host::data::Time>> otherKeys;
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
