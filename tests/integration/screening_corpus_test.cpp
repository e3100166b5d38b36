// The picture screening on real photographs: tests/tools/screening_corpus.py
// builds a corpus from the sample photographs packaged with python3-skimage
// (at the SSTV sizes, as JPEG, undamaged, a little noisy and damaged as a
// receiver damages pictures), and each file is judged as a capture would be,
// with the settings the README recommends. Every good picture must pass and
// nearly every damaged one be held back. The table of kinds is written to
// the build's artifacts folder (screening-corpus.txt) and printed.
//
// ORBISK_SCREENING_SEED picks another corpus (default 1), to check by hand
// that the measure does not fit one seed's damage only.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integration/support/test_process.hpp"
#include "screening/row_screen.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

namespace fs = std::filesystem;

constexpr const char* python_binary = "/usr/bin/python3";  // Debian's, where python3-skimage installs
constexpr const char* skimage_data = "/usr/lib/python3/dist-packages/skimage/data";
constexpr const char* pil_folder = "/usr/lib/python3/dist-packages/PIL";
const ScreeningRules recommended{.min_content_percent = 90, .max_noise_percent = 25};

// What each kind must give: kept, or held back in at least 95 of 100 files.
bool must_be_kept(const std::string& kind) { return kind == "undamaged" || kind == "slightly_noisy"; }

struct Range {
  int low = 100;
  int high = 0;
  void add(int value) {
    low = std::min(low, value);
    high = std::max(high, value);
  }
};

struct KindTally {
  int files = 0;
  int held_back = 0;
  Range empty_percent;  // the margins: how far each kind sits from the settings
  Range noise_percent;
  std::vector<std::string> misjudged;  // "file: verdict (census)"
};

std::string verdict_text(const ScreeningVerdict& verdict) {
  switch (verdict.kind) {
    case ScreeningVerdict::Kind::kept:
      return "kept";
    case ScreeningVerdict::Kind::too_empty:
      return fmt::format("too empty {} %", verdict.percent);
    case ScreeningVerdict::Kind::too_noisy:
      return fmt::format("too noisy {} %", verdict.percent);
  }
  return "?";
}

std::string table_of(const std::vector<std::pair<std::string, KindTally>>& kinds, int seed) {
  std::string table = fmt::format("Screening corpus (seed {}), LignesMin {} BruitMax {}\n", seed,
                                  recommended.min_content_percent, recommended.max_noise_percent);
  table += fmt::format("{:<26} {:>6} {:>10} {:>7} {:>12} {:>12}\n", "kind", "files", "held back", "%", "empty % of",
                       "noise % of");
  table += fmt::format("{:<26} {:>6} {:>10} {:>7} {:>12} {:>12}\n", "", "", "", "", "rows (range)", "rows (range)");
  int damaged_files = 0;
  int damaged_held = 0;
  for (const auto& [kind, tally] : kinds) {
    table += fmt::format("{:<26} {:>6} {:>10} {:>7.1f} {:>12} {:>12}\n", kind, tally.files, tally.held_back,
                         100.0 * tally.held_back / std::max(1, tally.files),
                         fmt::format("{}-{}", tally.empty_percent.low, tally.empty_percent.high),
                         fmt::format("{}-{}", tally.noise_percent.low, tally.noise_percent.high));
    if (!must_be_kept(kind)) {
      damaged_files += tally.files;
      damaged_held += tally.held_back;
    }
  }
  table += fmt::format("{:<26} {:>6} {:>10} {:>7.1f}\n", "all damaged", damaged_files, damaged_held,
                       100.0 * damaged_held / std::max(1, damaged_files));
  for (const auto& [kind, tally] : kinds) {
    for (const auto& line : tally.misjudged) table += fmt::format("  misjudged {}/{}\n", kind, line);
  }
  return table;
}

TEST(ScreeningCorpus, RecommendedSettingsKeepGoodPicturesAndHoldBackDamagedOnes) {
  if (access(python_binary, X_OK) != 0 || !fs::exists(skimage_data) || !fs::exists(pil_folder)) {
    GTEST_SKIP() << "the corpus needs Debian's python3 with python3-skimage and python3-pil "
                    "(scripts/install-deps --test)";
  }
  const char* seed_text = std::getenv("ORBISK_SCREENING_SEED");
  const int seed = seed_text != nullptr ? std::atoi(seed_text) : 1;
  const testing::ScratchDir scratch("orbisk-screening-corpus");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path corpus = scratch / "corpus";
  const auto built = test::run_to_end({python_binary, fs::path(ORBISK_SOURCE_DIR) / "tests/tools/screening_corpus.py",
                                       corpus.string(), "--seed", std::to_string(seed)},
                                      scratch / "corpus.log", std::chrono::minutes(3));
  ASSERT_TRUE(built) << built.error();

  std::vector<std::pair<std::string, KindTally>> kinds;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    KindTally tally;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const auto bytes = test::read_file_bytes(file);
      const auto census = census_of_jpeg(bytes);
      ASSERT_TRUE(census) << file << ": " << census.error();
      const ScreeningVerdict verdict = judge(*census, recommended);
      const bool held_back = verdict.kind != ScreeningVerdict::Kind::kept;
      ++tally.files;
      tally.empty_percent.add(census->empty * 100 / std::max(1, census->rows));
      tally.noise_percent.add(census->noise * 100 / std::max(1, census->rows));
      tally.held_back += held_back ? 1 : 0;
      if (held_back == must_be_kept(folder.filename().string())) {
        tally.misjudged.push_back(fmt::format("{}: {} (rows {}, empty {}, noise {})", file.filename().string(),
                                              verdict_text(verdict), census->rows, census->empty, census->noise));
      }
    }
    kinds.emplace_back(folder.filename().string(), std::move(tally));
  }

  const std::string table = table_of(kinds, seed);
  std::printf("%s", table.c_str());
  const fs::path artifacts = fs::path(ORBISK_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  std::ofstream(artifacts / "screening-corpus.txt") << table;

  ASSERT_EQ(kinds.size(), 8u) << "one folder per kind of damage, and the two kinds of good picture";
  int damaged_files = 0;
  int damaged_held = 0;
  for (const auto& [kind, tally] : kinds) {
    EXPECT_GE(tally.files, 60) << kind << ": at least 20 photographs at three sizes";
    if (must_be_kept(kind)) {
      EXPECT_EQ(tally.held_back, 0) << kind << " pictures must all pass";
    } else {
      EXPECT_GE(tally.held_back * 100, tally.files * 95) << kind << ": at least 95 % held back";
      damaged_files += tally.files;
      damaged_held += tally.held_back;
    }
  }
  EXPECT_GE(damaged_held * 100, damaged_files * 95) << "at least 95 % of all damaged pictures held back";
}

}  // namespace
}  // namespace orbisk
