// The packaged plugin handles SIGTERM before it starts a thread that it lowers: its key supply's
// generators lower themselves as soon as they start, and a SIGTERM from then on must lift them
// before the process ends (the handler does), or a busy machine keeps the process from ending.
// Seen under ptrace: the process is stopped at every thread's creation, where its handled signals
// are read, and each thread is known by its name once it has named itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

// The signals that process `pid` handles (SigCgt of its status), or nullopt.
std::optional<uint64_t> HandledSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

// Waits for any traced thread, up to `limit`; false past it.
bool AwaitTraced(pid_t* who, int* status, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = waitpid(-1, status, __WALL | WNOHANG);
    if (got > 0) {
      *who = got;
      return true;
    }
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(200);
  }
}

// The name of thread `tid` of process `pid`, or "".
std::string ThreadName(pid_t pid, pid_t tid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool Ended(int status) { return WIFEXITED(status) || WIFSIGNALED(status); }

// The traced plugin, killed and reaped however the case ends (an assertion returns early), each
// wait bounded; once it has been reaped, its id may be another process's and is left alone.
class TracedPlugin {
 public:
  explicit TracedPlugin(pid_t pid) : pid_(pid) {}
  ~TracedPlugin() {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    pid_t who = 0;
    int status = 0;
    while (AwaitTraced(&who, &status, std::chrono::seconds(30)) && !(who == pid_ && Ended(status))) {
    }
  }
  TracedPlugin(const TracedPlugin&) = delete;
  TracedPlugin& operator=(const TracedPlugin&) = delete;
  // Notes what a wait gave for `who`.
  void Saw(pid_t who, int status) { reaped_ = reaped_ || (who == pid_ && Ended(status)); }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

TEST(PluginStart, SigtermIsHandledBeforeTheFirstKeyGeneratorStarts) {
  const pid_t plugin = fork();
  ASSERT_GE(plugin, 0);
  if (plugin == 0) {
    // Forked from the test, which may have threads: system calls only, then the plugin.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);
    char* const argv[] = {const_cast<char*>(E2E_PLUGIN_EXE), nullptr};
    char* const envp[] = {nullptr};
    execve(E2E_PLUGIN_EXE, argv, envp);
    _exit(127);
  }
  TracedPlugin traced(plugin);
  pid_t who = 0;
  int status = 0;
  ASSERT_TRUE(AwaitTraced(&who, &status, std::chrono::seconds(60))) << "the plugin never stopped";
  traced.Saw(who, status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) GTEST_SKIP() << "this machine lets no process be traced";
  ASSERT_TRUE(WIFSTOPPED(status)) << "the plugin ended before it ran: status " << status;
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, plugin, nullptr, PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL), 0);
  ASSERT_EQ(ptrace(PTRACE_CONT, plugin, nullptr, nullptr), 0);
  std::map<pid_t, bool> handledAtBirth;  // each thread created, and whether SIGTERM was handled then
  int generators = 0;
  std::string failure;
  while (generators == 0 && failure.empty()) {
    if (!AwaitTraced(&who, &status, std::chrono::seconds(120))) {
      failure = "no key generator named itself within 120 s";
      break;
    }
    traced.Saw(who, status);
    if (who == plugin && Ended(status)) {
      failure = "the plugin ended before a key generator started, status " + std::to_string(status);
      break;
    }
    int deliver = 0;
    if (WIFSTOPPED(status)) {
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_CLONE << 8))) {
        // The creating thread is stopped before the new thread runs.
        unsigned long born = 0;
        (void)ptrace(PTRACE_GETEVENTMSG, who, nullptr, &born);
        const std::optional<uint64_t> handled = HandledSignals(plugin);
        handledAtBirth[static_cast<pid_t>(born)] = handled && (*handled & (uint64_t{1} << (SIGTERM - 1))) != 0;
      } else if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) {
        deliver = WSTOPSIG(status);  // the plugin's own signal, passed on
      }
    }
    for (const auto& [tid, handled] : handledAtBirth) {
      if (ThreadName(plugin, tid) != "ov-keygen") continue;
      ++generators;
      if (!handled) failure = "key generator " + std::to_string(tid) + " started before SIGTERM was handled";
    }
    (void)ptrace(PTRACE_CONT, who, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  EXPECT_EQ(failure, "");
}

}  // namespace
