#include "coordination/picture_uri.hpp"

#include <gtest/gtest.h>

namespace orbisk {
namespace {

// Linux paths are bytes and absolute ones start with "/".
TEST(PictureUriOnLinux, AbsolutePathsGiveThreeSlashesAndValidText) {
  EXPECT_EQ(picture_uri("/home/op/station", 3), "file:///home/op/station/LastImage/Ftp3.jpg");
  EXPECT_EQ(picture_uri("/srv/Réception", 1), "file:///srv/Réception/LastImage/Ftp1.jpg");
  EXPECT_EQ(picture_uri("/srv/a\\b", 2), "file:///srv/a/b/LastImage/Ftp2.jpg");
  EXPECT_EQ(picture_uri("/srv/bad\xFF", 4), "file:///srv/bad\xEF\xBF\xBD/LastImage/Ftp4.jpg");
}

}  // namespace
}  // namespace orbisk
