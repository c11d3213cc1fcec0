/*
 * Generates a P-256 certificate authority and server certificates it signs, passes them around as
 * PEM text, and stores them in a directory. MakeTestCert builds a self-issued authority and hands
 * it to makeServer. MakeServerCert parses an existing authority's PEM and hands it to the same
 * function, so both share the extension and signing steps. WriteTestCert and ReadTestCert carry
 * three of the four PEM strings through ca.pem, server.pem and server.key. trusted() builds one
 * authority per process, writes it to a temporary directory, points
 * GRPC_DEFAULT_SSL_ROOTS_FILE_PATH at its ca.pem and removes the directory at exit.
 */
#include "testing/cloud/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace standin {
namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so each handle below is freed on every
// return path.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

ovrt::Error sslError(const char* what) { return ovrt::Errorf("test certificate: %s failed", what); }

// A new EC key on the P-256 curve, or null on failure.
PKey newKey() { return PKey(EVP_EC_gen("P-256")); }

// Giving the context both issuer and subject lets values such as "hash" and "keyid" be computed
// from the subject's public key and the issuer's subject key identifier. Returns false if the
// value does not parse or cannot be added.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Fills in the unsigned fields only; callers add extensions and sign. Version 2 means X.509 v3,
// and validity runs from 3600 s before now to 86400 s after it. With no issuer, the certificate
// names itself as issuer.
Cert newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Stand-in cloud (test only)"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return cert;
}

// BIO_get_mem_data points into the BIO's buffer, so the text is copied into the string before the
// BIO is freed.
std::string pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The key is written unencrypted: no cipher and no passphrase.
std::string pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool isIP(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// The stream is checked again after close(), which flushes it, so a failed write is still
// reported.
ovrt::Error writeFile(const std::filesystem::path& path, const std::string& text, bool secret) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return ovrt::Errorf("cannot write %s", path.c_str());
  out << text;
  out.close();
  if (secret) ::chmod(path.c_str(), 0600);
  return out ? nullptr : ovrt::Errorf("cannot write %s", path.c_str());
}

ovrt::Error readFile(const std::filesystem::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ovrt::Errorf("cannot read %s", path.c_str());
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return nullptr;
}

}  // namespace

std::vector<std::string> LoopbackHosts() { return {"localhost", "127.0.0.1", "::1"}; }

namespace {

// Fills only the two server fields of out. The "keyid" authority key identifier is taken from the
// subject key identifier that MakeTestCert puts on the authority.
ovrt::Error makeServer(X509* ca, EVP_PKEY* caKey, const std::vector<std::string>& hosts, TestCert* out) {
  PKey serverKey = newKey();
  if (!serverKey) return sslError("key generation");
  std::string san;
  for (const std::string& h : hosts) {
    if (!san.empty()) san += ",";
    san += (isIP(h) ? "IP:" : "DNS:") + h;
  }
  // Shared by all calls: the authority takes serial 1 and server certificates take 2, 3 and so on,
  // so no two made in one process share a serial.
  static std::atomic<long> serial{2};
  // The common name is the first host, or "localhost" when hosts is empty; in that case no subject
  // alternative name is added.
  Cert server = newCert(hosts.empty() ? "localhost" : hosts.front(), serverKey.get(), ca, caKey, serial++);
  if (!server || !addExt(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(server.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(server.get(), ca, NID_ext_key_usage, "serverAuth") ||
      !addExt(server.get(), ca, NID_authority_key_identifier, "keyid") ||
      (!san.empty() && !addExt(server.get(), ca, NID_subject_alt_name, san)) ||
      X509_sign(server.get(), caKey, EVP_sha256()) <= 0) {
    return sslError("making the server certificate");
  }
  out->ServerCertPem = pem(server.get());
  out->ServerKeyPem = pem(serverKey.get());
  return nullptr;
}

}  // namespace

ovrt::Error MakeTestCert(const std::string& caName, const std::vector<std::string>& hosts, TestCert* out) {
  PKey caKey = newKey();
  if (!caKey) return sslError("key generation");
  // Self-issued: the authority is its own issuer and signs with its own key after the extensions
  // are added. Its subject key identifier is what server certificates later point to.
  Cert ca = newCert(caName, caKey.get(), nullptr, nullptr, 1);
  if (!ca || !addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
    return sslError("making the authority");
  }
  out->CAPem = pem(ca.get());
  out->CAKeyPem = pem(caKey.get());
  return makeServer(ca.get(), caKey.get(), hosts, out);
}

ovrt::Error MakeServerCert(const TestCert& ca, const std::vector<std::string>& hosts, TestCert* out) {
  // The authority arrives as PEM, so it is parsed back into a certificate and key before signing.
  Bio cb(BIO_new_mem_buf(ca.CAPem.data(), static_cast<int>(ca.CAPem.size())));
  Bio kb(BIO_new_mem_buf(ca.CAKeyPem.data(), static_cast<int>(ca.CAKeyPem.size())));
  Cert caCert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  PKey caKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!caCert || !caKey) return sslError("reading the authority");
  // out keeps the same authority, key included, so it can sign further server certificates.
  out->CAPem = ca.CAPem;
  out->CAKeyPem = ca.CAKeyPem;
  return makeServer(caCert.get(), caKey.get(), hosts, out);
}

ovrt::Error WriteTestCert(const TestCert& cert, const std::string& dir) {
  std::error_code ec;
  // create_directories reports no error when the directory already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return ovrt::Errorf("cannot create %s: %s", dir.c_str(), ec.message().c_str());
  std::filesystem::path d(dir);
  if (auto err = writeFile(d / "ca.pem", cert.CAPem, false)) return err;
  if (auto err = writeFile(d / "server.pem", cert.ServerCertPem, false)) return err;
  return writeFile(d / "server.key", cert.ServerKeyPem, true);
}

// CAKeyPem is neither written nor read, so this leaves out->CAKeyPem as it was.
ovrt::Error ReadTestCert(const std::string& dir, TestCert* out) {
  std::filesystem::path d(dir);
  if (auto err = readFile(d / "ca.pem", &out->CAPem)) return err;
  if (auto err = readFile(d / "server.pem", &out->ServerCertPem)) return err;
  return readFile(d / "server.key", &out->ServerKeyPem);
}

namespace {
struct Trusted {
  TestCert cert;
  std::string caFile;
};

const Trusted& trusted() {
  // Never destroyed: a call may end on a thread that runs on through the process's exit.
  static const ovrt::NoDestructor<Trusted> t([] {
    Trusted t;
    if (auto err = MakeTestCert("Stand-in cloud test CA", LoopbackHosts(), &t.cert)) {
      std::abort();
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "standin-cloud-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    if (WriteTestCert(t.cert, tmpl)) std::abort();
    t.caFile = (std::filesystem::path(tmpl) / "ca.pem").string();
    // atexit takes a plain function pointer, so the handler is a captureless lambda and the path
    // lives in a static it can reach.
    static std::string dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", t.caFile.c_str(), 1);
    return t;
  }());
  return *t;
}
}  // namespace

// Both accessors go through trusted(), so either one makes the authority and installs the roots on
// first use.
const TestCert& TrustedTestCert() { return trusted().cert; }
const std::string& TrustedCAFile() { return trusted().caFile; }

}  // namespace standin
