#include "pkg/orvane_queries.h"

#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "host/data/time_series.h"
#include "host/log/log.h"
#include "ovapi/tamrik.h"
#include "pkg/grafana_table_mux.h"
#include "runtime/grpc/client.h"

namespace pkg {

const std::string_view kPodsQuery = R"(
import ov
df = ov.DataFrame(table='process_stats', start_time=__time_from)
df.pod = df.ctx['pod_name']
df = df[df.pod != '']
df = df.groupby('pod').agg()
ov.display(df)
)";

const std::string_view kNodesQuery = R"(
import ov
df = ov.DataFrame(table='process_stats', start_time=__time_from)
df.node = df.ctx['node_name']
df = df[df.node != '']
ov.display(df.groupby('node').agg())
)";

const std::string_view kServicesQuery = R"(
import ov
df = ov.DataFrame(table='process_stats', start_time=__time_from)
df.service = df.ctx['service']
df = df[df.service != '']
df = df.groupby('service').agg()
ov.display(df)
)";

const std::string_view kNamespacesQuery = R"(
import ov
df = ov.DataFrame(table='process_stats', start_time=__time_from)
df.namespace = df.ctx['namespace']
df = df[df.namespace != '']
ov.display(df.groupby('namespace').agg())
)";

namespace {

// Replaces every occurrence of `macro`, scanning left to right and continuing after each
// replacement, so replacements never overlap and are never scanned again.
std::string replaceAll(std::string_view text, std::string_view macro, const std::string& value) {
  if (macro.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(macro, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(value);
    pos = hit + macro.size();
  }
  out.append(text.substr(pos));
  return out;
}

host::log::Logger& logger() { return host::log::DefaultLogger(); }

}  // namespace

host::data::WideSizeCheck wideSizeLimit(const host::data::Frame& frame, int64_t floorCells) {
  // A frame whose fields differ in length fails widening before the check runs.
  const int64_t longRows = frame.Fields.empty() ? 0 : static_cast<int64_t>(frame.Fields[0].Len());
  const int64_t longCells = static_cast<int64_t>(frame.Fields.size()) * longRows;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t maxCells = longCells > (kMax - floorCells) / 2 ? kMax : 2 * longCells + floorCells;
  return [name = frame.Name, maxCells](int64_t rows, int64_t fields) -> ovrt::Error {
    if (rows > 0 && fields > maxCells / rows) {
      return ovrt::Errorf("the wide form of table '%s' would have %lld rows of %lld fields, more than %lld cells",
                          name.c_str(), static_cast<long long>(rows), static_cast<long long>(fields),
                          static_cast<long long>(maxCells));
    }
    return nullptr;
  };
}

ovrt::Error checkWideSize(const host::data::Frame& frame, int64_t floorCells) {
  // Widening counts the wide frame before it builds any of it; the count alone is wanted here.
  const ovrt::Error counted = ovrt::New("counted");
  ovrt::Error verdict;
  const host::data::WideSizeCheck limit = wideSizeLimit(frame, floorCells);
  auto [wide, err] = host::data::LongToWide(frame, nullptr, [&](int64_t rows, int64_t fields) {
    verdict = limit(rows, fields);
    return counted;
  });
  return verdict;  // null as well when the frame is no long series with rows: widening reports those
}

std::string replaceTimeMacroInQueryText(std::string_view query, std::string_view macro,
                                        std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return replaceAll(query, macro, std::to_string(ns));
}

std::string replaceIntervalMacroInQueryText(std::string_view query, std::string_view macro,
                                            std::chrono::nanoseconds d) {
  return replaceAll(query, macro, std::to_string(static_cast<int64_t>(d.count())));
}

ovrt::Result<DataResponse> OrvaneQueryProcessor::queryClusters(const ovrt::Context& ctx) const {
  auto [clusters, err] = client->ListTamriks(ctx);
  if (err) return {DataResponse{}, ovrt::Wrapf(err, "Error with getting tamriks: %s", err->Message().c_str())};

  std::vector<std::string> ids;
  std::vector<std::string> names;
  for (const ovapi::TamrikInfo& cluster : clusters) {
    if (cluster.Status == ovapi::TamrikStatusDisconnected) continue;
    ids.push_back(cluster.ID);
    names.push_back(cluster.Name);
  }
  host::data::Frame frame("Tamrik Clusters");
  frame.Fields.emplace_back("id", host::data::Labels{}, std::move(ids));
  frame.Fields.emplace_back("name", host::data::Labels{}, std::move(names));
  DataResponse response;
  response.Frames.push_back(std::move(frame));
  return {std::move(response), nullptr};
}

ovrt::Result<DataResponse> OrvaneQueryProcessor::queryScript(const ovrt::Context& ctx, std::string_view script,
                                                             const host::backend::DataQuery& query,
                                                             const std::string& clusterID) const {
  auto [tamrik, err] = client->NewTamrikClient(ctx, clusterID);
  if (err) {
    logger().Error(ovrt::Sprintf("Unable to create Tamrik Client: %s, clusterID: '%s'", err->Message().c_str(),
                                 clusterID.c_str()));
    return {DataResponse{}, err};
  }

  DataResponse response;
  OrvaneToGrafanaTableMux mux;

  std::string text = replaceTimeMacroInQueryText(script, kTimeFromMacro, query.TimeRange.From);
  text = replaceTimeMacroInQueryText(text, kTimeToMacro, query.TimeRange.To);
  text = replaceIntervalMacroInQueryText(text, kIntervalMacro, query.Interval);

  auto [results, execErr] = tamrik->ExecuteScript(ctx, text, &mux);
  if (execErr) {
    if (ovrt::Is(execErr, ovrt::EndOfStream())) return {std::move(response), nullptr};
    logger().Warn("Can't execute script.");
    return {DataResponse{}, execErr};
  }
  // The results are closed on every way out from here on.
  struct Closer {
    std::shared_ptr<ovapi::ScriptResults>& results;
    // Close only stops the stream and reports nothing: errors of the run come from Stream.
    ~Closer() { ovrt::IgnoreError(results->Close()); }
  } closer{results};

  if (ovrt::Error streamErr = results->Stream()) {
    response.Error = ovrt::Wrapf(streamErr, "got error : %s, while streaming", streamErr->Message().c_str());
    logger().Error(response.Error->Message());
  }

  // Each table's frame is taken from its printer, so that a long frame is released as it widens.
  for (const auto& printer : mux.Printers()) {
    std::optional<host::data::Frame> frame = printer->TakeFrame();
    if (!frame) continue;  // its table never reached its end
    auto [rows, rowErr] = frame->RowLen();
    if (rowErr) return {DataResponse{}, rowErr};
    if (rows > 0 && printer->Widens()) {
      host::data::FillMissing nulls{host::data::FillMode::Null};
      // The size is checked before the wide frame is built, and before widening's own errors.
      const host::data::WideSizeCheck limit = wideSizeLimit(*frame, kWideCellsFloor);
      auto [wide, wideErr] = host::data::LongToWide(std::move(*frame), &nulls, limit);
      if (wideErr) return {DataResponse{}, wideErr};
      response.Frames.push_back(std::move(wide));
      continue;
    }
    response.Frames.push_back(std::move(*frame));
  }
  return {std::move(response), nullptr};
}

}  // namespace pkg
