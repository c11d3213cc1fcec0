// Certificates for the host protocol's mutual TLS.
//
// When the host passes its client certificate (PLUGIN_CLIENT_CERT, PEM), the plugin trusts only
// that certificate, makes a one-off self-signed certificate of its own and tells the host about
// it in the handshake line as the unpadded standard base64 of its DER encoding. The host side
// makes a certificate of the same shape.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/message.h"  // ovrt::Result

namespace host::backend::tls {

struct CertificateAndKey {
  std::string CertPEM;
  std::string CertDER;
  std::string KeyPEM;  // the private key; never log or store it
};

// A fresh ECDSA P-521 key and a self-signed certificate for it: subject CN "localhost" with DNS
// name "localhost", a CA certificate (so the peer can use it as its trust root) with key usages
// digital signature, key encipherment, key agreement and certificate signing, extended key
// usages client and server authentication, valid from 30 seconds ago for 262980 hours.
[[nodiscard]] ovrt::Result<CertificateAndKey> GenerateSelfSigned();

// Checks that `pem` holds at least one X.509 certificate in PEM form; returns the first one's
// PEM (re-encoded) or an error.
[[nodiscard]] ovrt::Result<std::string> ParseCertificatePEM(std::string_view pem);

// DER of a certificate to PEM.
[[nodiscard]] ovrt::Result<std::string> CertificateDERToPEM(std::string_view der);

// Standard base64 without padding, and its inverse (which also accepts padding).
std::string Base64RawEncode(std::string_view data);
[[nodiscard]] ovrt::Result<std::string> Base64RawDecode(std::string_view text);

}  // namespace host::backend::tls
