/*
 * Tests the TLS helpers through their public functions only: the unpadded base64 pair on a table
 * of inputs and on malformed text, a freshly generated self-signed certificate as OpenSSL reads it
 * back from its DER, the agreement of its DER, PEM and re-parsed PEM forms, and the refusal of
 * empty text, bogus PEM and non-DER bytes.
 */
#include "host/backend/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

using namespace host::backend::tls;

TEST(TLSTest, Base64RawRoundTrip) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each case is encoded and also decoded from its expected text, so the table checks both
  // directions; lengths 1 to 3 show padding dropped ("f" gives "Zg", not "Zg=="), and the last
  // input holds a NUL, hence the explicit length 3.
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                        {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64RawEncode(c.in), c.out);
    auto [back, err] = Base64RawDecode(c.out);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(back, c.in);
  }
  // Decoding still accepts trailing padding, but refuses a single leftover character and a
  // character outside the alphabet.
  EXPECT_EQ(Base64RawDecode("Zg==").first, "f");
  EXPECT_NE(Base64RawDecode("Z").second, nullptr);
  EXPECT_NE(Base64RawDecode("Zm9v!").second, nullptr);
}

TEST(TLSTest, SelfSignedCertificateHasTheShapeThePeerExpects) {
  auto [ck, err] = GenerateSelfSigned();
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ck.CertDER.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(ck.CertDER.size())),
                                                   X509_free);
  ASSERT_TRUE(cert);
  // Self-signed CA usable as the peer's only trust root.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  uint32_t xku = X509_get_extended_key_usage(cert.get());
  EXPECT_TRUE(xku & XKU_SSL_SERVER);
  EXPECT_TRUE(xku & XKU_SSL_CLIENT);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  // A P-521 key reports 521 bits, not 528.
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 521);
  // notBefore must already lie in the past and notAfter in the future for the certificate to be
  // usable now.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), -1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 1);

  auto [pem, pemErr] = CertificateDERToPEM(ck.CertDER);
  ASSERT_EQ(pemErr, nullptr);
  EXPECT_EQ(pem, ck.CertPEM);
  // Parsing the PEM back yields the same text, so re-encoding through PEM is stable.
  EXPECT_EQ(ParseCertificatePEM(ck.CertPEM).first, ck.CertPEM);
  EXPECT_NE(ck.KeyPEM.find("PRIVATE KEY"), std::string::npos);

  // Every certificate is new.
  EXPECT_NE(GenerateSelfSigned().first.CertDER, ck.CertDER);
}

TEST(TLSTest, BadCertificatesAreRefused) {
  EXPECT_NE(ParseCertificatePEM("").second, nullptr);
  EXPECT_NE(ParseCertificatePEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").second, nullptr);
  EXPECT_NE(CertificateDERToPEM("not der").second, nullptr);
}

}  // namespace
