// Start-up time of the plugin: from starting the process, as the host does (its environment,
// standard output a pipe), to the handshake line on standard output. Each executable is started
// 20 times, alternating, and the median and the slowest are printed; the ratio compares the shipped
// static executable with the same program linked against the machine's shared libraries.
//
//   plugin_start_bench [runs]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/child_wait.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from spawn to the end of the first line on standard output; negative on failure.
double TimeToHandshake(const std::string& exe) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("grafana_plugin_type=datasource");
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
  env.push_back("PLUGIN_MIN_PORT=10000");
  env.push_back("PLUGIN_MAX_PORT=25000");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  double ms = -1;
  if (rc == 0) {
    // The line is waited for, and the child then reaped, within bounds that say what they waited for.
    constexpr auto kLimit = std::chrono::seconds(60);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kLimit - Clock::now());
      if (left.count() <= 0) {
        std::fprintf(stderr, "%s: no handshake line within 60 s\n", exe.c_str());
        break;
      }
      pollfd pfd{out[0], POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;
      char c;
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
    if (const std::string err = testing_child::EndChild(pid, std::chrono::seconds(30)); !err.empty()) {
      std::fprintf(stderr, "%s: not reaped: %s\n", exe.c_str(), err.c_str());
      ms = -1;
    }
  }
  ::close(out[0]);
  return ms;
}

struct Figures {
  double median, slowest;
};

Figures Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string shipped = BENCH_STATIC_EXE, reference = BENCH_DYNAMIC_EXE;
  std::vector<double> s, d;
  TimeToHandshake(shipped);  // page cache warm for both
  TimeToHandshake(reference);
  for (int i = 0; i < runs; ++i) {
    double a = TimeToHandshake(shipped), b = TimeToHandshake(reference);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a plugin did not print its handshake line\n");
      return 1;
    }
    s.push_back(a);
    d.push_back(b);
  }
  Figures fs = Summarise(s), fd = Summarise(d);
  std::printf("start-up to the handshake line, %d runs each\n", runs);
  std::printf("  %-32s median %7.2f ms  slowest %7.2f ms\n", "shipped (static)", fs.median, fs.slowest);
  std::printf("  %-32s median %7.2f ms  slowest %7.2f ms\n", "reference (shared libraries)", fd.median, fd.slowest);
  std::printf("  ratio shipped / reference (median): %.3f\n", fs.median / fd.median);
  return 0;
}
