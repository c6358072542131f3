#include "px/utils/base64.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace px {
namespace {

using ::testing::HasSubstr;

struct Vector {
  std::string bytes;
  std::string text;
};

TEST(Base64, MatchesKnownVectorsBothWays) {
  const Vector vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text) << text;
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::uint32_t seed = 12345;
  for (std::size_t length = 0; length < 300; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<char>(seed >> 16);
    }
    if (length == 256) {
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i);
    }
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, DecodeRejectsAnythingButCanonicalText) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"Zg=", "multiple of 4"},
      {"Zm9vY", "multiple of 4"},
      {"Zm9v\n", "multiple of 4"},
      {"Zm 9", "' '"},
      {"Zm9v\nZg=", "0x0A"},
      {"Zm9-", "'-'"},
      {"Zm9_", "'_'"},
      {std::string("Zm\0v", 4), "0x00"},
      {"Zm9\xc3", "0xC3"},
      {"Z===", "padding"},
      {"====", "padding"},
      {"Zm=v", "padding"},
      {"Zg==Zm9v", "padding"},
      {"Zm8=Zm8=", "padding"},
      {"Zh==", "trailing bits"},
      {"Zm9=", "trailing bits"},
  };
  for (const auto& [text, reason] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_THAT(decoded.error(), HasSubstr(reason)) << text;
  }
}

TEST(Base64, DecodeErrorNamesTheOffset) {
  const auto decoded = base64_decode("Zm9vYm*y");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_THAT(decoded.error(), HasSubstr("offset 6"));
}

}  // namespace
}  // namespace px
