// The printer's large-text case, shared by the tests that run it under each allocator: a table of
// a time and a text column, its times out of order, printed and then encoded for the host in a
// process whose address space is limited.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "host/data/arrow.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "pkg/grafana_table_mux.h"

namespace pkg {

// Limits this process's address space to `limit` bytes, then prints `rows` rows of `textBytes`
// of text each and encodes the frame, and ends the process: exit code 0 when the frame and its
// Arrow bytes were made, 1 when memory ran out (after a line on stderr naming the row), 2 when the
// table or its encoding failed, 3 when the limit could not be set. Meant for a death test's child.
[[noreturn]] inline void PrintLargeTextUnderLimit(rlim_t limit, int64_t rows, size_t textBytes) {
  using ovapi::types::ColSchema;
  using tamrikpb::DataType;
  const rlimit as{limit, limit};
  if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(3);
  int64_t r = 0;
  try {
    ovrt::Context ctx;
    const auto md = ovapi::types::TableMetadata::New(
        "t", {ColSchema{"t", DataType::TIME64NS, {}}, ColSchema{"s", DataType::STRING, {}}});
    ovapi::types::Record record;
    record.TableMetadata = &md;
    for (const ColSchema& col : md.ColInfo) {
      record.Data.push_back(ovapi::types::NewDatum(std::make_shared<const ColSchema>(col)));
    }
    auto& time = static_cast<ovapi::types::Time64NSValue&>(*record.Data[0]);
    auto& text = static_cast<ovapi::types::StringValue&>(*record.Data[1]);
    OrvaneToGrafanaTableMux mux;
    auto [printer, err] = mux.AcceptTable(ctx, md);
    if (err || printer->HandleInit(ctx, md)) std::_Exit(2);
    const std::string cell(textBytes, 'x');
    for (; r < rows; ++r) {
      time.ScanInt64(r % 2 == 0 ? r : rows - r);
      text.ScanString(cell);
      if (printer->HandleRecord(ctx, record)) std::_Exit(2);
    }
    if (printer->HandleDone(ctx)) std::_Exit(2);
    std::optional<host::data::Frame> frame = mux.Printers().front()->TakeFrame();
    std::string arrow;
    if (!frame || host::data::MarshalArrow(*frame, arrow) || arrow.size() < static_cast<size_t>(rows) * textBytes) {
      std::_Exit(2);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "out of memory at row %lld\n", static_cast<long long>(r));
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace pkg
