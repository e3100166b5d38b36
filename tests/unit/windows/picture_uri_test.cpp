#include "coordination/picture_uri.hpp"

#include <gtest/gtest.h>

namespace orbisk {
namespace {

// Windows paths are UTF-16 and absolute ones start with a drive.
TEST(PictureUriOnWindows, DrivesComeAfterAThirdSlashWithForwardSlashes) {
  EXPECT_EQ(picture_uri(L"C:\\Station", 3), "file:///C:/Station/LastImage/Ftp3.jpg");
  EXPECT_EQ(picture_uri(L"D:\\R\u00e9ception \U0001F4E1", 1),
            "file:///D:/R\u00e9ception \U0001F4E1/LastImage/Ftp1.jpg");
}

}  // namespace
}  // namespace orbisk
