// The stand-in itself, seen through a stock gRPC client: TLS with the trusted test authority, the
// scenario format and the per-request encryption.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/api/proto/cloudpb/cloudapi.grpc.pb.h"
#include "src/api/proto/tamrikpb/tamrikapi.grpc.pb.h"
#include "testing/child_wait.h"
#include "testing/cloud/server.h"

namespace tc = standin;

namespace {

std::shared_ptr<grpc::Channel> stockChannel(const std::string& addr) {
  return grpc::CreateChannel(addr, grpc::SslCredentials(grpc::SslCredentialsOptions()));
}

TEST(StandInCloud, ServesClustersOverTLSTrustedThroughTheRootsSetting) {
  // Called before any channel exists, so the trusted-roots setting is in place when gRPC first
  // needs the roots.
  const tc::TestCert& cert = tc::TrustedTestCert();
  tc::Scenario s;
  s.clusters.push_back(tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY));
  tc::StandInCloud cloud(s);
  ASSERT_EQ(cloud.Start(cert), nullptr);

  auto stub = tc::stockcloud::TamrikClusterInfo::NewStub(stockChannel(cloud.Address()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("orvane-api-client", "test");
  tc::stockcloud::GetClusterInfoRequest req;
  tc::stockcloud::GetClusterInfoResponse resp;
  grpc::Status st = stub->GetClusterInfo(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.clusters_size(), 1);
  EXPECT_EQ(resp.clusters(0).cluster_name(), "alpha");
  // Calls() records one entry per request received, with the metadata the client sent, which is
  // how the header added above is checked.
  auto calls = cloud.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.count("orvane-api-client"), 1u);
}

TEST(StandInCloud, ScenarioFromJSON) {
  const char* text = R"({
    "apiKey": "k1",
    "clusters": [{"id": {"highBits": "1", "lowBits": "2"}, "status": "CS_DEGRADED", "clusterName": "c"}],
    "scripts": [
      {"match": "display", "form": "json", "steps": [
        {"response": {"metaData": {"id": "t1", "name": "tbl",
            "relation": {"columns": [{"columnName": "a", "columnType": "INT64"}]}}}},
        {"response": {"data": {"batch": {"tableId": "t1", "numRows": "1", "eos": true,
            "cols": [{"int64Data": {"data": ["7"]}}]}}}},
        {"status": {"code": 14, "message": "gone"}},
        {"hang": true}]}]
  })";
  // The 64-bit id halves and numRows are JSON strings, as protobuf's JSON mapping writes int64
  // values.
  auto [s, err] = tc::Scenario::FromJSON(text);
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  EXPECT_EQ(s.apiKey, "k1");
  ASSERT_EQ(s.clusters.size(), 1u);
  EXPECT_EQ(s.clusters[0].status(), tc::stockcloud::CS_DEGRADED);
  // The script whose match is "display" is found for the text "ov.display(df)", and text that
  // matches no script gives null.
  ASSERT_NE(s.Find("ov.display(df)"), nullptr);
  EXPECT_EQ(s.Find("nothing"), nullptr);
  const auto& steps = s.scripts[0].steps;
  ASSERT_EQ(steps.size(), 4u);
  // "form": "json" selects the flattened JSON serialization.
  EXPECT_EQ(s.scripts[0].form, tc::JWEForm::FlattenedJSON);
  EXPECT_EQ(steps[1].response.data().batch().cols(0).int64_data().data(0), 7);
  EXPECT_EQ(steps[2].kind, tc::Step::Kind::Status);
  // Status code 14 in the JSON becomes gRPC's UNAVAILABLE.
  EXPECT_EQ(steps[2].code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(steps[3].kind, tc::Step::Kind::Hang);

  struct Bad {
    const char* name;
    const char* text;
  } bad[] = {
      {"not json", "{"},
      {"unknown step", R"({"scripts":[{"steps":[{"nap":1}]}]})"},
      {"bad response", R"({"scripts":[{"steps":[{"response":{"nope":1}}]}]})"},
      {"bad form", R"({"scripts":[{"form":"x"}]})"},
  };
  // Each malformed text must give an error: broken JSON, an unknown step key, a response with an
  // unknown field, and an unknown form. The name labels which case failed.
  for (const auto& b : bad) EXPECT_NE(tc::Scenario::FromJSON(b.text).second, nullptr) << b.name;
}

TEST(StandInCloud, DemoScenarioLoads) {
  std::ifstream in(std::string(STANDIN_SCENARIOS) + "/demo.json");
  std::stringstream text;
  text << in.rdbuf();
  auto [s, err] = tc::Scenario::FromJSON(text.str());
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  EXPECT_EQ(s.clusters.size(), 3u);
  ASSERT_NE(s.Find("any script"), nullptr);
  EXPECT_EQ(s.Find("any script")->steps.size(), 4u);
}

// The program: makes its certificate directory, prints where it listens, serves, stops on SIGTERM
// and then exits with 0.
TEST(StandInCloud, Program) {
  char dir[] = "/tmp/standin-prog-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string certDir = std::string(dir) + "/certs";
  const std::string exe = STANDIN_CLOUD_EXE, scenario = std::string(STANDIN_SCENARIOS) + "/demo.json";
  const char* const args[] = {exe.c_str(), "--scenario", scenario.c_str(), "--cert-dir", certDir.c_str(), nullptr};
  // Its standard output into a pipe, and the program a child of this process, whose exit status
  // waitpid gives.
  int out[2];
  // Both ends are close-on-exec, so the child inherits neither. The dup2 action gives it the write
  // end as standard output, and dup2 leaves that descriptor open across exec.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, const_cast<char* const*>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Checked only after the file actions are freed and the parent's write end is closed, so both
  // happen even when the spawn failed. Closing that end lets a read see end of file once the child
  // closes its output.
  ASSERT_EQ(spawned, 0);
  // Stopped and reaped however the test leaves: by SIGTERM, with its exit status checked; on an
  // early way out, killed and reaped within a bound.
  struct Child {
    pid_t pid;
    ~Child() {
      if (pid <= 0) return;
      // EndChild gets at most 20 s to end and reap the child, and returns an empty string on
      // success.
      const std::string err = testing_child::EndChild(pid, std::chrono::seconds(20));
      EXPECT_EQ(err, "") << "the stand-in program was not reaped";
    }
  } child{pid};
  // Its first line, waited for within a bound.
  struct Out {
    int fd;
    ~Out() { ::close(fd); }
  } outEnd{out[0]};
  std::string listening;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads one byte at a time up to the first newline, so nothing beyond the address line is taken
  // from the pipe.
  while (listening.empty() || listening.back() != '\n') {
    // The time left is recomputed on each pass; once the 60 s are spent, the assertion below ends
    // the test.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "the stand-in program printed no line within 60 s: " << listening;
    pollfd pfd{out[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // An interrupted poll is retried. A zero result is a timeout, and the next pass then fails on
    // the spent deadline.
    if (ready < 0 && errno == EINTR) continue;
    ASSERT_GE(ready, 0) << std::strerror(errno);
    if (ready == 0) continue;
    char c = 0;
    const ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the child closed its output before a whole line.
    ASSERT_EQ(n, 1) << "the stand-in program closed its output before a whole line: " << listening;
    listening.push_back(c);
  }
  ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
  std::string addr = listening.substr(13, listening.size() - 14);

  // Trusting the program's authority explicitly (this process already trusts another one).
  tc::TestCert cert;
  // The program wrote its authority into certDir, and reading it back gives the CA to trust.
  ASSERT_EQ(tc::ReadTestCert(certDir, &cert), nullptr);
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = cert.CAPem;
  auto stub = tc::stockcloud::TamrikClusterInfo::NewStub(grpc::CreateChannel(addr, grpc::SslCredentials(opts)));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  tc::stockcloud::GetClusterInfoResponse resp;
  grpc::Status st = stub->GetClusterInfo(&ctx, {}, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.clusters_size(), 3);

  ::kill(pid, SIGTERM);
  // Gives the wait status, or nothing if the child has not ended within 60 s.
  const std::optional<int> ended = testing_child::WaitChild(pid, std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the stand-in program did not end within 60 s of SIGTERM";
  const int status = *ended;
  // Clearing pid keeps the guard's destructor from ending a child already waited for.
  child.pid = 0;
  // A death by any signal, SIGTERM included, is a failure: the program must handle SIGTERM and
  // exit normally with 0.
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "killed by signal " << WTERMSIG(status);
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "exit code";
  }
  std::filesystem::remove_all(dir);
}

TEST(StandInCloud, RefusesAWrongKey) {
  tc::Scenario s;
  s.apiKey = "right";
  tc::StandInCloud cloud(s);
  ASSERT_EQ(cloud.Start(tc::TrustedTestCert()), nullptr);
  auto stub = tc::stockcloud::TamrikClusterInfo::NewStub(stockChannel(cloud.Address()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("orvane-api-key", "wrong");
  tc::stockcloud::GetClusterInfoResponse resp;
  // A key differing from the scenario's apiKey is refused with UNAUTHENTICATED.
  EXPECT_EQ(stub->GetClusterInfo(&ctx, {}, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST(StandInCloud, Base64URL) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tc::Base64URL(c.in), c.out);
    std::string back;
    ASSERT_TRUE(tc::Base64URLDecode(c.out, &back));
    EXPECT_EQ(back, c.in);
  }
  std::string junk;
  // Padding is rejected, and so is a single leftover character, whose 6 bits cannot make a byte.
  EXPECT_FALSE(tc::Base64URLDecode("a=", &junk));
  EXPECT_FALSE(tc::Base64URLDecode("a", &junk));
}

}  // namespace
