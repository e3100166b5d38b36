/*
 * Writes protocol traces to scratch files and checks the lines that result. Opening a trace adds a
 * line of its own, so the counts are one higher than the number of records. Traces are closed by
 * leaving an inner scope before the final read, and the size bound is checked while the trace is
 * still open.
 */
#include "transfer/file_trace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using Direction = ProtocolTrace::Direction;
using test::read_file_lines;

const std::regex stamp_pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");

TEST(FileTrace, WritesOneStampedLinePerRecordWithProfileAndDirection) {
  testing::ScratchDir scratch;
  const auto file = scratch.path() / "trace.txt";
  {
    auto trace = FileTrace::open(file);
    ASSERT_TRUE(trace) << trace.error();
    (*trace)->record(2, Direction::sent, "USER station");
    (*trace)->record(2, Direction::received, "331 Password\r\nrequired");  // a server's CR LF stays on one line
    (*trace)->record(4, Direction::event, "data connection to 127.0.0.1:40000 opened (plain)");
  }
  const auto lines = read_file_lines(file);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, stamp_pattern)) << line;
  // The stamp is 10 characters of date, a space and 12 of time, 23 in all; with the space after it
  // the text starts at 24.
  EXPECT_EQ(lines[0].substr(24), "trace started");
  EXPECT_EQ(lines[1].substr(24), "FTP2 > USER station");
  // CR and LF each become one space, which explains the two spaces.
  EXPECT_EQ(lines[2].substr(24), "FTP2 < 331 Password  required");
  EXPECT_EQ(lines[3].substr(24), "FTP4 * data connection to 127.0.0.1:40000 opened (plain)");
}

TEST(FileTrace, RecordsFromManyThreadsStayWholeLines) {
  testing::ScratchDir scratch;
  const auto file = scratch.path() / "trace.txt";
  constexpr int threads = 4;
  constexpr int records = 500;
  {
    auto trace = FileTrace::open(file);
    ASSERT_TRUE(trace) << trace.error();
    std::vector<std::thread> writers;
    for (int t = 1; t <= threads; ++t) {
      // t is captured by value because the loop changes it; trace can be a reference because the
      // threads are joined before it goes out of scope.
      writers.emplace_back([&trace, t] {
        for (int i = 0; i < records; ++i) (*trace)->record(t, Direction::sent, "NOOP " + std::string(40, 'x'));
      });
    }
    for (auto& writer : writers) writer.join();
  }
  const auto lines = read_file_lines(file);
  // 4 threads with 500 records each and the starting line make 2001.
  ASSERT_EQ(lines.size(), std::size_t{threads * records + 1});
  const std::regex record_pattern(R"(.{23} FTP[1-4] > NOOP x{40})");
  for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], record_pattern)) << lines[i];
}

TEST(FileTrace, StartsOverOncePastItsBoundAndAppendsAcrossRuns) {
  testing::ScratchDir scratch;
  const auto file = scratch.path() / "trace.txt";
  constexpr std::uintmax_t bound = 1000;
  {
    auto first_run = FileTrace::open(file, bound);
    ASSERT_TRUE(first_run) << first_run.error();
    (*first_run)->record(1, Direction::sent, "first run");
  }
  {
    auto second_run = FileTrace::open(file, bound);
    ASSERT_TRUE(second_run) << second_run.error();
    // Two starting lines and one record. They are read while second_run is open, so lines must
    // reach the file without waiting for it to close.
    ASSERT_EQ(read_file_lines(file).size(), 3u);  // the first run's lines are kept
    // The lines have 47 or 48 bytes with a one-byte line end, about 4790 in all against a bound of
    // 1000, so the file has to start over several times.
    for (int i = 0; i < 100; ++i) {
      (*second_run)->record(1, Direction::sent, "STOR image" + std::to_string(i) + ".jpg");
      // Checked after each record, so even a brief excess fails.
      ASSERT_LE(std::filesystem::file_size(file), bound);
    }
  }
  const auto lines = read_file_lines(file);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().find("trace started over"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("FTP1 > STOR image99.jpg"), std::string::npos) << lines.back();
  for (const auto& line : lines) EXPECT_EQ(line.find("first run"), std::string::npos);
}

TEST(FileTrace, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  testing::ScratchDir scratch;
  const auto file = scratch.path() / "no such folder" / "trace.txt";
  auto trace = FileTrace::open(file);
  ASSERT_FALSE(trace);
  EXPECT_NE(trace.error().find("no such folder"), std::string::npos) << trace.error();
}

}  // namespace
}  // namespace orbisk
