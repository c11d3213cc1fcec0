// Script queries: the four built-in scripts, the dashboard macros and the run of one script on
// one cluster, whose completed result tables become the query's frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/backend/backend.h"
#include "host/data/frame.h"
#include "host/data/time_series.h"
#include "ovapi/client.h"
#include "runtime/error.h"
#include "runtime/grpc/context.h"

namespace pkg {

// The built-in scripts of the get-pods, get-nodes, get-services and get-namespaces queries.
extern const std::string_view kPodsQuery;
extern const std::string_view kNodesQuery;
extern const std::string_view kServicesQuery;
extern const std::string_view kNamespacesQuery;

// The dashboard macros.
inline constexpr std::string_view kTimeFromMacro = "__time_from";
inline constexpr std::string_view kTimeToMacro = "__time_to";
inline constexpr std::string_view kIntervalMacro = "__interval";

// `query` with every occurrence of `macro` replaced by `t` as decimal Unix nanoseconds.
std::string replaceTimeMacroInQueryText(std::string_view query, std::string_view macro,
                                        std::chrono::system_clock::time_point t);
// `query` with every occurrence of `macro` replaced by `d` as decimal nanoseconds.
std::string replaceIntervalMacroInQueryText(std::string_view query, std::string_view macro,
                                            std::chrono::nanoseconds d);

// Widening a long series is refused only when the wide frame would be far larger than the long
// one: more than twice the long frame's cells (rows times fields) plus this floor. A long table
// whose series seldom share a time would otherwise widen to the square of its rows, while series
// that share their times widen to no more cells than they came in.
inline constexpr int64_t kWideCellsFloor = int64_t{1} << 24;

// Fails, with a message giving both figures, when the wide form of the long series `frame` would
// hold more than twice the frame's own cells plus `floorCells`: the wide form has one row per
// distinct time, one field per value field and combination of factor values, and the time field.
ovrt::Error checkWideSize(const host::data::Frame& frame, int64_t floorCells = kWideCellsFloor);

// The check that widening runs with to refuse, with checkWideSize's message, a wide form of `frame`
// larger than that (it keeps the frame's name and size, not the frame).
host::data::WideSizeCheck wideSizeLimit(const host::data::Frame& frame, int64_t floorCells);

// The result of one query before it is encoded for the host: its frames in order and its error.
struct DataResponse {
  std::vector<host::data::Frame> Frames;
  ovrt::Error Error;
};

// Runs one query with the query's own client.
class OrvaneQueryProcessor {
 public:
  explicit OrvaneQueryProcessor(std::shared_ptr<ovapi::Client> client) : client(std::move(client)) {}

  // The cluster list: one frame "Tamrik Clusters" with the fields "id" and "name" of every cluster
  // that is not disconnected.
  ovrt::Result<DataResponse> queryClusters(const ovrt::Context& ctx) const;

  // Runs `script` (macros replaced from the query's time range and interval) on `clusterID` and
  // gives the frames of the completed result tables, long time series turned wide.
  ovrt::Result<DataResponse> queryScript(const ovrt::Context& ctx, std::string_view script,
                                         const host::backend::DataQuery& query,
                                         const std::string& clusterID) const;

 private:
  std::shared_ptr<ovapi::Client> client;
};

}  // namespace pkg
