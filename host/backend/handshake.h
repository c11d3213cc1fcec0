// Internal to host/backend: the socket the plugin listens on, the transport security the host
// asks for, and the handshake line that tells the host where to connect.
//
// Environment the host sets: PLUGIN_UNIX_SOCKET_DIR (else TMPDIR, else /tmp) for the socket,
// PLUGIN_UNIX_SOCKET_GROUP for its group, PLUGIN_CLIENT_CERT (PEM) for mutual TLS.
#pragma once

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

#include "runtime/error.h"
#include "runtime/message.h"  // ovrt::Result

namespace host::backend::internal {

// The variable's value, or "" when it is not set.
std::string Getenv(const char* name);

// A fresh socket path "<dir>/plugin<random>": the name of a temporary file that is made and
// removed again, so that the listener can take its place.
[[nodiscard]] ovrt::Result<std::string> SocketPath();

// Gives the socket to `group` (a name or a numeric id) and makes it group-writable.
[[nodiscard]] ovrt::Error SetSocketGroup(const std::string& path, const std::string& group);

// The server's credentials: plain when the host sent no client certificate; otherwise TLS with a
// fresh self-signed certificate that requires and verifies the host's certificate. CertField is
// what the handshake line carries: the unpadded standard base64 of the certificate's DER, or "".
struct Transport {
  std::shared_ptr<grpc::ServerCredentials> Credentials;
  std::string CertField;
};
[[nodiscard]] ovrt::Result<Transport> ServerTransport();

// "<core version>|<protocol version>|unix|<path>|grpc|<cert field>\n".
std::string HandshakeLine(const std::string& path, const std::string& certField);

// Writes all of `s` to `fd`, retrying after interruptions.
[[nodiscard]] ovrt::Error WriteAll(int fd, const std::string& s);

}  // namespace host::backend::internal
