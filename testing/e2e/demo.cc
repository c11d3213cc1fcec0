// The README's demo: starts the stand-in cloud on loopback (TLS, a fresh test authority that only
// this demo trusts), starts the packaged plugin exactly as the dashboard host does, and prints what
// the host would receive for a health check, the cluster list, the four built-in queries and a
// script query with macros, each frame read back by the independent Arrow reader. It exits 0 only
// when every one of these calls succeeded (no call error, no error in a response, frames that the
// reader reads back, a healthy health check) and the plugin shut down gracefully with status 0;
// each call that did not is named on stderr.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ssl/keep_state.h"
#include "testing/cloud/server.h"
#include "testing/cloud/tls.h"
#include "testing/e2e/arrow_json.h"
#include "testing/host/harness.h"

namespace {

namespace tc = ::standin;

int fail(const std::string& what) {
  std::fprintf(stderr, "demo: %s\n", what.c_str());
  return 1;
}

// Prints one query's answer as the host receives it; what went wrong with it (the call failed,
// the response is missing or carries an error, a frame cannot be read back), or "" when nothing did.
std::string printResponse(const std::string& title, const testing_host::Reply<pluginv2::QueryDataResponse>& reply,
                          const std::string& refId) {
  std::printf("\n=== %s\n", title.c_str());
  if (!reply.Status.ok()) {
    std::printf("call failed: %s\n", reply.Status.error_message().c_str());
    return "call failed: " + reply.Status.error_message();
  }
  const auto found = reply.Response.responses().find(refId);
  if (found == reply.Response.responses().end()) {
    std::printf("no response for %s\n", refId.c_str());
    return "no response for " + refId;
  }
  const auto& r = found->second;
  std::string failure;
  if (!r.error().empty()) {
    std::printf("error: %s\n", r.error().c_str());
    failure = "error in the response: " + r.error();
  }
  std::vector<std::string> files(r.frames().begin(), r.frames().end());
  auto [frames, err] = e2e::ReadArrowFiles(files, DEMO_NODE, DEMO_ARROW_READER_DIR);
  if (err) {
    std::printf("cannot read the frames: %s\n", err->Message().c_str());
    return (failure.empty() ? "" : failure + "; ") + "cannot read the frames: " + err->Message();
  }
  for (const auto& frame : frames) {
    const auto& md = frame.at("schemaMetadata");
    std::string kind = md.contains("meta") ? " (" + md.at("meta").get<std::string>() + ")" : "";
    std::printf("frame \"%s\"%s, %d rows\n%s", md.at("name").get<std::string>().c_str(), kind.c_str(),
                frame.at("numRows").get<int>(), e2e::FormatTable(frame).c_str());
  }
  return failure;
}

}  // namespace

int main() {
  // Before the first use of TLS: the stand-in cloud's and the harness's gRPC threads may end while
  // the demo exits.
  ovrt::ssl::KeepStateUntilExit();
  std::ifstream in(DEMO_SCENARIO);
  std::stringstream text;
  text << in.rdbuf();
  auto [scenario, err] = tc::Scenario::FromJSON(text.str());
  if (err) return fail(err->Message());
  const std::string apiKey = scenario.apiKey;

  // The authority's file becomes this process's trusted roots; the plugin inherits the setting.
  const tc::TestCert& cert = tc::TrustedTestCert();
  tc::StandInCloud cloud(std::move(scenario));
  if (ovrt::Error e = cloud.Start(cert)) return fail(e->Message());
  std::printf("stand-in cloud listening on %s (TLS)\n", cloud.Address().c_str());

  auto [host, startErr] = testing_host::HostHarness::Start(DEMO_PLUGIN_EXE);
  if (startErr) return fail(startErr->Message());
  std::printf("plugin started as the host starts it; handshake: %s\n", host->GetHandshake().Line.c_str());

  // Each call that went wrong, by title, and how: the demo then fails, whatever the shutdown gives.
  std::vector<std::pair<std::string, std::string>> failed;
  const testing_host::StringMap settings{{"apiKey", apiKey}, {"cloudAddr", cloud.Address()}};
  auto health = host->CheckHealth(settings);
  const std::string healthStatus =
      health.Status.ok() ? pluginv2::CheckHealthResponse::HealthStatus_Name(health.Response.status()) : "call failed";
  const std::string healthMessage = health.Status.ok() ? health.Response.message() : health.Status.error_message();
  std::printf("\n=== health check\n%s: %s\n", healthStatus.c_str(), healthMessage.c_str());
  if (!health.Status.ok() || health.Response.status() != pluginv2::CheckHealthResponse::OK) {
    failed.emplace_back("health check", healthStatus + ": " + healthMessage);
  }

  const auto query = [&](const std::string& title, const testing_host::Reply<pluginv2::QueryDataResponse>& reply) {
    std::string failure = printResponse(title, reply, "A");
    if (!failure.empty()) failed.emplace_back(title, std::move(failure));
  };
  query("get-clusters", host->QueryData(settings, {testing_host::MakeQuery("A", R"({"queryType":"get-clusters"})")}));
  const std::string cluster = R"("clusterID":"12345678-9abc-def0-0123-456789abcdef")";
  for (const char* type : {"get-pods", "get-services", "get-namespaces", "get-nodes"}) {
    const std::string model = std::string(R"({"queryType":")") + type + R"(","queryBody":{)" + cluster + "}}";
    query(type, host->QueryData(settings, {testing_host::MakeQuery("A", model)}));
  }
  const std::string script =
      "import ov\\ndf = ov.DataFrame(table='process_stats', start_time=__time_from, end_time=__time_to)\\n"
      "df = df.groupby(['time_', 'pod']).agg(cpu=('cpu', ov.mean))\\nov.display(df, 'cpu')";
  const std::string model =
      std::string(R"({"queryType":"run-script","queryBody":{"OvlScript":")") + script + "\"," + cluster + "}}";
  query("run-script (long series turned wide)",
        host->QueryData(settings, {testing_host::MakeQuery("A", model, 1765699990000, 1765700030000, 10000)}));

  auto stop = host->Shutdown();
  std::printf("\nplugin shut down by the host: %s, exit status %d\n", stop.Graceful ? "gracefully" : "killed",
              stop.Exit.ExitCode);
  cloud.Shutdown();
  std::fflush(stdout);  // the tables before the failures, when both go to one place
  for (const auto& [title, failure] : failed) fail(title + " failed: " + failure);
  if (!stop.Graceful || stop.Exit.ExitCode != 0) {
    return fail(std::string("the plugin ") + (stop.Graceful ? "exited with status " + std::to_string(stop.Exit.ExitCode)
                                                            : "had to be killed"));
  }
  return failed.empty() ? 0 : 1;
}
