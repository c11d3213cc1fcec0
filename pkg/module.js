// The plugin ships no query editor or configuration pages; queries are made through the host's
// API or provisioned dashboards. This module only satisfies the host's loader.
define([], function () {
  return {};
});
