#include "platform/font_finder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/file_contents.hpp"
#include "ui/support/face_style.hpp"

namespace orbisk {
namespace {

testing::FaceStyle style_of_file(const FontFace& face) {
  const std::vector<std::uint8_t> bytes = test::read_file_bytes(face.file);
  return testing::face_style_of(bytes.data(), long(bytes.size()), face.index);
}

TEST(FontFinderTest, TheWindowsSansFaceComesWithItsOwnBold) {
  const FontFinder finder;
  const WindowFaces faces = find_window_faces(finder);
  ASSERT_TRUE(faces.sans);
  ASSERT_TRUE(faces.sans_bold) << "fonts-dejavu-core has DejaVuSans-Bold.ttf";
  const auto regular = style_of_file(*faces.sans);
  const auto bold = style_of_file(*faces.sans_bold);
  EXPECT_EQ(regular.family, "DejaVu Sans");
  EXPECT_FALSE(regular.bold);
  EXPECT_EQ(bold.family, "DejaVu Sans");
  EXPECT_TRUE(bold.bold) << faces.sans_bold->file;
}

TEST(FontFinderTest, AFamilyWithoutABoldFaceHasNone) {
  // fontconfig answers a bold request for a family with one face with that
  // face (to be thickened when drawn): not a bold face.
  const FontFinder finder;
  ASSERT_TRUE(finder.family("Noto Color Emoji"));
  EXPECT_FALSE(finder.bold("Noto Color Emoji"));
  EXPECT_FALSE(finder.bold("No Such Family"));
}

}  // namespace
}  // namespace orbisk
