#include "pkg/grafana_table_mux.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "host/data/time_series.h"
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

// Whether a value of `type` gives a cell (BOOLEAN to TIME64NS).
bool GivesCell(DataType type) { return type >= DataType::BOOLEAN && type <= DataType::TIME64NS; }

// The cell of each typed value, as its field's list holds it.
bool CellOf(const ovapi::types::BooleanValue& v) { return v.Value(); }
int64_t CellOf(const ovapi::types::Int64Value& v) { return v.Value(); }
double CellOf(const ovapi::types::Float64Value& v) { return v.Value(); }
std::string_view CellOf(const ovapi::types::StringValue& v) { return v.Value(); }
std::string CellOf(const ovapi::types::UInt128Value& v) { return v.String(); }
host::data::Time CellOf(const ovapi::types::Time64NSValue& v) {
  return host::data::TimeFromUnixNano(v.Value().UnixNano());
}

// Lists grow as their own kind grows them (doubling) up to kGrowAt elements. A table that gets
// that far is likely to go on for long, so from there a full list gets room for kGrowBy times what
// it holds at once: fewer copies, and fewer freed blocks for the allocator to keep, than doubling,
// and never more room than kGrowBy times the contents. The bytes of a string list keep doubling:
// text can be far larger than the other lists, and four times it beside the copy being made is
// what would fail a large answer under a limit on memory.
constexpr size_t kGrowAt = size_t{1} << 16;
constexpr size_t kGrowBy = 4;

// Whether the list has no room for another element (a string list: for another offset).
template <class List>
bool Full(const List& list) {
  return list.size() == list.capacity();
}
// An interned list's codes grow as their own kind grows them: a byte or two a row.
bool Full(const host::data::StringColumn& list) {
  return !list.IsInterned() && list.offsets().size() == list.offsets().capacity();
}

// Room for a full list to grow into (a string list: for its offsets).
template <class List>
[[gnu::noinline]] void MakeRoom(List& list) {
  if (list.size() >= kGrowAt) list.reserve(list.size() * kGrowBy);
}

// Gives the whole pages inside [p, p + n) back to the system; what they held is gone.
void DropPages(const void* p, size_t n) {
  static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// A list of plain values moves into its new room by hand, so that its old block leaves memory as
// soon as it is copied: the allocator would keep the freed block resident for a while, beside the
// new one, just when the table is at its largest.
template <class T>
  requires(!std::is_same_v<T, bool>)
[[gnu::noinline]] void MakeRoom(std::vector<T>& list) {
  if (list.size() < kGrowAt) return;
  std::vector<T> bigger;
  bigger.reserve(list.size() * kGrowBy);
  bigger.assign(list.begin(), list.end());
  DropPages(list.data(), list.capacity() * sizeof(T));
  list.swap(bigger);
}

// Appends the cell of `d` to `list` (a List) when `type` is kType, whose values are of class V.
template <DataType kType, class V, class List>
bool WriteCell(void* list, const ovapi::types::Datum& d, DataType type) {
  if (type != kType) return false;
  List& l = *static_cast<List*>(list);
  if (Full(l)) MakeRoom(l);
  l.push_back(CellOf(static_cast<const V&>(d)));
  return true;
}

// A text field takes both texts and UINT128 values, as their UUID text.
bool WriteText(void* list, const ovapi::types::Datum& d, DataType type) {
  using namespace ovapi::types;
  return WriteCell<DataType::STRING, StringValue, host::data::StringColumn>(list, d, type) ||
         WriteCell<DataType::UINT128, UInt128Value, host::data::StringColumn>(list, d, type);
}

// The writer of a field of a kind that no column's values go into: it refuses every cell.
bool RefuseCell(void*, const ovapi::types::Datum&, DataType) { return false; }

// Puts the list's elements in the order of `from` (indices into it).
template <class List>
void gather(List& list, const std::vector<size_t>& from) {
  List out;
  out.reserve(from.size());
  for (size_t i : from) out.push_back(list[i]);
  list = std::move(out);
}
// A text list: a plain one into buffers of the texts' exact size; an interned one keeps its texts
// and their index, and only its codes move.
void gather(host::data::StringColumn& list, const std::vector<size_t>& from) { list.Gather(from); }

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
  startFields();
  const size_t idx = static_cast<size_t>(timeColIdx);
  keysInField = timeColIdx >= 0 && idx < building.Fields.size() &&
                building.Fields[idx].Type() == host::data::FieldType::Time;
  return nullptr;
}

void OrvaneToGrafanaTablePrinter::startFields() {
  using namespace ovapi::types;
  using host::data::FieldType;
  static const std::vector<ColSchema> kNoColumns;
  building = createNewFrame(metadata ? metadata->Name : std::string(), metadata ? metadata->ColInfo : kNoColumns);
  // A frame that will be widened is held whole until the table ends, and its factors' texts are
  // few texts over many rows: each is held once.
  if (Widens()) {
    for (int idx : host::data::GetTimeSeriesSchema(building).FactorIndices) {
      if (auto* texts = building.Fields[idx].Vec<std::string>()) *texts = host::data::StringColumn::Interned();
    }
  }
  writers.clear();
  writers.reserve(building.Fields.size());
  for (host::data::Field& field : building.Fields) {
    switch (field.Type()) {
      case FieldType::Bool:
        writers.push_back({&WriteCell<DataType::BOOLEAN, BooleanValue, std::vector<bool>>, field.Vec<bool>()});
        break;
      case FieldType::Int64:
        writers.push_back({&WriteCell<DataType::INT64, Int64Value, std::vector<int64_t>>, field.Vec<int64_t>()});
        break;
      case FieldType::Float64:
        writers.push_back({&WriteCell<DataType::FLOAT64, Float64Value, std::vector<double>>, field.Vec<double>()});
        break;
      case FieldType::String:
        writers.push_back({&WriteText, field.Vec<std::string>()});
        break;
      case FieldType::Time:
        writers.push_back({&WriteCell<DataType::TIME64NS, Time64NSValue, std::vector<host::data::Time>>,
                           field.Vec<host::data::Time>()});
        break;
      default:  // a result table's fields are of the five plain kinds; any other takes no cell
        writers.push_back({&RefuseCell, nullptr});
        break;
    }
  }
}

ovrt::Error OrvaneToGrafanaTablePrinter::HandleRecord(const ovrt::Context&, const ovapi::types::Record& record) {
  const size_t row = rows++;
  const ovapi::types::Datum* timeCell = nullptr;
  bool refused = false;
  size_t n = 0;
  for (const auto& datum : record.Data) {
    if (!datum) continue;
    const DataType type = datum->Type();
    if (!GivesCell(type)) continue;
    if (n < writers.size() && !writers[n].write(writers[n].list, *datum, type)) {
      // The row's cells keep their places; the table fails when it ends, with the refusal that
      // comes first in the frame's row order.
      building.Fields[n].Extend(1);
      if (!refused) refusals.push_back(Refusal{row, n, type});
      refused = true;
      if (keysInField && static_cast<int64_t>(n) == timeColIdx) untimedRows.push_back(row);
    }
    if (static_cast<int64_t>(n) == timeColIdx) timeCell = datum.get();
    ++n;
  }
  if (!keysInField && timeColIdx >= 0) keepSortKey(timeCell);
  noteCellCount(n);
  return nullptr;
}

void OrvaneToGrafanaTablePrinter::keepSortKey(const ovapi::types::Datum* timeCell) {
  std::optional<host::data::Time> key;
  if (timeCell != nullptr && timeCell->Type() == DataType::TIME64NS) {
    key = host::data::TimeFromUnixNano(static_cast<const ovapi::types::Time64NSValue&>(*timeCell).Value().UnixNano());
  }
  otherKeys.push_back(key);
}

void OrvaneToGrafanaTablePrinter::noteCellCount(size_t n) {
  if (rows == 1) {
    firstRowCells = n;
    return;
  }
  if (rowCells.empty()) {
    if (n == firstRowCells) return;
    rowCells.assign(rows - 1, firstRowCells);
  }
  rowCells.push_back(n);
}

namespace {

constexpr size_t kNoCell = static_cast<size_t>(-1);

// For each row, the index of its cell in field i (kNoCell for a row without one), given each
// row's cell count.
std::vector<size_t> cellIndices(size_t i, const std::vector<size_t>& rowCells) {
  std::vector<size_t> at(rowCells.size(), kNoCell);
  size_t next = 0;
  for (size_t r = 0; r < rowCells.size(); ++r) {
    if (rowCells[r] > i) at[r] = next++;
  }
  return at;
}

}  // namespace

std::vector<size_t> OrvaneToGrafanaTablePrinter::timeOrder() const {
  const size_t idx = static_cast<size_t>(timeColIdx);
  std::vector<size_t> keyAt;  // rows of unequal length: where each row's key sits in its field
  if (keysInField && !rowCells.empty()) keyAt = cellIndices(idx, rowCells);
  const std::vector<host::data::Time>* times = keysInField ? building.Fields[idx].Vec<host::data::Time>() : nullptr;
  auto keyOf = [&](size_t r) -> const host::data::Time* {
    if (!keysInField) return otherKeys[r] ? &*otherKeys[r] : nullptr;
    const size_t at = keyAt.empty() ? (firstRowCells > idx ? r : kNoCell) : keyAt[r];
    if (at == kNoCell) return nullptr;
    if (!untimedRows.empty() && std::binary_search(untimedRows.begin(), untimedRows.end(), r)) return nullptr;
    return &(*times)[at];
  };
  // Rows with a key come first, in time order.
  auto earlier = [&](size_t a, size_t b) {
    const host::data::Time* ta = keyOf(a);
    const host::data::Time* tb = keyOf(b);
    if (ta == nullptr || tb == nullptr) return ta != nullptr && tb == nullptr;
    return *ta < *tb;
  };
  // Results mostly arrive in time order already; then the rows keep it.
  bool sorted = true;
  for (size_t r = 1; r < rows && sorted; ++r) sorted = !earlier(r, r - 1);
  if (sorted) return {};
  std::vector<size_t> order(rows);
  for (size_t r = 0; r < rows; ++r) order[r] = r;
  std::sort(order.begin(), order.end(), earlier);
  return order;
}

const OrvaneToGrafanaTablePrinter::Refusal* OrvaneToGrafanaTablePrinter::firstRefusal(
    const std::vector<size_t>& order) const {
  if (refusals.empty()) return nullptr;
  if (order.empty()) return &refusals.front();
  std::vector<size_t> rank(rows);
  for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
  return &*std::min_element(refusals.begin(), refusals.end(),
                            [&](const Refusal& a, const Refusal& b) { return rank[a.row] < rank[b.row]; });
}

ovrt::Error OrvaneToGrafanaTablePrinter::HandleDone(const ovrt::Context&) {
  const std::vector<size_t> order = timeColIdx >= 0 ? timeOrder() : std::vector<size_t>();
  ovrt::Error err;
  if (const Refusal* first = firstRefusal(order)) {
    err = building.Fields[first->pos].AppendRefused(*fieldTypeOf(first->type));
  } else if (!order.empty()) {
    for (size_t i = 0; i < building.Fields.size(); ++i) {
      std::vector<size_t> from;
      if (!rowCells.empty()) {
        const std::vector<size_t> at = cellIndices(i, rowCells);
        for (size_t r : order) {
          if (at[r] != kNoCell) from.push_back(at[r]);
        }
      }
      std::visit([&](auto& vec) { gather(vec, rowCells.empty() ? order : from); }, building.Fields[i].values());
    }
  }
  if (!err) frame = std::move(building);
  // What a further HandleDone would find: the table's fields without rows.
  startFields();
  rows = 0;
  firstRowCells = 0;
  rowCells = {};
  refusals = {};
  untimedRows = {};
  otherKeys = {};
  return err;
}

std::optional<host::data::Frame> OrvaneToGrafanaTablePrinter::TakeFrame() {
  std::optional<host::data::Frame> out = std::move(frame);
  frame.reset();
  return out;
}

bool OrvaneToGrafanaTablePrinter::Widens() const {
  if (!FormatGrafanaTimeFrame()) return false;
  const host::data::Frame shape = createNewFrame(std::string(), metadata->ColInfo);
  return host::data::GetTimeSeriesSchema(shape).Type == host::data::TimeSeriesType::Long;
}

bool OrvaneToGrafanaTablePrinter::FormatGrafanaTimeFrame() const {
  if (!metadata) return false;
  return std::any_of(metadata->ColInfo.begin(), metadata->ColInfo.end(),
                     [](const ovapi::types::ColSchema& c) { return c.Name == "time_"; });
}

}  // namespace pkg
