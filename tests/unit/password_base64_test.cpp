#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace orbisk {
namespace {

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPaddingLength) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string slice = bytes.substr(cut);
    const std::string text = base64_encode(slice);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(base64_decode(text), slice);
  }
}

TEST(Base64, RefusesTextThatIsNotCanonicalPaddedBase64) {
  const char* refused[] = {
      "Zg",         // padding missing
      "Zg=",        // length not a multiple of four
      "Z===",       // too much padding
      "=Zm9",       // padding first
      "Zg==Zm9v",   // padding in the middle
      "Zm9v\n",     // white space
      "Zm 9v",
      "Zm-v",       // URL-safe alphabet
      "Zm_v",
      "Zh==",       // leftover bits set: not what an encoder writes
      "Zm9=",
      "motdepasse",
      "\xC3\xA9\xC3\xA9",
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace orbisk
