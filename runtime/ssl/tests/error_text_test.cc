#include "runtime/ssl/error_text.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evperr.h>

namespace {

TEST(SSLErrorText, ReportsTheOldestErrorAndClearsTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(ovrt::ssl::ErrorText(), "unknown error");

  // Two queued errors: the text is the first one's, and nothing is left behind.
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_PEM, 0);
  const std::string text = ovrt::ssl::ErrorText();
  EXPECT_NE(text.find("unsupported algorithm"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
