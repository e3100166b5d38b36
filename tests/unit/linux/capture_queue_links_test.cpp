#include "upload/capture_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "unit/capture_queue_support.hpp"

// What only Linux test machines can set up: symbolic links made without
// privileges, and a second file system (/dev/shm) at hand.

namespace orbisk {
namespace {

namespace fs = std::filesystem;
using testing::names_of;
using testing::next_tick;
using test::read_file_text;
using test::write_file;
using testing::ScratchDir;

TEST(CaptureQueueOnLinux, FollowsLinksToRegularFilesOnly) {
  ScratchDir scratch{"orbisk-queue"};
  const fs::path watched = scratch.path() / "watched";
  fs::create_directories(watched);
  fs::create_directories(scratch.path() / "target.jpg");
  write_file(scratch.path() / "outside.jpg", "linked");  // oldest: a link takes its target's times
  next_tick();
  write_file(watched / "b.JPG", "b");
  fs::create_symlink(scratch.path() / "outside.jpg", watched / "link.jpg");
  fs::create_symlink(scratch.path() / "missing.jpg", watched / "dangling.jpg");
  fs::create_symlink(scratch.path() / "target.jpg", watched / "folder-link.jpg");

  auto captures = list_captures(watched);
  ASSERT_TRUE(captures) << captures.error().message();
  EXPECT_EQ(names_of(*captures), (std::vector<std::string>{"link.jpg", "b.JPG"}));
  EXPECT_EQ((*captures)[0].path, watched / "link.jpg");
}

TEST(CaptureQueueOnLinux, MoveIntoAnotherFileSystemCopiesThenRemoves) {
  ScratchDir disk{"orbisk-queue"};
  ScratchDir memory("orbisk-queue", "/dev/shm");
  struct stat a {}, b {};
  if (memory.path().empty() || stat(disk.path().c_str(), &a) != 0 || stat(memory.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary folder's";
  write_file(disk.path() / "c.jpg", std::string(100'000, 'c'));
  ASSERT_TRUE(move_into(disk.path() / "c.jpg", memory.path() / "archive", "stamped_c.jpg"));
  EXPECT_FALSE(fs::exists(disk.path() / "c.jpg"));
  EXPECT_EQ(read_file_text(memory.path() / "archive" / "stamped_c.jpg"), std::string(100'000, 'c'));
}

// A link is set aside as a link (what it points at stays where it is), and
// a dangling link already there takes its name like any file.
TEST(CaptureQueueOnLinux, SettingAsideMovesTheLinkItselfAndCountsLinksAsTaken) {
  ScratchDir scratch{"orbisk-queue"};
  const fs::path folder = scratch.path() / "refused";
  fs::create_directories(folder);
  fs::create_symlink(scratch.path() / "nowhere", folder / "key.jpg");
  write_file(scratch.path() / "private", "secret");
  fs::create_symlink(scratch.path() / "private", scratch.path() / "key.jpg");

  auto moved = set_aside_into(scratch.path() / "key.jpg", folder, "key.jpg");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, "key-2.jpg");
  ASSERT_TRUE(fs::is_symlink(folder / "key-2.jpg"));
  EXPECT_EQ(fs::read_symlink(folder / "key-2.jpg"), scratch.path() / "private");
  EXPECT_EQ(fs::read_symlink(folder / "key.jpg"), scratch.path() / "nowhere");
  EXPECT_EQ(read_file_text(scratch.path() / "private"), "secret");
}

}  // namespace
}  // namespace orbisk
