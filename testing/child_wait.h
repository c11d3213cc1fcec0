// Waiting for a child process, always with a bound: a child that does not end turns into a
// failure that says so, never into a wait past the test's time limit.
//
//   std::optional<int> testing_child::WaitChild(pid_t pid, std::chrono::milliseconds limit)
//       Reaps the child `pid` once it has ended, within `limit`: its wait status, or nothing when
//       it still ran at the end of the limit (or is no child of this process).
//   std::string testing_child::EndChild(pid_t pid, std::chrono::milliseconds limit, int* status)
//       Kills the child with SIGKILL and reaps it within `limit`: "" and its wait status, or what
//       went wrong ("pid N still ran 10 s after SIGKILL").
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

namespace testing_child {

inline std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

inline std::string EndChild(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  ::kill(pid, SIGKILL);
  const std::optional<int> ended = WaitChild(pid, limit);
  if (!ended) {
    return "pid " + std::to_string(pid) + " still ran " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s after SIGKILL";
  }
  if (status != nullptr) *status = *ended;
  return "";
}

}  // namespace testing_child
