// The plugin's process entry: registers the schema packages, then serves one data source as the
// host's query-data and check-health handler until the host shuts the plugin down.
#include <memory>

#include "host/backend/backend.h"
#include "host/log/log.h"
#include "ovapi/proto/register.h"
#include "ovapi/utils/key_supply.h"
#include "pkg/orvane_plugin.h"

int main() {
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
