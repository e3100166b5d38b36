/*
 * Checks the steps a capture goes through on disk: being recognised and listed, sorted by age,
 * judged settled, then copied, archived or set aside. The file tests work on real files in a
 * scratch folder of their own, while the rules on names, times and bytes are checked through
 * tables of plain values. Listing relies on real file times, so those tests pause between writes,
 * and the order of writes and pauses is part of what they check. Failures come back as results,
 * which are tested before their value is read.
 */
#include "upload/capture_queue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_platform.hpp"
#include "unit/capture_queue_support.hpp"

namespace orbisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_of;
using testing::next_tick;
using test::read_file_text;
using test::write_file;
using testing::ScratchDir;

TEST(CaptureQueue, JpgExtensionIsThePartAfterTheLastDotInAnyCase) {
  // A name needs something before its last dot: "..jpg" has a dot there and counts, ".jpg" has
  // nothing and does not. The last name ends in a non-ASCII letter that must not be taken for a g.
  const struct {
    const char* name;
    bool is_capture;
  } cases[] = {
      {"a.jpg", true},      {"b.JPG", true},       {"c.jPg", true},    {"archive.tar.jpg", true},
      {"..jpg", true},      {".jpg", false},       {"jpg", false},     {"a.jpeg", false},
      {"a.jpg.txt", false}, {"a.jpgx", false},     {"a.", false},      {"a.jp", false},
      {"", false},          {"photo.JPG", true},   {"x.jpġ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_jpg_extension(c.name), c.is_capture) << c.name;
}

TEST(CaptureQueue, ListsRegularJpegFilesOldestFirst) {
  ScratchDir scratch{"orbisk-queue"};
  const fs::path watched = scratch.path() / "watched";
  fs::create_directories(watched / "x.jpg");  // a folder is never a capture
  write_file(watched / "b.JPG", "b");
  // b.JPG is written first so that age order is the reverse of name order; a listing sorted by
  // name would fail.
  next_tick();
  write_file(watched / "notes.txt", "not a picture");
  write_file(watched / "a.jpg", "a");

  auto captures = list_captures(watched);
  ASSERT_TRUE(captures) << captures.error().message();
  EXPECT_EQ(names_of(*captures), (std::vector<std::string>{"b.JPG", "a.jpg"}));
  EXPECT_EQ((*captures)[0].path, watched / "b.JPG");
  for (const auto& capture : *captures) {
    EXPECT_TRUE(capture.created.has_value()) << capture.file_name;
    EXPECT_TRUE(capture.modified.has_value()) << capture.file_name;
  }
}

// The caller can tell "nothing to send" from "cannot look": a missing folder, a plain file and an
// empty path are errors, while an empty folder gives an empty list.
TEST(CaptureQueue, AFolderThatCannotBeListedIsAnErrorAndAnEmptyOneIsNot) {
  ScratchDir scratch{"orbisk-queue"};
  write_file(scratch.path() / "file.jpg", "");
  EXPECT_FALSE(list_captures(scratch.path() / "missing"));
  EXPECT_FALSE(list_captures(scratch.path() / "file.jpg"));
  EXPECT_FALSE(list_captures(""));
  fs::create_directory(scratch.path() / "empty");
  auto empty = list_captures(scratch.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The lister must see every change a fresh listing would see; it may only
// skip reading a folder whose times prove nothing changed.
TEST(CaptureQueue, TheListerReadsTheFolderAgainWheneverItMayHaveChanged) {
  ScratchDir scratch{"orbisk-queue"};
  const fs::path watched = scratch.path() / "watched";
  fs::create_directories(watched);
  // Entries that are not captures, so the first listing must come out empty from a folder that is
  // not.
  for (int i = 0; i < 5; ++i) write_file(watched / ("other" + std::to_string(i) + ".txt"), "x");
  // The first value is how long a folder must have been unchanged before its names may be kept,
  // the second how long kept names may serve. One hour keeps that second rule out of this test.
  CaptureLister lister(50ms, 1h);
  // A failed listing is recorded and returned as an empty list, so the test goes on instead of
  // reading a value that is not there.
  const auto list = [&] {
    auto captures = lister.list(watched);
    EXPECT_TRUE(captures);
    return captures ? names_of(*captures) : std::vector<std::string>{};
  };

  // Changed moments ago: read now, and again next time (a second change in
  // the same timestamp tick would not show in the folder's times).
  EXPECT_TRUE(list().empty());
  write_file(watched / "a.jpg", "a");
  EXPECT_EQ(list(), std::vector<std::string>{"a.jpg"});
  // Two calls, two reads: both came within 50 ms of a change to the folder.
  EXPECT_EQ(lister.folder_reads(), 2u);

  // Unchanged for longer than the margin: the names are kept...
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(list(), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(list(), std::vector<std::string>{"a.jpg"});
  // The first call after the pause still has to read, since the names from the last read were too
  // fresh to keep; the second reuses them. That makes three reads for four calls.
  EXPECT_EQ(lister.folder_reads(), 3u);
  // ...but each capture is examined afresh: a write shows in its time.
  const auto before = lister.list(watched).value().front().modified;
  std::this_thread::sleep_for(20ms);
  write_file(watched / "a.jpg", "a, rewritten");
  const auto after = lister.list(watched).value().front().modified;
  EXPECT_GT(after, before);
  // Rewriting a file in place adds no entry, so the folder's own times stay as they were and no
  // read is needed to see the new time.
  EXPECT_EQ(lister.folder_reads(), 3u);

  // Any entry added, removed or renamed changes the folder's times.
  next_tick();
  write_file(watched / "b.jpg", "b");
  EXPECT_EQ(list(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  fs::rename(watched / "a.jpg", watched / "c.jpg");  // keeps a.jpg's birth time
  EXPECT_EQ(list(), (std::vector<std::string>{"c.jpg", "b.jpg"}));
  fs::remove(watched / "b.jpg");
  EXPECT_EQ(list(), std::vector<std::string>{"c.jpg"});

  // A folder replaced by another of the same name, and one that is gone.
  std::this_thread::sleep_for(100ms);
  // Lets the lister keep its names again, so that the replacement below is tested against kept
  // names and not against a folder it would read anyway.
  EXPECT_EQ(list(), std::vector<std::string>{"c.jpg"});
  fs::rename(watched, scratch.path() / "old");
  fs::create_directories(watched);
  // The path is the same but the folder is another one: names kept from the old folder must not be
  // served for it.
  EXPECT_TRUE(list().empty());
  fs::remove_all(watched);
  // A folder that has gone is an error, not an empty list and not the last names known.
  EXPECT_FALSE(lister.list(watched));
}

TEST(CaptureQueue, TheListerReadsAnUnchangedFolderAgainAfterItsInterval) {
  ScratchDir scratch{"orbisk-queue"};
  write_file(scratch.path() / "a.jpg", "a");
  // Longer than the 20 ms margin, so the very first read may be kept. Without this pause the count
  // of one read below would not hold.
  std::this_thread::sleep_for(60ms);
  CaptureLister lister(20ms, 150ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lister.list(scratch.path()));
  EXPECT_EQ(lister.folder_reads(), 1u);
  // Goes past the 150 ms interval with the folder untouched, so only the interval can cause the
  // second read.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(lister.list(scratch.path()));
  EXPECT_EQ(lister.folder_reads(), 2u);
}

// tie1 and tie2 share a time and must keep the order they came in, as must the two captures
// without a time, which go ahead of every dated one.
TEST(CaptureQueue, SortIsStableAndPutsUnreadableTimesFirst) {
  const FileTime t0{};
  const auto at = [&](const char* name, std::optional<FileTime> created) {
    Capture capture;
    capture.file_name = name;
    capture.created = created;
    return capture;
  };
  std::vector<Capture> captures = {at("late", t0 + 3s), at("tie1", t0 + 1s), at("unknown1", std::nullopt),
                                   at("tie2", t0 + 1s), at("early", t0),     at("unknown2", std::nullopt)};
  sort_oldest_first(captures);
  EXPECT_EQ(names_of(captures),
            (std::vector<std::string>{"unknown1", "unknown2", "early", "tie1", "tie2", "late"}));
}

TEST(CaptureQueue, ACaptureSettlesOnceUnmodifiedForTheSettleTime) {
  // A fixed instant instead of the real clock, so that the cases right at the limit give the same
  // answer on every run.
  const FileTime now = FileTime{} + 1000h;
  const struct {
    std::optional<FileTime> modified;
    bool settled;
  } cases[] = {
      {now, false},
      {now - 999ms, false},
      {now - 1s, true},
      {now - 1h, true},
      {now + 500ms, false},  // a coarse or slightly ahead clock: still being written
      {now + 2s, true},      // far ahead: a clock mismatch must not hold the queue
      {std::nullopt, true},
  };
  // The limit is inclusive: with a settle time of 1 s, an age of 999 ms is too young and exactly 1
  // s is enough. A time slightly in the future counts as fresh, but one 2 s ahead, beyond the
  // settle time, counts as settled, as does a time that cannot be read.
  for (const auto& c : cases) {
    Capture capture;
    capture.modified = c.modified;
    // On failure this prints the distance from now in milliseconds; -1 stands for a capture
    // without a time.
    EXPECT_EQ(is_settled(capture, now, 1s), c.settled)
        << (c.modified ? std::chrono::duration_cast<std::chrono::milliseconds>(*c.modified - now).count() : -1);
  }
}

// A relative name is taken under the watched folder and an absolute one as it is. If the result is
// the watched folder itself, "FTP" and the profile number is used instead: "../pics" under
// /data/pics leads back to /data/pics and so becomes /data/pics/FTP3. Archived files keep their
// .jpg ending, so in the watched folder they would be listed as captures again.
TEST(CaptureQueue, ArchiveFolderNeverFallsBackOnTheWatchedFolder) {
  const struct {
    const char* watched;
    const char* ftp_nom;
    const char* expected;
  } cases[] = {
      {"/data/pics", "Archives", "/data/pics/Archives"},
      {"pics", "old/2024", "pics/old/2024"},
      {"/data/pics", "", "/data/pics/FTP3"},
      {"/data/pics", ".", "/data/pics/FTP3"},
      {"/data/pics/", "./", "/data/pics/FTP3"},
      {"/data/pics", "../pics", "/data/pics/FTP3"},
      {"/data/pics", "/data/pics", "/data/pics/FTP3"},
      {"/data/pics", "/srv/archive", "/srv/archive"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(archive_folder(c.watched, c.ftp_nom, 3), fs::path(c.expected)) << c.watched << " + " << c.ftp_nom;
}

TEST(CaptureQueue, ArchivedNameStampsTheLocalTimeOfTheMove) {
  using namespace std::chrono;
  // 14:25:30 UTC on 15 March 2024, built from calendar parts so that it does not depend on the
  // machine's time zone.
  const std::time_t at = system_clock::to_time_t(sys_days{year{2024} / March / 15} + 14h + 25min + 30s);
  {
    testing::ScopedTimeZone utc("UTC");
    EXPECT_EQ(archived_name("capture.jpg", at), "20240315_142530_capture.jpg");
    // Taking off 14 h 25 min 30 s gives midnight, and 14 days more gives 1 March: the day and the
    // time must be padded with zeros to keep the stamp's width.
    EXPECT_EQ(archived_name("x.JPG", at - 14 * 3600 - 25 * 60 - 30 - 86400 * 14), "20240301_000000_x.JPG");
  }
  testing::ScopedTimeZone east("CET-1");  // one hour east of UTC: the stamp is local time
  // The same instant as in the first check: 14:25:30 UTC reads 15:25:30 one hour to the east.
  EXPECT_EQ(archived_name("capture.jpg", at), "20240315_152530_capture.jpg");
}

// Well-formed UTF-8 passes unchanged. The byte FF can never occur in UTF-8, so it becomes the
// replacement character U+FFFD, which is the three bytes EF BF BD.
TEST(CaptureQueue, DisplayNameReplacesIllFormedBytes) {
  EXPECT_EQ(display_name("été.jpg"), "été.jpg");
  EXPECT_EQ(display_name("bad\xff.jpg"), "bad\xEF\xBF\xBD.jpg");
}

// The first three bytes decide and the fourth is free. Two bytes are too few to tell, and the
// marker must be at the very start: one byte before it is enough to refuse the content.
TEST(CaptureQueue, OnlyContentStartingWithTheJpegMarkerCountsAsAPicture) {
  const struct {
    std::vector<std::uint8_t> bytes;
    bool picture;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0}, true}, {{0xFF, 0xD8, 0xFF}, true},        {{0xFF, 0xD8}, false},
      {{}, false},                      {{0xFF, 0xD8, 0x20, 0xFF}, false}, {{'G', 'I', 'F', '8'}, false},
      {{0x00, 0xFF, 0xD8, 0xFF}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(begins_like_jpeg(c.bytes), c.picture) << ::testing::PrintToString(c.bytes);
}

// Put aside under its own name, or the first numbered one that is free:
// nothing there is ever replaced.
TEST(CaptureQueue, SettingAsideNeverReplacesAFileAlreadyThere) {
  ScratchDir scratch{"orbisk-queue"};
  // Neither level of this folder exists yet, so the first call must create both. The accented name
  // goes through path_from_utf8 because a plain narrow string is not read as UTF-8 on every
  // platform.
  const fs::path folder = scratch.path() / "Archives" / platform::path_from_utf8("Refusées");
  // The number goes before the last dot, so only the final extension stays behind it. A name with
  // no dot, or with nothing before its only dot, has no extension and takes the number at its end.
  EXPECT_EQ(numbered_name("notes.jpg", 2), "notes-2.jpg");
  EXPECT_EQ(numbered_name("archive.tar.jpg", 3), "archive.tar-3.jpg");
  EXPECT_EQ(numbered_name("noextension", 2), "noextension-2");
  EXPECT_EQ(numbered_name(".jpg", 2), ".jpg-2");

  // The same name three times: the first file takes it as it is, and the next two get -2 and -3,
  // since numbering starts at 2.
  for (const char* content : {"first", "second", "third"}) {
    write_file(scratch.path() / "notes.jpg", content);
    auto moved = set_aside_into(scratch.path() / "notes.jpg", folder, "notes.jpg");
    ASSERT_TRUE(moved) << moved.error().message();
  }
  EXPECT_EQ(read_file_text(folder / "notes.jpg"), "first");
  EXPECT_EQ(read_file_text(folder / "notes-2.jpg"), "second");
  EXPECT_EQ(read_file_text(folder / "notes-3.jpg"), "third");
  EXPECT_FALSE(fs::exists(scratch.path() / "notes.jpg"));

  auto gone = set_aside_into(scratch.path() / "missing.jpg", folder, "missing.jpg");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);
}

TEST(CaptureQueue, MoveIntoCreatesTheFolderAndLeavesNothingBehindOnFailure) {
  ScratchDir scratch{"orbisk-queue"};
  write_file(scratch.path() / "a.jpg", "picture");
  // Two folder levels are missing here, and both must be created before the move.
  ASSERT_TRUE(move_into(scratch.path() / "a.jpg", scratch.path() / "archive" / "deep", "20240315_142530_a.jpg"));
  EXPECT_FALSE(fs::exists(scratch.path() / "a.jpg"));
  EXPECT_EQ(read_file_text(scratch.path() / "archive" / "deep" / "20240315_142530_a.jpg"), "picture");

  auto missing = move_into(scratch.path() / "gone.jpg", scratch.path() / "archive", "x.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The archive folder exists by now, so a move that created its target before finding the source
  // missing would leave an empty x.jpg here.
  EXPECT_FALSE(fs::exists(scratch.path() / "archive" / "x.jpg"));

  // A file where the archive folder should be: the move fails, the capture stays.
  write_file(scratch.path() / "b.jpg", "b");
  write_file(scratch.path() / "blocked", "");
  EXPECT_FALSE(move_into(scratch.path() / "b.jpg", scratch.path() / "blocked", "b.jpg"));
  EXPECT_EQ(read_file_text(scratch.path() / "b.jpg"), "b");
}

TEST(CaptureQueue, CopiesReplaceTheLastPictureAtomicallyAndOnlyFromRegularFiles) {
  ScratchDir scratch{"orbisk-queue"};
  // The explicit length keeps the zero byte, at which a plain C string would end. That byte and
  // the CR LF pair would show a copy made as text, and the 700,000 bytes after them a copy that
  // stops early.
  const std::string content = std::string("\xFF\xD8\r\n\0", 5) + std::string(700'000, 'x');
  write_file(scratch.path() / "in.jpg", content);
  write_file(scratch.path() / "new.jpg", "new");
  // LastImage does not exist yet: the first copy has to create it.
  const fs::path copy = scratch.path() / "LastImage" / "Ftp2.jpg";
  ASSERT_TRUE(copy_into_place(scratch.path() / "in.jpg", copy));
  EXPECT_EQ(read_file_text(copy), content);
  // Three bytes over some 700,000: if the old file were overwritten in place without being cut,
  // its tail would still follow "new".
  ASSERT_TRUE(copy_into_place(scratch.path() / "new.jpg", copy));
  EXPECT_EQ(read_file_text(copy), "new");

  // Neither a missing file, a folder nor a FIFO (which would block an
  // ordinary open until a writer comes; where folders can hold one) is
  // copied; the last copy stays.
  const bool has_fifo = testing::make_fifo(scratch.path() / "fifo.jpg");
  // The empty name yields the scratch folder itself, which is how the folder case is tested.
  for (const char* name : {"missing.jpg", "", "fifo.jpg"}) {
    if (std::string_view(name) == "fifo.jpg" && !has_fifo) continue;
    SCOPED_TRACE(name);
    EXPECT_FALSE(copy_into_place(scratch.path() / name, copy));
  }
  EXPECT_EQ(read_file_text(copy), "new");
  // Counts what lies next to the copy after two successes and the refused sources: only Ftp2.jpg
  // may be there.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(copy.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace orbisk
