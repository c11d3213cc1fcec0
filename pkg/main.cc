// The plugin's process entry: registers the schema packages, then serves one data source as the
// host's query-data and check-health handler until the host shuts the plugin down.
#include <memory>

#include <absl/synchronization/mutex.h>

#include "host/backend/backend.h"
#include "host/log/log.h"
#include "ovapi/proto/register.h"
#include "ovapi/utils/key_supply.h"
#include "pkg/orvane_plugin.h"
#include "runtime/ssl/keep_state.h"
#if defined(OV_PLUGIN_JEMALLOC)
#include "pkg/malloc_conf.h"
#endif

namespace {

// Settings of the gRPC run time, made before its first use and before any other thread starts.
void configureRpcRuntime() {
  // The system's build of gRPC's lock library checks every lock for lock-order inversions, a
  // debugging aid: each lock taken records the caller's stack and an edge in one process-wide
  // graph, under one global lock. Every query's connection set-up, handshake and call take many
  // locks, so that check cost a small query about 4 % of its CPU.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace

int main() {
  // From the start, a SIGTERM ends the plugin after lifting the threads run below its priority: the
  // key supply below lowers its generators, which a busy machine would otherwise keep from ending.
  host::backend::EndBySigtermFromNowOn();
  // Before the key supply below first uses TLS.
  ovrt::ssl::KeepStateUntilExit();
#if defined(OV_PLUGIN_JEMALLOC)
  pkg::LogAllocatorSetUp(host::log::DefaultLogger());
#endif
  configureRpcRuntime();
  ovproto::RegisterAll();
  // Script queries take their key pairs from a supply made ahead of demand. The host starts its
  // plugins long before the first dashboard asks, so filling it now (at low priority) means the
  // first dashboard already finds its pairs ready.
  ovapi::utils::KeySupply::Process().Start();

  auto datasource = std::make_shared<pkg::OrvaneDatasource>();
  host::backend::ServeOpts opts;
  opts.QueryDataHandler = datasource;
  opts.CheckHealthHandler = datasource;
  if (ovrt::Error err = host::backend::Serve(opts)) {
    host::log::DefaultLogger().Error(err->Message());
    return 1;
  }
  return 0;
}
