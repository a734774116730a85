// Base64: the encoder against the RFC 4648 test vectors, and the strict decoder, which takes
// back exactly what the encoder writes and refuses every other text.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace base64_test {
namespace {

using vornek::common::base64_decode;
using vornek::common::base64_encode;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, RoundTripsTheRfcVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain)) << encoded;
  }
  std::vector<std::uint8_t> every(256);
  for (int i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(every)), every);
}

TEST(Base64, RefusesAllButTheCanonicalStandardForm) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"Zg", "Invalid padding"},  // padding left off
      {"Zg=", "Invalid padding"},
      {"Zm9vYg=", "Invalid padding"},
      {"Zm9vYmE", "Invalid padding"},
      {"Zm9vY", "Invalid input length: 5"},  // a lone symbol
      {"Z", "Invalid input length: 1"},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},  // a trailing newline
      {"Zm=v", "Invalid symbol 61, offset 2."},    // a symbol after padding
      {"data:image/png;base64,Zm9v", "Invalid symbol 58, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},  // URL-safe alphabet
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm 9", "Invalid symbol 32, offset 2."},  // whitespace
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding inside
  };
  for (auto [text, message] : refused) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

}  // namespace
}  // namespace base64_test
