/*
 * Makes and converts the certificates for mutual TLS with OpenSSL. GenerateSelfSigned builds a key
 * and a self-signed CA certificate step by step, then encodes the certificate as PEM and DER and
 * the key as PEM. The parse and convert functions decode a certificate and re-encode it through
 * CertificatePEM, and the base64 pair wraps the runtime codec. Every OpenSSL object is owned by a
 * unique_ptr with its matching free function, so each early return releases what was allocated so
 * far, and each failure becomes an error that names the step.
 */
#include "host/backend/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "runtime/base64.h"
#include "runtime/ssl/error_text.h"

namespace host::backend::tls {
namespace {

// Makes an OpenSSL free function the deleter type, so each alias below frees its object with the
// right function.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Prefixes the step that failed to the text that ovrt::ssl::ErrorText returns.
ovrt::Error Fail(const char* what) { return ovrt::Errorf("%s: %s", what, ovrt::ssl::ErrorText().c_str()); }

std::string BIOContents(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points data into the memory BIO without copying; the string copies the bytes
  // before the BIO is freed, and an empty BIO gives an empty string.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The certificate as PEM text.
ovrt::Result<std::string> CertificatePEM(X509* cert) {
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return {{}, Fail("encoding the certificate")};
  return {BIOContents(out.get()), nullptr};
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate, as it signs itself; the "hash" subject key
  // identifier is computed from the subject's public key, which is why X509_set_pubkey runs before
  // the extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores its own copy, so ext still frees the one made here.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

ovrt::Result<CertificateAndKey> GenerateSelfSigned() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return {{}, Fail("generating the TLS key")};

  X509Ptr cert(X509_new());
  if (!cert) return {{}, Fail("making the TLS certificate")};
  // Version value 2 is X.509 v3, the version that carries extensions.
  if (X509_set_version(cert.get(), 2) != 1) return {{}, Fail("setting the certificate version")};

  // A random 128-bit positive serial number.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return {{}, Fail("making the certificate serial")};
  // Clearing the top bit keeps the DER INTEGER positive; a first byte of 0xC3, for example,
  // becomes 0x43.
  serial[0] &= 0x7f;
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return {{}, Fail("setting the certificate serial")};
  }

  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("plugin"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return {{}, Fail("setting the certificate name")};
  }

  // 262980 hours is 946,728,000 seconds, well inside a 32-bit long.
  constexpr long kValidSeconds = 262980L * 3600L;
  // notBefore is set 30 seconds before now, so a peer whose clock runs slightly behind still finds
  // the certificate valid.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds)) {
    return {{}, Fail("setting the certificate validity")};
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return {{}, Fail("setting the certificate key")};

  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return {{}, Fail("adding the certificate extensions")};
  }
  // X509_sign returns the signature length, so anything not positive is a failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) return {{}, Fail("signing the certificate")};

  CertificateAndKey out;
  BIOPtr certBio(BIO_new(BIO_s_mem()));
  BIOPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {{}, Fail("encoding the certificate")};
  }
  out.CertPEM = BIOContents(certBio.get());
  out.KeyPEM = BIOContents(keyBio.get());

  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself; it is copied into CertDER
  // and then released with OPENSSL_free.
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return {{}, Fail("encoding the certificate")};
  out.CertDER.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  return {std::move(out), nullptr};
}

ovrt::Result<std::string> ParseCertificatePEM(std::string_view pem) {
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return {{}, Fail("reading the certificate")};
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // The failed parse leaves entries in OpenSSL's error queue; clearing them keeps a later call
    // from reporting them.
    ERR_clear_error();
    return {{}, ovrt::New("no PEM certificate found")};
  }
  // Only the first certificate in the text is read, and the result is its freshly encoded PEM, not
  // the input.
  return CertificatePEM(cert.get());
}

ovrt::Result<std::string> CertificateDERToPEM(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return {{}, ovrt::New("not a DER certificate")};
  }
  return CertificatePEM(cert.get());
}

std::string Base64RawEncode(std::string_view data) {
  return ovrt::base64::Encode(data, ovrt::base64::Alphabet::Standard);
}

ovrt::Result<std::string> Base64RawDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  if (!ovrt::base64::Decode(text, ovrt::base64::Alphabet::Standard, &out)) {
    return {{}, ovrt::New("illegal base64 data")};
  }
  return {std::move(out), nullptr};
}

}  // namespace host::backend::tls
