/*
 * Checks the unpadded URL-safe base64 encoder and decoder against known vectors in both
 * directions, and that the decoder refuses malformed text.
 */
#include "ovapi/utils/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace ovapi::utils {
namespace {

TEST(Base64URL, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648 section 10, unpadded, plus bytes that use the two URL-safe characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}, {std::string("\x00\x01", 2), "AAE"},
  };
  for (const auto& [plain, text] : cases) {
    ovrt::Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(Base64URLEncode(bytes), text);
    ovrt::Bytes back;
    // ASSERT stops the test at a vector that does not decode, so that its output is never
    // compared.
    ASSERT_TRUE(Base64URLDecode(text, &back)) << text;
    EXPECT_EQ(back, bytes) << text;
  }
}

TEST(Base64URL, DecodingIsStrict) {
  // The cases hold padding, lengths of 1 mod 4, characters of the standard alphabet, whitespace, a
  // non-ASCII byte, and the final characters of "Zh" and "Zm9", which leave non-zero bits over.
  for (const char* bad : {"Zg==", "Zm9v=", "Z", "Zm9vY", "Zm+v", "Zm/v", "Zm9 v", "Zm9v\n", "Zh", "Zm9",
                          "Zm\x80v"}) {
    ovrt::Bytes out;
    EXPECT_FALSE(Base64URLDecode(bad, &out)) << bad;
  }
}

}  // namespace
}  // namespace ovapi::utils
