/*
 * Saves configurations to real files and checks what each save leaves behind: the bytes, the names
 * in the folder, the permissions, or the config loaded back. ConfigSaveTest provides the scratch
 * folder, and its vault keeps the key outside the target folder, so a listing of that folder shows
 * only what the save itself left. ConfigSaveOnMountTest moves the target onto a small tmpfs and
 * saves once before the test body, which then fills the mount or makes it read-only and expects
 * the next save to fail with the first file intact.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using test::read_file_text;
using test::write_file;
using testing::ScratchDir;

// Returns a set because directory iteration has no fixed order; a leftover temporary file shows up
// as an extra name in the comparison.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Holds passwords, so saving it needs a key from the vault. Tests search files and error texts for
// "motdepasse" to show that it did not leak.
Config sample_config() {
  Config config;
  config.profile1 = {"Station", "True", "False", "ftp.example.org", "op", "motdepasse", "/sstv", "/srv/captures",
                 "", ""};
  config.general.y_password = "ypass";
  return config;
}

// Members are initialised in declaration order: scratch has to stay first because the vault and
// both paths are built from it, and it is then also destroyed last.
class ConfigSaveTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
  // used in a constructor.
  ConfigSaveTest() { EXPECT_FALSE(scratch.path().empty()) << "no scratch folder"; }
  ScratchDir scratch{"orbisk-config-test"};
  PasswordVault vault{scratch / "key" / "orbisk" / "key"};
  std::filesystem::path folder = scratch / "station";
  std::filesystem::path file = folder / "Config.xml";

  void SetUp() override { std::filesystem::create_directory(folder); }
};

TEST_F(ConfigSaveTest, CreatesThenReplacesTheFileLeavingNothingElse) {
  ASSERT_TRUE(save_config(Config{}, file, vault).has_value());
  // Bytes can be compared for this config. The sample below is compared after loading instead,
  // because sealing one password twice gives two different texts.
  EXPECT_EQ(read_file_text(file), *config_to_xml(Config{}, vault));

  const Config config = sample_config();
  const auto saved = save_config(config, file, vault);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(load_config(file, vault), config);
  const std::string bytes = read_file_text(file);
  EXPECT_EQ(bytes.find("motdepasse"), std::string::npos);
  // Pins the layout of the file: a line more or less fails here even when the config still loads
  // back equal.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 67);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"Config.xml"});
}

TEST_F(ConfigSaveTest, SavesUnderTheBareNameInTheWorkingDirectory) {
  // The program saves "Config.xml" relative to its working directory.
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before the ASSERT below,
  // which would otherwise return early and leave later tests in a scratch folder that is gone.
  std::filesystem::current_path(folder);
  const auto saved = save_config(sample_config(), "Config.xml", vault);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(load_config(file, vault), sample_config());
  EXPECT_EQ(names_in(folder), std::set<std::string>{"Config.xml"});
}

TEST_F(ConfigSaveTest, KeepsThePermissionsOfTheFileItReplaces) {
  ASSERT_TRUE(write_file(file, "old"));
  // An explicit chmod, so the umask of the test run has no say in the starting mode.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(save_config(sample_config(), file, vault).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ConfigSaveTest, ReplacesTheTargetOfASymbolicLinkAndKeepsTheLink) {
  std::filesystem::create_directory(scratch / "real");
  ASSERT_TRUE(write_file(scratch / "real" / "Config.xml", "old"));
  std::filesystem::create_symlink(scratch / "real" / "Config.xml", file);

  ASSERT_TRUE(save_config(sample_config(), file, vault).has_value());
  // is_symlink looks at the name itself, so a save that put a regular file in place of the link
  // would fail here even though the config would load.
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(load_config(scratch / "real" / "Config.xml", vault), sample_config());
  EXPECT_EQ(names_in(scratch / "real"), std::set<std::string>{"Config.xml"});
}

TEST_F(ConfigSaveTest, AFailedSaveLeavesEverythingAsItWasAndSaysWhy) {
  // One way for a save to fail: arrange sets it up, target and key_file go to the save, and error
  // is a piece of the expected reason. Arrangements are not undone between cases, so they must not
  // disturb one another.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::filesystem::path target;
    std::filesystem::path key_file;
    const char* error;
  };
  const Case cases[] = {
      {"folder missing", [] {}, scratch / "missing" / "Config.xml", vault.key_file(),
       "No such file or directory"},
      {"a folder stands at the file's name",
       [&] {
         std::filesystem::create_directory(folder / "Dossier.xml");
         ASSERT_TRUE(write_file(folder / "Dossier.xml" / "inside", "kept"));
       },
       folder / "Dossier.xml", vault.key_file(), "Is a directory"},
      {"no key can be made for the passwords",
       [&] { ASSERT_TRUE(write_file(scratch / "blocker", "not a folder")); }, file,
       scratch / "blocker" / "orbisk" / "key", "Not a directory"},
  };
  ASSERT_TRUE(write_file(file, "previous bytes\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Listed after arrange, so that Dossier.xml, made by the second case, counts as already there.
    const auto before = names_in(folder);
    const auto saved = save_config(sample_config(), c.target, PasswordVault(c.key_file));
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find(c.error), std::string::npos) << saved.error();
    EXPECT_EQ(saved.error().find("motdepasse"), std::string::npos);
    // Checked in every case, including those whose target is another path: a failed save must not
    // touch the neighbouring file either.
    EXPECT_EQ(read_file_text(file), "previous bytes\n");
    EXPECT_EQ(names_in(folder), before);
  }
  EXPECT_EQ(read_file_text(folder / "Dossier.xml" / "inside"), "kept");
}

// A real file system that refuses writes: a small tmpfs mounted over a
// scratch folder. Mounting needs root (CI runs as root); elsewhere the tests
// are skipped. Unmounting is retried a bounded number of times.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::filesystem::path where) : where_(std::move(where)) {
    std::filesystem::create_directory(where_);
    // A failed mount is recorded, not asserted, so that the fixture can skip the test and give the
    // reason. errno is read at once, before another call can change it.
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  // A copy would unmount the same folder a second time.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (!mounted_) return;
    // 50 tries 20 ms apart give a busy mount about one second to become free. After that it is
    // detached lazily, so the destructor never waits without end.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::umount2(where_.c_str(), 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::umount2(where_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool make_read_only() {
    // A remount replaces the mount's flags, so nosuid and nodev are given again beside the
    // read-only flag.
    return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

  // Writes a file until the file system has no room left; bounded by the
  // size of the mount.
  void fill(const std::filesystem::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    bool full = false;
    // 64 blocks of 4096 bytes are 256 KiB, four times the 64 KiB mount, so room runs out before
    // the loop does. errno counts only when write has returned a negative value, hence the order
    // of the two tests.
    for (int i = 0; i < 64 && !full; ++i) full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    // Top up what a partial block left: byte by byte, at most one block.
    for (int i = 0; i < 4096 && ::write(fd, "f", 1) == 1; ++i) {
    }
    ::close(fd);
    // Asserted after the close, so a failure does not leave a descriptor open that would keep the
    // mount busy.
    ASSERT_TRUE(full) << "the file system never filled up";
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string error_;
};

class ConfigSaveOnMountTest : public ConfigSaveTest {
 protected:
  // Replaces the base SetUp, so folder is not created here and file points into the mount instead.
  // A skip in SetUp keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    mount_.emplace(scratch / "mount");
    if (!mount_->mounted()) GTEST_SKIP() << "cannot mount tmpfs here: " << mount_->error();
    file = scratch / "mount" / "Config.xml";
    ASSERT_TRUE(save_config(sample_config(), file, vault).has_value());  // the key is made outside the mount
    previous_ = read_file_text(file);
  }
  // Unmounts while the scratch folder around the mount still exists. It also runs after a skip,
  // when mount_ may be empty and the reset does nothing.
  void TearDown() override { mount_.reset(); }

  std::optional<SmallFileSystem> mount_;
  std::string previous_;
};

TEST_F(ConfigSaveOnMountTest, AFullFileSystemKeepsTheOldFileWhole) {
  mount_->fill(scratch / "mount" / "filler");
  Config edited = sample_config();
  // Makes the new config differ from the saved one, so that loading the old config afterwards
  // proves nothing was replaced.
  edited.profile2.name = "nouveau";
  const auto saved = save_config(edited, file, vault);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "No space left on device");
  EXPECT_EQ(read_file_text(file), previous_);
  // The filler is the test's own file; any third name would be a partial file left by the failed
  // save.
  EXPECT_EQ(names_in(scratch / "mount"), (std::set<std::string>{"Config.xml", "filler"}));
  EXPECT_EQ(load_config(file, vault), sample_config());
}

TEST_F(ConfigSaveOnMountTest, AReadOnlyFileSystemKeepsTheOldFileWhole) {
  ASSERT_TRUE(mount_->make_read_only());
  const auto saved = save_config(Config{}, file, vault);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Read-only file system");
  EXPECT_EQ(read_file_text(file), previous_);
  EXPECT_EQ(names_in(scratch / "mount"), std::set<std::string>{"Config.xml"});
}

}  // namespace
}  // namespace orbisk
