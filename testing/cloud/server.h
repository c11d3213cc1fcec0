// The stand-in cloud: a gRPC server with TLS on loopback that serves the cluster directory
// (every TamrikClusterInfo method) and script execution (TamrikService.ExecuteScript) from a
// Scenario. The other method of TamrikService answers UNIMPLEMENTED.
//
// It records every call it receives (method, the orvane-* and authorization metadata, the
// request), so tests can check what the client sent.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "testing/cloud/scenario.h"
#include "testing/cloud/tls.h"

namespace standin {

struct CallRecord {
  std::string method;  // "GetClusterInfo", "ExecuteScript", "CreateCluster", ...
  std::multimap<std::string, std::string> metadata;  // orvane-* and authorization entries
  stockcloud::GetClusterInfoRequest clusterRequest;  // for GetClusterInfo
  stockpb::ExecuteScriptRequest scriptRequest;       // for ExecuteScript
  std::string request;  // the request's bytes, for the other TamrikClusterInfo methods
  std::string peer;     // the client's address and port: calls on one connection share it
  std::string authority;  // the call's :authority
  // The call's deadline as the cloud has it (the time left that the caller sent, from when the
  // call arrived); time_point::max() for a call without one.
  std::chrono::system_clock::time_point deadline;
};

class StandInCloud {
 public:
  explicit StandInCloud(Scenario scenario);
  ~StandInCloud();
  StandInCloud(const StandInCloud&) = delete;
  StandInCloud& operator=(const StandInCloud&) = delete;

  // Starts serving on `host`:`port` (port 0 picks a free one) with the certificate.
  ovrt::Error Start(const TestCert& cert, const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving; calls still running (a hang) are cancelled.
  void Shutdown();
  // Blocks until the server shuts down (the executable's main loop).
  void Wait();

  int Port() const { return port_; }
  // host:port, ready for WithCloudAddr.
  std::string Address() const;

  std::vector<CallRecord> Calls() const;
  // Waits (up to `seconds`) until a call has reached a hang step; true when one did.
  bool WaitForHang(double seconds = 10) const;
  // Waits (up to `seconds`) until `n` calls in all have reached a hang step; true when they did.
  bool WaitForHangs(int n, double seconds = 10) const;
  // How many hung calls ended because the client cancelled them.
  int CancelledHangs() const;
  // Waits (up to `seconds`) until `n` hung calls in all were cancelled by their client; true when
  // they were. Cancellation is noticed within a few milliseconds.
  bool WaitForCancelledHangs(int n, double seconds = 10) const;

  // Shared with the service implementations.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::Service> clusterInfo_;
  std::unique_ptr<grpc::Service> tamrik_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
};

// A loopback port that nobody listens on (bound, then released): the address of a cloud that
// cannot be reached.
int FreeLoopbackPort();

}  // namespace standin
