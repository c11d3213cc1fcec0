// Options of NewClient: each sets one field of the Client under construction; options are applied
// in the order given, so a later option overrides an earlier one for the same field.
#pragma once

#include <functional>
#include <string>

namespace ovapi {

class Client;

using ClientOpt = std::function<void(Client&)>;

// The API key sent as orvane-api-key with every cloud call (none when empty).
ClientOpt WithAPIKey(std::string key);

// The cloud address, host and port ("cloud.example.com:443"). The server's certificate must be
// valid for that host name (or IP address) and chain to a root the machine trusts.
ClientOpt WithCloudAddr(std::string addr);

}  // namespace ovapi
