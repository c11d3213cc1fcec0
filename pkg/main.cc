// The plugin's process entry: registers the schema packages, then serves one data source as the
// host's query-data and check-health handler until the host shuts the plugin down.
#include <memory>

#include "host/backend/backend.h"
#include "host/log/log.h"
#include "ovapi/proto/register.h"
#include "pkg/orvane_plugin.h"

int main() {
  ovproto::RegisterAll();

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
