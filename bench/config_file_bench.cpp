// Config.xml read and save times for a full file (every field filled, five
// sealed passwords). Both run on the window's thread, so each must stay far
// under one frame; goal: under 1 ms.
//
// Peers in the same run:
// - ReadBytesOnly: reading the same file's bytes, the floor under load_config;
// - WriteInPlace: truncating the file and writing the text without a sync,
//   the unsafe way a save could be done, to show what the temporary file,
//   fsync and rename cost.
// The folder is the temporary directory ($TMPDIR), so the file system under
// test can be chosen when running.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config_file.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace {

orbisk::Config full_config() {
  orbisk::Config c;
  for (std::size_t n = 1; n <= orbisk::profile_count; ++n) {
    const std::string k = std::to_string(n);
    orbisk::profile_by_number(c, n) = {"Station F4ABC " + k, "True", "False", "ftp" + k + ".example.org:2121",
                                       "f4abc", "mot de passe " + k + " & <secret>", "/sstv/images",
                                       "/home/op/MMSSTV/History/r\xC3\xA9" "ception", "LastImage/Ftp" + k + ".jpg",
                                       "image1.jpg"};
  }
  c.general = {"0.9", "820", "460", "https://example.org/upload?a=1&b=2", "login", "ypass", "UC123", "abc", "True"};
  return c;
}

class ConfigFile : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    folder_.emplace("orbisk-config-bench");
    if (folder_->path().empty()) std::abort();
    vault_.emplace(*folder_ / "key" / "orbisk" / "key");
    file_ = *folder_ / "Config.xml";
    if (!orbisk::save_config(config_, file_, *vault_)) std::abort();
  }
  void TearDown(const benchmark::State&) override {
    vault_.reset();
    folder_.reset();
  }

 protected:
  std::optional<orbisk::testing::ScratchDir> folder_;
  std::filesystem::path file_;
  std::optional<orbisk::PasswordVault> vault_;
  const orbisk::Config config_ = full_config();
};

BENCHMARK_DEFINE_F(ConfigFile, LoadConfig)(benchmark::State& state) {
  for (auto _ : state) {
    orbisk::Config config = orbisk::load_config(file_, *vault_);
    benchmark::DoNotOptimize(config);
    if (config.general.y_password != "ypass") state.SkipWithError("passwords did not open");
  }
}

BENCHMARK_DEFINE_F(ConfigFile, ReadBytesOnly)(benchmark::State& state) {
  for (auto _ : state) {
    std::string bytes = orbisk::test::read_file_text(file_);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK_DEFINE_F(ConfigFile, ConfigToXml)(benchmark::State& state) {
  for (auto _ : state) {
    auto xml = orbisk::config_to_xml(config_, *vault_);
    benchmark::DoNotOptimize(xml);
  }
}

BENCHMARK_DEFINE_F(ConfigFile, SaveConfig)(benchmark::State& state) {
  for (auto _ : state) {
    if (!orbisk::save_config(config_, file_, *vault_)) state.SkipWithError("save failed");
  }
}

BENCHMARK_DEFINE_F(ConfigFile, WriteInPlace)(benchmark::State& state) {
  const std::string text = *orbisk::config_to_xml(config_, *vault_);
  for (auto _ : state) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

BENCHMARK_REGISTER_F(ConfigFile, LoadConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK_REGISTER_F(ConfigFile, ReadBytesOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK_REGISTER_F(ConfigFile, ConfigToXml)->Unit(benchmark::kMicrosecond);
BENCHMARK_REGISTER_F(ConfigFile, SaveConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK_REGISTER_F(ConfigFile, WriteInPlace)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
