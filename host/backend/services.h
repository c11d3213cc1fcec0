// Internal to host/backend: the host's gRPC services, adapted to the handlers of ServeOpts.
//
// Query-data and check-health calls run their handler on a call worker (call_workers.h), with a
// context that carries the call's deadline and ends with the call (see HandlerCall in services.cc). The
// framework answers metrics, health, the host's shutdown request and the stdio stream itself.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>

#include "host/backend/backend.h"
#include "host/backend/lifecycle.h"

namespace host::backend::internal {

class HostServices {
 public:
  // `calls` tracks and cancels the handler calls; `stop` is triggered by the host's shutdown
  // request and ends the stdio stream. Both must outlive the services.
  HostServices(const ServeOpts& opts, CallScope* calls, StopEvent* stop);
  ~HostServices();
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  // Registers every service the plugin offers (Data only with a query-data handler).
  void Register(grpc::ServerBuilder& builder);

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace host::backend::internal
