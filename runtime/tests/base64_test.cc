/*
 * Checks the unpadded base64 codec in both alphabets. It round-trips known vectors through every
 * encode and decode form, checks that malformed text is refused, and decodes into a caller's
 * buffer, which must be exactly the decoded length.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrt::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648 section 10, unpadded, plus bytes that use the two alphabet-specific characters.
  struct Case {
    std::string plain, standard, url;
  } const cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg"},
      {"fo", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8", "-_8"},
      {std::string("\xff\xfe\x00", 3), "//4A", "__4A"},
      {std::string("\x00\x01", 2), "AAE", "AAE"},
  };
  for (const auto& c : cases) {
    // Each case runs under both alphabets. Their texts differ only where the bytes give the two
    // alphabet-specific characters: 0xfb 0xff 0xbf gives +/+/ or -_-_.
    for (auto [alphabet, text] : {std::pair{Alphabet::Standard, c.standard}, std::pair{Alphabet::URL, c.url}}) {
      const ovrt::Bytes bytes(c.plain.begin(), c.plain.end());
      EXPECT_EQ(Encode(bytes, alphabet), text);
      EXPECT_EQ(Encode(std::string_view(c.plain), alphabet), text);
      ovrt::Bytes back;
      // Decoding into Bytes and into std::string must give the same bytes for the same text.
      ASSERT_TRUE(Decode(text, alphabet, &back)) << text;
      EXPECT_EQ(back, bytes) << text;
      std::string backText;
      ASSERT_TRUE(Decode(text, alphabet, &backText)) << text;
      EXPECT_EQ(backText, c.plain) << text;
    }
  }
}

TEST(Base64, DecodingIsStrict) {
  // Padding, impossible lengths, white space, bytes outside the alphabet, non-zero unused bits.
  for (const char* bad : {"Zg==", "Zm9v=", "Z", "Zm9vY", "Zm9 v", "Zm9v\n", "Zh", "Zm9", "Zm\x80v"}) {
    for (Alphabet alphabet : {Alphabet::Standard, Alphabet::URL}) {
      ovrt::Bytes out;
      EXPECT_FALSE(Decode(bad, alphabet, &out)) << bad;
    }
  }
  // Each alphabet refuses the other's two characters.
  ovrt::Bytes out;
  for (const char* bad : {"Zg==", "Zm9v=", "Z", "Zm9vY", "Zm9 v", "Zh", "Zm9", "Zm\x80v", "Zm+v"}) {
    EXPECT_FALSE(Valid(bad, Alphabet::URL)) << bad;
    uint8_t room[8];
    size_t len = 0;
    // Either refusal counts: DecodeInto is tried only when DecodedLength gives a length, and only
    // into a buffer of exactly that length.
    const bool lengthKnown = DecodedLength(std::string_view(bad).size(), &len);
    EXPECT_FALSE(lengthKnown && DecodeInto(bad, Alphabet::URL, std::span<uint8_t>(room, len))) << bad;
  }
  for (const char* text : {"Zm+v", "Zm/v"}) EXPECT_FALSE(Decode(text, Alphabet::URL, &out)) << text;
  for (const char* text : {"Zm-v", "Zm_v"}) EXPECT_FALSE(Decode(text, Alphabet::Standard, &out)) << text;
}

// Decoding into a place of the caller's: the bytes of Decode, and only into exactly their length.
TEST(Base64, DecodesIntoAPlaceOfExactlyItsLength) {
  for (const char* text : {"", "Zg", "Zm8", "Zm9v", "Zm9vYmFy", "_-8"}) {
    ovrt::Bytes want;
    ASSERT_TRUE(Decode(text, Alphabet::URL, &want)) << text;
    EXPECT_TRUE(Valid(text, Alphabet::URL)) << text;
    size_t len = 0;
    ASSERT_TRUE(DecodedLength(std::string_view(text).size(), &len));
    ASSERT_EQ(len, want.size()) << text;
    // A guard byte of 0xaa just past the exact length shows whether DecodeInto writes beyond the
    // span it was given.
    ovrt::Bytes got(len + 1, 0xaa);
    EXPECT_TRUE(DecodeInto(text, Alphabet::URL, std::span<uint8_t>(got.data(), len))) << text;
    EXPECT_EQ(got[len], 0xaa) << "wrote past its place: " << text;
    got.resize(len);
    EXPECT_EQ(got, want) << text;
    if (len != 0) {
      // A span one byte short must be refused: Zm9v decodes to 3 bytes, so a span of 2 fails.
      EXPECT_FALSE(DecodeInto(text, Alphabet::URL, std::span<uint8_t>(got.data(), len - 1))) << text;
    }
  }
}

}  // namespace
}  // namespace ovrt::base64
