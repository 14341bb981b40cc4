/*
 * Checks the Base64 encoder and decoder against fixed pairs and against each other, and the
 * decoder alone on input with stray characters or early padding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <orvane_base_utils/base64.hpp>

namespace
{

struct Base64Case
{
  std::string plain;
  std::string encoded;
};

class Base64RoundTrip : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64RoundTrip, EncodesAndDecodesRfc4648Vectors)
{
  const auto & c = GetParam();
  const std::vector<unsigned char> bytes(c.plain.begin(), c.plain.end());
  EXPECT_EQ(orvane_base_utils::encodeBase64(bytes), c.encoded);
  EXPECT_EQ(orvane_base_utils::decodeBase64(c.encoded), bytes);
}

// Lengths 0 to 6 meet every remainder modulo 3: "foob" leaves one byte over and ends in "==",
// "fooba" leaves two and ends in "=".
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64RoundTrip, ::testing::Values(
  Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
  Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="}, Base64Case{"fooba", "Zm9vYmE="},
  Base64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64Decode, SkipsForeignCharactersAndStopsAtPadding)
{
  const auto as_text = [](const std::vector<unsigned char> & v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(as_text(orvane_base_utils::decodeBase64("Zm9v\nYmFy")), "foobar");
  EXPECT_EQ(as_text(orvane_base_utils::decodeBase64(" Z m 9 v ")), "foo");
  // The group after the padding is valid by itself, so a decoder that merely skipped "=" would
  // return more than "f".
  EXPECT_EQ(as_text(orvane_base_utils::decodeBase64("Zg==Zm9v")), "f");
  EXPECT_EQ(as_text(orvane_base_utils::decodeBase64("!!!")), "");
}

TEST(Base64Decode, LongInputKeepsBoundedStateAndRoundTripsAllBytes)
{
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 100000; ++i) {
    // 131 is odd, so every 256 consecutive steps produce each byte value once.
    bytes.push_back(static_cast<unsigned char>((i * 131) & 0xFF));
  }
  EXPECT_EQ(orvane_base_utils::decodeBase64(orvane_base_utils::encodeBase64(bytes)), bytes);
}

}  // namespace
