#include "host/backend/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace host::backend::internal {

// Builds the Prometheus text for three process metrics, each with its own HELP and TYPE lines. A
// metric whose source cannot be read is left out, but the start time is always written.
std::string ProcessMetrics(std::chrono::system_clock::time_point started) {
  std::string out;
  auto add = [&](const char* name, const char* type, const char* help, double value) {
    char line[512];
    std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s %.17g\n", name, help, name, type,
                  name, value);
    out += line;
  };
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    // CPU time is user time plus system time, with the seconds and the microseconds summed
    // separately.
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    add("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpu);
  }
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The second number in statm is resident pages; multiplying by the page size gives bytes.
  if (statm >> pages >> resident) {
    add("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)));
  }
  double start = std::chrono::duration<double>(started.time_since_epoch()).count();
  add("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
      start);
  return out;
}

}  // namespace host::backend::internal
