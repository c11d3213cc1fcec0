// The shipped plugin executable needs nothing of the machine it runs on: alone in an otherwise
// empty root directory (itself, a trusted-roots bundle and two device files), started by the host
// harness as the host starts it, it passes the handshake, answers a health check, lists the
// clusters and runs an encrypted script against the stand-in cloud on loopback. The stand-in's
// authority is known to the plugin only through the bundle at the system path inside the root.
//
// Needs root (chroot, mknod); skipped with a message otherwise, and in builds whose plugin links
// dynamically (sanitizer builds).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_wait.h"
#include "testing/cloud/server.h"
#include "testing/cloud/tls.h"
#include "testing/e2e/arrow_json.h"
#include "testing/host/harness.h"

namespace package_test {
namespace {

namespace fs = std::filesystem;
namespace tc = ::standin;
using nlohmann::json;
using testing_host::MakeQuery;

constexpr const char* kAPIKey = "chroot-api-key";
constexpr const char* kCloudHost = "cloud.chroot.test";
constexpr const char* kExeName = "gpx_orvane_linux_amd64";

tc::Scenario MakeScenario() {
  tc::Scenario s;
  s.apiKey = kAPIKey;
  s.clusters = {tc::Cluster(0x1234, 0x5678, "east", ov::cloudapi::CS_HEALTHY),
                tc::Cluster(3, 1, "west", ov::cloudapi::CS_DEGRADED)};
  tc::ScriptRun run;  // encrypted when the request asks for it (the default)
  run.steps.push_back(tc::Meta("t", "numbers", {{"n", ov::api::tamrikpb::INT64}, {"s", ov::api::tamrikpb::STRING}}));
  auto batch = tc::Batch("t", 2, true);
  tc::AddInt64s(batch, {7, 8});
  tc::AddStrings(batch, {"seven", "eight"});
  run.steps.push_back(batch);
  s.scripts.push_back(run);
  return s;
}

// Output and exit code of a shell command (-1 when it did not end as it should), within a bound:
// a command that has not ended after a minute is killed, and says so in its output.
std::pair<std::string, int> Shell(const std::string& cmd) {
  constexpr auto kLimit = std::chrono::seconds(60);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno), -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  const char* const argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {std::string("posix_spawn: ") + std::strerror(spawned), -1};
  }
  std::string text;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      text += "\n[the command's output did not end within 60 s]";
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(1000));
  const std::optional<int> status = testing_child::WaitChild(pid, left);
  if (!status) {
    return {text + "\n[the command did not end within 60 s: " + testing_child::EndChild(pid, std::chrono::seconds(10)) + "]",
            -1};
  }
  return {text, WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Whether a child process can enter `root` with chroot. The child of this process (which may run
// threads) makes the one system call and ends with _exit; it is waited for within a bound.
bool CanChroot(const std::string& root) {
  const char* path = root.c_str();  // made before the fork: the child allocates nothing
  pid_t pid = ::fork();
  if (pid == 0) _exit(::syscall(SYS_chroot, path) == 0 ? 0 : 1);
  if (pid < 0) return false;
  const std::optional<int> status = testing_child::WaitChild(pid, std::chrono::seconds(30));
  if (!status) {
    ADD_FAILURE() << "the child that tries chroot did not end within 30 s: "
                  << testing_child::EndChild(pid, std::chrono::seconds(10));
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class ChrootPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CHROOT_STATIC_PLUGIN
    GTEST_SKIP() << "the plugin links dynamically in this build; the empty-root check needs the static one";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to build and enter a chroot";

    char tmpl[] = "/tmp/ov-chroot.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
    root_ = tmpl;
    if (!CanChroot(root_)) GTEST_SKIP() << "chroot is not permitted here";

    fs::copy_file(CHROOT_PLUGIN_EXE, root_ / kExeName);
    fs::permissions(root_ / kExeName, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (auto [name, minor] : {std::pair<const char*, unsigned>{"null", 3}, {"urandom", 9}}) {
      MakeDevice(name, minor);
      if (IsSkipped()) return;
    }

    ASSERT_EQ(tc::MakeTestCert("Chroot Test CA", {"127.0.0.1", kCloudHost}, &cert_), nullptr);
    WriteFile(root_ / "etc/ssl/certs/ca-certificates.crt", cert_.CAPem);

    // The plugin's socket directory: the same absolute path inside the root and, through a link,
    // outside it, so the address in the handshake line reaches the socket from here.
    sockDir_ = root_.string() + ".sock";
    fs::create_directories(root_ / sockDir_.relative_path());
    fs::create_directory_symlink(root_ / sockDir_.relative_path(), sockDir_);

    cloud_ = std::make_unique<tc::StandInCloud>(MakeScenario());
    ASSERT_EQ(cloud_->Start(cert_, "127.0.0.1"), nullptr);

    testing_host::StartOptions opts;
    opts.Args = {root_.string(), std::string("/") + kExeName};
    opts.Env = {{"PLUGIN_UNIX_SOCKET_DIR", sockDir_.string()}};
    // Nothing may point the plugin at roots outside its root directory.
    opts.Unset = {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "SSL_CERT_FILE", "SSL_CERT_DIR", "TMPDIR"};
    auto [h, err] = testing_host::HostHarness::Start(CHROOT_PROGRAM, opts);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    host_ = std::move(h);
  }

  void TearDown() override {
    if (host_) host_->Shutdown();
    if (cloud_) cloud_->Shutdown();
    for (const fs::path& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!sockDir_.empty()) fs::remove(sockDir_, ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // /dev/<name> as the character device (1, minor); bound from the machine's when mknod is refused.
  void MakeDevice(const std::string& name, unsigned minor) {
    fs::create_directories(root_ / "dev");
    const fs::path path = root_ / "dev" / name;
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return;
    int mknodErr = errno;
    WriteFile(path, "");
    if (::mount(("/dev/" + name).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounts_.push_back(path);
      return;
    }
    GTEST_SKIP() << "cannot make /dev/" << name << " in the root: mknod: " << std::strerror(mknodErr)
                 << ", bind mount: " << std::strerror(errno);
  }

  testing_host::StringMap Settings(const std::string& cloudAddr) {
    return {{"apiKey", kAPIKey}, {"cloudAddr", cloudAddr}};
  }

  json Frames(const pluginv2::DataResponse& r) {
    std::vector<std::string> files(r.frames().begin(), r.frames().end());
    auto [desc, err] = e2e::ReadArrowFiles(files, CHROOT_NODE, CHROOT_ARROW_READER_DIR);
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    return desc;
  }

  // The frames of a successful single-query call.
  json QueryFrames(const std::string& cloudAddr, const std::string& model) {
    auto reply = host_->QueryData(Settings(cloudAddr), {MakeQuery("A", model)});
    EXPECT_TRUE(reply.Status.ok()) << reply.Status.error_message();
    if (!reply.Status.ok()) return json::array();
    const auto& r = reply.Response.responses().at("A");
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.status(), 200);
    return Frames(r);
  }

  fs::path root_, sockDir_;
  std::vector<fs::path> mounts_;
  tc::TestCert cert_;
  std::unique_ptr<tc::StandInCloud> cloud_;
  std::unique_ptr<testing_host::HostHarness> host_;
};

TEST_F(ChrootPlugin, ServesTheHostAgainstTheCloud) {
  const auto& hs = host_->GetHandshake();
  EXPECT_EQ(hs.Network, "unix");
  EXPECT_EQ(hs.Protocol, "grpc");
  EXPECT_EQ(fs::path(hs.Address).parent_path(), sockDir_);

  auto health = host_->Health();
  ASSERT_TRUE(health.Status.ok()) << health.Status.error_message();
  EXPECT_EQ(health.Response.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  auto check = host_->CheckHealth(Settings(cloud_->Address()));
  ASSERT_TRUE(check.Status.ok()) << check.Status.error_message();
  EXPECT_EQ(check.Response.status(), pluginv2::CheckHealthResponse::OK) << check.Response.message();

  json clusters = QueryFrames(cloud_->Address(), R"({"queryType":"get-clusters"})");
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(*e2e::Column(clusters[0], "name"), json({"east", "west"}));

  json script = QueryFrames(cloud_->Address(),
                            R"({"queryType":"run-script","queryBody":{"OvlScript":"x","clusterID":"c1"}})");
  ASSERT_EQ(script.size(), 1u);
  EXPECT_EQ(*e2e::Column(script[0], "n"), json({"7", "8"}));
  EXPECT_EQ(*e2e::Column(script[0], "s"), json({"seven", "eight"}));
  // The script's rows came back encrypted to the plugin's own key.
  bool encrypted = false;
  for (const auto& call : cloud_->Calls()) {
    if (call.method == "ExecuteScript") encrypted = call.scriptRequest.has_encryption_options();
  }
  EXPECT_TRUE(encrypted);

  auto exit = host_->Shutdown(std::chrono::seconds(30));  // how soon is the exit benchmark's
  EXPECT_TRUE(exit.Graceful);
  EXPECT_EQ(exit.Exit.ExitCode, 0) << testing_host::ExitText(exit.Exit);
  host_.reset();
}

// The cloud is named by a host name in practice: the plugin resolves it from the root's hosts file
// without any name-service library of the machine.
TEST_F(ChrootPlugin, ResolvesHostNames) {
  WriteFile(root_ / "etc/hosts", std::string("127.0.0.1 ") + kCloudHost + "\n");
  // Names from the hosts file alone: no query to whatever listens (or not) on the loopback's port 53.
  WriteFile(root_ / "etc/nsswitch.conf", "hosts: files\n");
  json clusters = QueryFrames(std::string(kCloudHost) + ":" + std::to_string(cloud_->Port()),
                              R"({"queryType":"get-clusters"})");
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(*e2e::Column(clusters[0], "name"), json({"east", "west"}));
}

// The bundle in the root is what the cloud's certificate is checked against: with another
// authority there, the same cloud is refused.
TEST_F(ChrootPlugin, RefusesACloudTheRootsDoNotVouchFor) {
  tc::TestCert other;
  ASSERT_EQ(tc::MakeTestCert("Unrelated CA", {"127.0.0.1"}, &other), nullptr);
  WriteFile(root_ / "etc/ssl/certs/ca-certificates.crt", other.CAPem);
  auto reply = host_->QueryData(Settings(cloud_->Address()), {MakeQuery("A", R"({"queryType":"get-clusters"})")});
  ASSERT_FALSE(reply.Status.ok());
  EXPECT_NE(reply.Status.error_message().find("certificate verify failed"), std::string::npos)
      << reply.Status.error_message();
}

// What the shipped executable links: nothing.
TEST(ShippedExecutable, LinksNoSharedLibrary) {
#ifndef CHROOT_STATIC_PLUGIN
  GTEST_SKIP() << "the plugin links dynamically in this build";
#endif
  const std::string exe = CHROOT_PLUGIN_EXE;
  auto [ldd, lddCode] = Shell("ldd '" + exe + "'");
  EXPECT_NE(ldd.find("not a dynamic executable"), std::string::npos) << ldd;
  auto [headers, headersCode] = Shell("readelf --program-headers --wide '" + exe + "'");
  ASSERT_EQ(headersCode, 0) << headers;
  EXPECT_NE(headers.find("LOAD"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("INTERP"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("DYNAMIC"), std::string::npos) << headers;
  auto [dynamic, dynamicCode] = Shell("readelf --dynamic '" + exe + "'");
  EXPECT_EQ(dynamic.find("NEEDED"), std::string::npos) << dynamic;
  // Shipped stripped.
  auto [symbols, symbolsCode] = Shell("readelf --symbols '" + exe + "'");
  EXPECT_EQ(symbols.find(".symtab"), std::string::npos) << symbols.substr(0, 500);
}

}  // namespace
}  // namespace package_test
