// The web check of the Windows build against nginx on the Linux side (driven
// by tests/windows/wine_driver): HTTPS with the certificate's chain checked by
// the system's chain engine (the run's CA in the user's ROOT store, as the
// FTP tests of this program put it there), and refused where Windows refuses.
//
// What the driver gives, in the environment:
//   ORBISK_TEST_WEB_ADDRESS  the folder's public address ("https://localhost:port/pics/")
//   ORBISK_TEST_WEB_FOLDER   that folder, as a Windows path
//   ORBISK_TEST_WEB_EXPECT   "visible", or the reason the check must give

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/path_text.hpp"
#include "support/file_contents.hpp"
#include "web/picture_check.hpp"
#include "web/picture_digest.hpp"

namespace orbisk {
namespace {

std::string given(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(WineWeb, ThePictureIsLookedForWhereVisitorsSeeIt) {
  const std::string address = given("ORBISK_TEST_WEB_ADDRESS");
  if (address.empty()) GTEST_SKIP() << "run by the Wine driver, which gives a web server";
  const std::string picture = "\xFF\xD8\xFF the picture published under Wine";
  ASSERT_TRUE(test::write_file(platform::path_from_utf8(given("ORBISK_TEST_WEB_FOLDER")) / "image1.jpg", picture));
  web::DigestBuilder digest;
  digest.add(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()));
  const auto sighting =
      web::look_for_picture(address + "image1.jpg", digest.finish(), 1, std::chrono::milliseconds(10'000));
  const std::string expected = given("ORBISK_TEST_WEB_EXPECT");
  if (expected == "visible") {
    EXPECT_EQ(sighting.outcome, web::PictureSighting::Outcome::visible) << sighting.reason;
  } else {
    EXPECT_EQ(sighting.outcome, web::PictureSighting::Outcome::absent);
    EXPECT_EQ(sighting.reason, "SSL certificate problem: " + expected);
  }
}

}  // namespace
}  // namespace orbisk
