/*
 * Builds client options as closures that each store a moved-in string into one Client field.
 */
#include "ovapi/opts.h"

#include "ovapi/client.h"

namespace ovapi {

ClientOpt WithAPIKey(std::string key) {
  return [key = std::move(key)](Client& c) { c.apiKey = key; };
}

ClientOpt WithCloudAddr(std::string addr) {
  return [addr = std::move(addr)](Client& c) { c.cloudAddr = addr; };
}

}  // namespace ovapi
