// The file operations on Windows: UTF-16 names from UTF-8 settings, creation
// times, the one-step save of Config.xml and what a locked or read-only file
// does to it, and the sharing of a file being read with the programs that
// write it.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "config/config_file.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "support/scratch_dir.hpp"
#include "unit/capture_queue_support.hpp"
#include "upload/capture_publication.hpp"
#include "upload/capture_queue.hpp"

namespace orbisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_of;
using test::read_file_text;
using test::write_file;
using testing::ScratchDir;

// UTF-8 as Config.xml holds it: accents and an emoji outside the BMP
// (a surrogate pair in UTF-16).
const std::string station_utf8 = "Réception 📡";
const std::wstring station_utf16 = L"R\u00e9ception \U0001F4E1";

// Wine keeps no creation time of its own on Linux file systems: the one it
// reports moves when the file is written, and one set by SetFileTime is not
// kept. What only a real Windows file system can show is skipped there.
bool creation_times_are_kept() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

std::set<std::wstring> names_in(const fs::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().wstring());
  return names;
}

TEST(FilesOnWindows, Utf8TextAndUtf16NamesConvertBothWays) {
  EXPECT_EQ(platform::path_from_utf8(station_utf8).native(), station_utf16);
  EXPECT_EQ(platform::utf8_from_path(station_utf16), station_utf8);
  // What cannot be converted becomes U+FFFD instead of failing.
  EXPECT_EQ(platform::path_from_utf8("bad\xFF").native(), L"bad\uFFFD");
  EXPECT_EQ(platform::utf8_from_path(std::wstring(L"lone\xD800")), "lone\xEF\xBF\xBD");
}

TEST(FilesOnWindows, AWatchedFolderWithAccentsAndEmojiIsListedAndArchived) {
  ScratchDir scratch{"orbisk-queue"};
  FtpProfile profile;
  profile.watched_folder = station_utf8;
  profile.name = "Archivé 🗄";
  const PublicationPlaces places = publication_places(profile, 2, scratch.path());
  ASSERT_EQ(places.watched, scratch.path() / station_utf16);
  fs::create_directories(places.watched);
  write_file(places.watched / L"\u00e9t\u00e9 \U0001F4E1.JPG", "first");
  testing::next_tick();
  write_file(places.watched / L"b.jpg", "second");
  write_file(places.watched / L"notes \U0001F4E1.txt", "not a picture");

  auto captures = list_captures(places.watched);
  ASSERT_TRUE(captures) << captures.error().message();
  ASSERT_EQ(names_of(*captures), (std::vector<std::string>{"été 📡.JPG", "b.jpg"}));
  const Capture& oldest = captures->front();
  EXPECT_EQ(oldest.path, places.watched / L"\u00e9t\u00e9 \U0001F4E1.JPG");
  EXPECT_EQ(read_file_text(oldest.path), "first");

  const std::string archived = archived_name(oldest.file_name, std::time(nullptr));
  ASSERT_TRUE(move_into(oldest.path, places.archive, archived));
  EXPECT_EQ(places.archive, places.watched / L"Archiv\u00e9 \U0001F5C4");
  EXPECT_EQ(names_in(places.archive), std::set<std::wstring>{platform::path_from_utf8(archived).native()});
  EXPECT_EQ(names_of(list_captures(places.watched).value()), std::vector<std::string>{"b.jpg"});
}

// The queue goes by the time each file was created, which Windows keeps on
// every file: a capture rewritten after a newer one arrived is still older.
TEST(FilesOnWindows, TheQueueIsOrderedByCreationTimeNotModificationTime) {
  if (!creation_times_are_kept()) GTEST_SKIP() << "Wine reports no creation time of its own";
  ScratchDir scratch{"orbisk-queue"};
  write_file(scratch.path() / "b.JPG", "created first");
  testing::next_tick();
  write_file(scratch.path() / "a.jpg", "created second");
  testing::next_tick();
  write_file(scratch.path() / "b.JPG", "created first, modified last");

  auto captures = list_captures(scratch.path());
  ASSERT_TRUE(captures) << captures.error().message();
  ASSERT_EQ(names_of(*captures), (std::vector<std::string>{"b.JPG", "a.jpg"}));
  const Capture& b = (*captures)[0];
  const Capture& a = (*captures)[1];
  ASSERT_TRUE(b.created && a.created && b.modified && a.modified);
  EXPECT_LT(*b.created, *a.created);
  EXPECT_GT(*b.modified, *a.modified);
}

// A creation time set by the system's own call (as a copy that keeps it
// does) is the one the queue sees.
TEST(FilesOnWindows, TheQueueSeesACreationTimeSetByTheSystem) {
  if (!creation_times_are_kept()) GTEST_SKIP() << "Wine keeps no creation time set by SetFileTime";
  ScratchDir scratch{"orbisk-queue"};
  write_file(scratch.path() / "early.jpg", "x");
  testing::next_tick();
  write_file(scratch.path() / "late.jpg", "x");
  {
    HANDLE file = CreateFileW((scratch.path() / L"late.jpg").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME year_2001{};
    SYSTEMTIME moment{2001, 1, 1, 1, 12, 0, 0, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&moment, &year_2001));
    const BOOL set = SetFileTime(file, &year_2001, nullptr, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(set);
  }
  auto captures = list_captures(scratch.path());
  ASSERT_TRUE(captures);
  EXPECT_EQ(names_of(*captures), (std::vector<std::string>{"late.jpg", "early.jpg"}));
}

// The receiving program re-saves, renames or removes a capture while it is
// being sent (or the operator a status picture): each of the calls it would
// make succeeds while the file is open for reading here, the reading goes
// on, and once it has reached the end the change is complete, though the
// file is not closed yet (a removal waits for the last handle to close).
TEST(FilesOnWindows, AFileBeingReadCanBeRewrittenRenamedOrRemovedByAnotherProgram) {
  ScratchDir scratch{"orbisk-queue"};
  const fs::path file = scratch.path() / L"pic.jpg";
  const fs::path other = scratch.path() / L"renamed.jpg";
  const struct {
    const char* what;
    std::function<BOOL()> change;  // as the other program would make it
    std::string then_at_file;      // what `file` holds then; empty: nothing there
    std::string then_at_other;
  } cases[] = {
      // As the C runtime's fopen(..., "wb") opens it: sharing read and write.
      {"rewritten in place",
       [&] {
         HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return FALSE;
         DWORD written = 0;
         const BOOL wrote = WriteFile(h, "second version", 14, &written, nullptr);
         CloseHandle(h);
         return wrote;
       },
       "second version", ""},
      {"renamed away", [&] { return MoveFileExW(file.c_str(), other.c_str(), 0); }, "", "first version"},
      {"removed", [&] { return DeleteFileW(file.c_str()); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, "first version");
    std::error_code ignored;
    fs::remove(other, ignored);
    auto reading = platform::ReadableFile::open(file);
    ASSERT_TRUE(reading) << reading.error().message();
    const BOOL changed = c.change();
    const DWORD error = GetLastError();
    EXPECT_TRUE(changed) << "the other program was refused: error " << error;
    std::uint8_t piece[8];
    bool at_end = false;
    for (int reads = 0; reads < 16 && !at_end; ++reads) {
      const auto got = reading->read(piece, sizeof piece);
      ASSERT_TRUE(got) << got.error().message();
      at_end = *got == 0;
    }
    ASSERT_TRUE(at_end);
    EXPECT_EQ(fs::exists(file) ? read_file_text(file) : "", c.then_at_file);
    EXPECT_EQ(fs::exists(other) ? read_file_text(other) : "", c.then_at_other);
  }
}

// A program that holds a file open sharing nothing keeps us from reading it
// (the next pass tries again). One that writes it while letting others read
// it no longer does: the settle time keeps a capture still being written for
// a later pass, as on Linux.
TEST(FilesOnWindows, OnlyAProgramSharingNothingKeepsAFileFromBeingRead) {
  ScratchDir scratch{"orbisk-queue"};
  const fs::path file = scratch.path() / L"pic.jpg";
  write_file(file, "being written");
  const struct {
    const char* what;
    DWORD writer_sharing;
    bool readable;
  } cases[] = {
      {"writer sharing nothing", 0, false},
      {"writer sharing reading", FILE_SHARE_READ, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE writer =
        CreateFileW(file.c_str(), GENERIC_WRITE, c.writer_sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const auto opened = platform::ReadableFile::open(file);
    const auto whole = platform::read_file(file, 1024);
    CloseHandle(writer);
    EXPECT_EQ(opened.has_value(), c.readable);
    EXPECT_EQ(whole.has_value(), c.readable);
    if (!c.readable) {
      EXPECT_EQ(opened ? 0 : opened.error().value(), ERROR_SHARING_VIOLATION);
      EXPECT_EQ(whole ? 0 : whole.error().value(), ERROR_SHARING_VIOLATION);
    } else {
      EXPECT_EQ(whole ? std::string(whole->begin(), whole->end()) : "", "being written");
    }
  }
}

class ConfigSaveOnWindows : public ::testing::Test {
 protected:
  ScratchDir scratch{"orbisk-queue"};
  PasswordVault vault = PasswordVault::for_current_user();
  fs::path folder = scratch.path() / station_utf16;
  fs::path file = folder / L"Config.xml";

  void SetUp() override { fs::create_directory(folder); }

  static Config sample() {
    Config config;
    config.profile1 = {"Station é 📡", "True", "True", "127.0.0.1:2121", "op", "motdepasse", "/sstv", station_utf8,
                   "", ""};
    config.general.y_password = "ypass";
    return config;
  }
};

// Byte for byte what the writer makes (LF line ends, as on Linux: the file
// is the same on both systems and the reader takes either), read back whole.
TEST_F(ConfigSaveOnWindows, SavesInAUnicodeFolderAndReadsBackTheSame) {
  ASSERT_TRUE(save_config(Config{}, file, vault).has_value());
  EXPECT_EQ(read_file_text(file), config_to_xml(Config{}, vault).value());

  const auto saved = save_config(sample(), file, vault);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string bytes = read_file_text(file);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 67);
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_EQ(bytes.find("motdepasse"), std::string::npos);
  EXPECT_EQ(load_config(file, vault), sample());
  EXPECT_EQ(names_in(folder), std::set<std::wstring>{L"Config.xml"});
}

TEST_F(ConfigSaveOnWindows, AReadOnlyOrLockedFileKeepsItsBytesAndTheSaveSaysWhy) {
  ASSERT_TRUE(save_config(Config{}, file, vault).has_value());
  const std::string before = read_file_text(file);

  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  const auto read_only = save_config(sample(), file, vault);
  ASSERT_FALSE(read_only.has_value());
  EXPECT_FALSE(read_only.error().empty());
  EXPECT_EQ(read_file_text(file), before);
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));

  // Another program holding the file open without sharing it.
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto locked = save_config(sample(), file, vault);
  CloseHandle(held);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(read_file_text(file), before);

  EXPECT_EQ(names_in(folder), std::set<std::wstring>{L"Config.xml"}) << "no temporary file is left behind";
  EXPECT_TRUE(save_config(sample(), file, vault).has_value());
}

}  // namespace
}  // namespace orbisk
