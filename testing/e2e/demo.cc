// The README's demo: starts the stand-in cloud on loopback (TLS, a fresh test authority that only
// this demo trusts), starts the packaged plugin exactly as the dashboard host does, and prints what
// the host would receive for a health check, the cluster list, the four built-in queries and a
// script query with macros, each frame read back by the independent Arrow reader.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

void printResponse(const std::string& title, const testing_host::Reply<pluginv2::QueryDataResponse>& reply,
                   const std::string& refId) {
  std::printf("\n=== %s\n", title.c_str());
  if (!reply.Status.ok()) {
    std::printf("call failed: %s\n", reply.Status.error_message().c_str());
    return;
  }
  const auto& r = reply.Response.responses().at(refId);
  if (!r.error().empty()) std::printf("error: %s\n", r.error().c_str());
  std::vector<std::string> files(r.frames().begin(), r.frames().end());
  auto [frames, err] = e2e::ReadArrowFiles(files, DEMO_NODE, DEMO_ARROW_READER_DIR);
  if (err) {
    std::printf("cannot read the frames: %s\n", err->Message().c_str());
    return;
  }
  for (const auto& frame : frames) {
    const auto& md = frame.at("schemaMetadata");
    std::string kind = md.contains("meta") ? " (" + md.at("meta").get<std::string>() + ")" : "";
    std::printf("frame \"%s\"%s, %d rows\n%s", md.at("name").get<std::string>().c_str(), kind.c_str(),
                frame.at("numRows").get<int>(), e2e::FormatTable(frame).c_str());
  }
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

  const testing_host::StringMap settings{{"apiKey", apiKey}, {"cloudAddr", cloud.Address()}};
  auto health = host->CheckHealth(settings);
  std::printf("\n=== health check\n%s: %s\n",
              health.Status.ok() ? pluginv2::CheckHealthResponse::HealthStatus_Name(health.Response.status()).c_str()
                                 : "call failed",
              health.Status.ok() ? health.Response.message().c_str() : health.Status.error_message().c_str());

  printResponse("get-clusters", host->QueryData(settings, {testing_host::MakeQuery("A", R"({"queryType":"get-clusters"})")}),
                "A");
  const std::string cluster = R"("clusterID":"12345678-9abc-def0-0123-456789abcdef")";
  for (const char* type : {"get-pods", "get-services", "get-namespaces", "get-nodes"}) {
    const std::string model = std::string(R"({"queryType":")") + type + R"(","queryBody":{)" + cluster + "}}";
    printResponse(type, host->QueryData(settings, {testing_host::MakeQuery("A", model)}), "A");
  }
  const std::string script =
      "import ov\\ndf = ov.DataFrame(table='process_stats', start_time=__time_from, end_time=__time_to)\\n"
      "df = df.groupby(['time_', 'pod']).agg(cpu=('cpu', ov.mean))\\nov.display(df, 'cpu')";
  const std::string model =
      std::string(R"({"queryType":"run-script","queryBody":{"OvlScript":")") + script + "\"," + cluster + "}}";
  printResponse("run-script (long series turned wide)",
                host->QueryData(settings, {testing_host::MakeQuery("A", model, 1765699990000, 1765700030000, 10000)}),
                "A");

  auto stop = host->Shutdown();
  std::printf("\nplugin shut down by the host: %s, exit status %d\n", stop.Graceful ? "gracefully" : "killed",
              stop.Exit.ExitCode);
  cloud.Shutdown();
  return stop.Graceful && stop.Exit.ExitCode == 0 ? 0 : 1;
}
