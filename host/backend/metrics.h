// Internal to host/backend: the process metrics the framework reports itself.
#pragma once

#include <chrono>
#include <string>

namespace host::backend::internal {

// The Prometheus text of the process's CPU time, resident memory and start time.
std::string ProcessMetrics(std::chrono::system_clock::time_point started);

}  // namespace host::backend::internal
