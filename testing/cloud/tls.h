// Test certificates for the stand-in cloud.
//
// A test certificate authority and a server certificate it signed, made fresh with OpenSSL at test
// (or demo) time. The client trusts the authority the way a user's machine trusts one: the file
// holding its certificate is named in gRPC's GRPC_DEFAULT_SSL_ROOTS_FILE_PATH environment setting,
// which gRPC reads as the machine's trusted roots. Nothing in the client turns verification off.
#pragma once

#include <string>
#include <vector>

#include "runtime/error.h"

namespace standin {

struct TestCert {
  std::string CAPem;          // the authority's certificate
  std::string ServerCertPem;  // the server's certificate, signed by the authority
  std::string ServerKeyPem;   // the server's private key (test use only)
  std::string CAKeyPem;       // the authority's private key (test use only; not written out)
};

// Makes a new authority (common name `caName`) and a server certificate for `hosts` (each either
// a DNS name or an IP address literal) signed by it, valid from one hour ago for one day.
ovrt::Error MakeTestCert(const std::string& caName, const std::vector<std::string>& hosts,
                         TestCert* out);

// A new server certificate for `hosts`, signed by the authority of `ca` (which must hold its
// key); `out` gets the same authority.
ovrt::Error MakeServerCert(const TestCert& ca, const std::vector<std::string>& hosts, TestCert* out);

// The hosts a loopback stand-in is reached by: "localhost", "127.0.0.1" and "::1".
std::vector<std::string> LoopbackHosts();

// Writes ca.pem, server.pem and server.key (mode 0600) into `dir`, creating it when needed.
ovrt::Error WriteTestCert(const TestCert& cert, const std::string& dir);
// Reads the three files back from `dir`.
ovrt::Error ReadTestCert(const std::string& dir, TestCert* out);

// Makes (once per process) an authority whose certificate file is installed as this process's
// trusted roots through GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, and gives it with a loopback server
// certificate. gRPC reads the setting when it first needs the roots, so this runs before the
// process makes its first TLS channel. The files live in a fresh temporary directory.
const TestCert& TrustedTestCert();

// The path of the trusted authority's certificate file (after TrustedTestCert()).
const std::string& TrustedCAFile();

}  // namespace standin
