// standin-cloud: the stand-in cloud as a program, for demos and end-to-end tests of the plugin.
//
//   standin-cloud --scenario FILE [--cert-dir DIR] [--host 127.0.0.1] [--port 0]
//
// The certificate directory holds ca.pem, server.pem and server.key; when they are missing the
// program makes a new test authority and server certificate there. The client trusts the
// authority through gRPC's trusted-roots setting:
//
//   GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=DIR/ca.pem  <client program>
//
// Once listening, the program prints one line "listening on HOST:PORT" and serves until it gets
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/ssl/keep_state.h"
#include "testing/cloud/server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: standin-cloud --scenario FILE [--cert-dir DIR] [--host HOST] [--port PORT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first use of TLS: the server's gRPC threads may end while the program exits.
  ovrt::ssl::KeepStateUntilExit();
  std::string scenarioPath, certDir = "standin-cloud-certs", host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--scenario" && (v = next())) scenarioPath = v;
    else if (a == "--cert-dir" && (v = next())) certDir = v;
    else if (a == "--host" && (v = next())) host = v;
    else if (a == "--port" && (v = next())) port = std::atoi(v);
    else return usage();
  }
  if (scenarioPath.empty()) return usage();

  std::ifstream in(scenarioPath);
  if (!in) {
    std::fprintf(stderr, "standin-cloud: cannot read %s\n", scenarioPath.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto [scenario, err] = standin::Scenario::FromJSON(text.str());
  if (err) {
    std::fprintf(stderr, "standin-cloud: %s\n", err->Message().c_str());
    return 1;
  }

  standin::TestCert cert;
  if (std::filesystem::exists(std::filesystem::path(certDir) / "server.key")) {
    err = standin::ReadTestCert(certDir, &cert);
  } else {
    err = standin::MakeTestCert("Stand-in cloud test CA", standin::LoopbackHosts(), &cert);
    if (!err) err = standin::WriteTestCert(cert, certDir);
  }
  if (err) {
    std::fprintf(stderr, "standin-cloud: %s\n", err->Message().c_str());
    return 1;
  }

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  standin::StandInCloud cloud(std::move(scenario));
  if (err = cloud.Start(cert, host, port); err) {
    std::fprintf(stderr, "standin-cloud: %s\n", err->Message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", cloud.Address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  cloud.Shutdown();
  return 0;
}
