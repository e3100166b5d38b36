#include "station/status_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using namespace std::chrono_literals;

// Texts that say whether they arrived whole: a number, then padding whose
// length is the number's, then an end mark.
std::string numbered_text(int n) { return std::to_string(n) + ":" + std::string(1000 + n * 37, 'x') + "|end\n"; }

TEST(StatusFileWriter, ABurstEndsWithTheNewestTextAndTheTextsItReplacedAreNeverWritten) {
  std::mutex mutex;
  std::vector<std::string> written;
  std::atomic<bool> first_write_began{false};
  std::atomic<bool> first_write_may_end{false};
  StatusFileWriter writer("status.json", [&](const std::filesystem::path&, std::string_view text) {
    // The first write is held while the burst comes in.
    first_write_began = true;
    for (int i = 0; i < 5000 && !first_write_may_end; ++i) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    written.emplace_back(text);
    return Expected<void, std::error_code>{};
  });
  writer.submit(numbered_text(0));
  for (int i = 0; i < 5000 && !first_write_began; ++i) std::this_thread::sleep_for(1ms);
  for (int n = 1; n < 20; ++n) writer.submit(numbered_text(n));
  first_write_may_end = true;
  ASSERT_TRUE(writer.wait_written(5s));
  std::lock_guard lock(mutex);
  ASSERT_EQ(written.size(), 2u) << "the one under way, then the newest";
  EXPECT_EQ(written.front(), numbered_text(0));
  EXPECT_EQ(written.back(), numbered_text(19));
}

TEST(StatusFileWriter, AReaderNeverFindsATornFileAndTheLastTextIsFinal) {
  testing::ScratchDir scratch("orbisk-status");
  const auto file = scratch / "orbisk-status.json";
  StatusFileWriter writer(file);
  std::set<std::string> handed_in;
  for (int n = 0; n < 5; ++n) handed_in.insert(numbered_text(n));
  writer.submit(numbered_text(0));
  ASSERT_TRUE(writer.wait_written(5s));

  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread reader([&] {
    for (int i = 0; i < 20'000 && !done; ++i) {
      const std::string text = test::read_file_text(file);
#ifdef _WIN32
      // An open that meets the rename under way fails there (a sharing
      // violation): the reader gets an error, not part of a file.
      if (text.empty()) continue;
#endif
      if (!handed_in.count(text)) torn.push_back(text.substr(0, 40));
    }
  });
  for (int round = 0; round < 200; ++round) writer.submit(numbered_text(round % 5));
  ASSERT_TRUE(writer.wait_written(5s));
  // The reader stops before the last text: on Windows no file can be
  // replaced while a reader that does not share deletion holds it open, and
  // this one never lets go (the writer's retries outlast a real reader's
  // short reads, not a loop of them).
  done = true;
  reader.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, first: " << torn.front();
  writer.submit_last(numbered_text(3));
  writer.submit(numbered_text(4));  // after the last: ignored
  ASSERT_TRUE(writer.wait_written(5s));
  EXPECT_EQ(test::read_file_text(file), numbered_text(3));
}

}  // namespace
}  // namespace orbisk
