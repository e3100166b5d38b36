// JPEG decode time of the picture decoder (libjpeg-turbo through TurboJPEG)
// beside stb_image's own JPEG decoder, on the same synthetic SSTV-like files
// in the same run, at the sizes the station meets: 320 x 256 (Robot/Martin
// modes), 800 x 616 (PD-290) and 1920 x 1080 (a full-HD picture someone
// drops in). Goal: decode_picture at least 2x faster. A ratio table follows
// the usual benchmark output.
//
// A third benchmark shows what the window's thread pays per frame (poll +
// lookup, without the texture upload) while the loader decodes a 1920 x 1080
// picture in the background.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pictures/picture_cache.hpp"
#include "pictures/picture_decoder.hpp"
#include "pictures/picture_encoder.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

// stb_image with only its JPEG decoder, private to this file: the peer.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace {

struct Size {
  int width;
  int height;
};
constexpr Size sizes[] = {{320, 256}, {800, 616}, {1920, 1080}};

std::string label(Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

std::vector<std::uint8_t> jpeg_of(Size size) {
  auto jpeg = orbisk::encode_jpeg(orbisk::make_test_picture(size.width, size.height), 90);
  if (!jpeg) {
    std::fprintf(stderr, "cannot encode the test picture: %s\n", jpeg.error().c_str());
    std::exit(1);
  }
  return std::move(jpeg).value();
}

void decode_with_orbisk(benchmark::State& state, const std::vector<std::uint8_t>& jpeg, Size size) {
  for (auto _ : state) {
    auto picture = orbisk::decode_picture(jpeg);
    if (!picture || picture->width() != size.width || picture->height() != size.height) {
      state.SkipWithError("decode_picture failed");
      break;
    }
    benchmark::DoNotOptimize(picture->rgba().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size.width * size.height * 4);
}

void decode_with_stb(benchmark::State& state, const std::vector<std::uint8_t>& jpeg, Size size) {
  for (auto _ : state) {
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &width, &height, &channels, 4);
    if (pixels == nullptr || width != size.width || height != size.height) {
      stbi_image_free(pixels);
      state.SkipWithError("stb_image failed");
      break;
    }
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size.width * size.height * 4);
}

class NullTextures final : public orbisk::TextureStore {
 public:
  orbisk::TextureHandle create(int, int) override { return ++last_; }
  bool fill(orbisk::TextureHandle, int, int, std::span<const std::uint8_t>) override { return true; }
  void destroy(orbisk::TextureHandle) override {}

 private:
  orbisk::TextureHandle last_ = 0;
};

// One iteration: publish (forget), then frames of poll + lookup until the
// picture is ready. Reports the slowest single frame seen over the run.
void frames_while_decoding(benchmark::State& state, const std::string& path) {
  NullTextures textures;
  orbisk::PictureCache cache(textures, std::make_unique<orbisk::PictureLoader>());
  const std::string uri = "file://" + path;
  double slowest_frame_us = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    cache.forget(uri);
    bool ready = false;
    for (int frame = 0; frame < 100000 && !ready; ++frame) {
      const auto start = std::chrono::steady_clock::now();
      cache.poll();
      const auto picture = cache.lookup(uri, path);
      const auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      slowest_frame_us = std::max(slowest_frame_us, took);
      ++frames;
      ready = !std::holds_alternative<orbisk::PictureLoading>(picture);
      if (!ready) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!ready || !std::holds_alternative<orbisk::PictureReady>(cache.lookup(uri, path))) {
      state.SkipWithError("the picture did not load");
      break;
    }
  }
  state.counters["slowest_frame_us"] = slowest_frame_us;
  state.counters["frames"] = static_cast<double>(frames);
}

// Prints the usual console output, and keeps each benchmark's times so the
// ratios can be printed at the end. The ratio is taken on CPU time as well as
// wall time: both decoders run on the benchmark's one thread, and CPU time is
// the figure that other work on a shared machine disturbs least.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (median || single) {
        times_[run.run_name.function_name] = Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-10s %26s %26s %16s\n", "JPEG", "decode_picture cpu / wall", "stb_image cpu / wall",
                "ratio cpu / wall");
    for (const Size size : sizes) {
      const auto ours = times_.find("decode_picture/" + label(size));
      const auto peer = times_.find("stb_image/" + label(size));
      if (ours == times_.end() || peer == times_.end()) continue;
      const Times a = ours->second;
      const Times b = peer->second;
      std::printf("%-10s %11.3f / %8.3f ms %11.3f / %8.3f ms %7.2fx / %5.2fx\n", label(size).c_str(), a.cpu, a.wall,
                  b.cpu, b.wall, b.cpu / a.cpu, b.wall / a.wall);
    }
  }

 private:
  struct Times {
    double wall;  // milliseconds, the unit the decode benchmarks report in
    double cpu;
  };
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> files;
  for (const Size size : sizes) files.push_back(jpeg_of(size));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const Size size = sizes[i];
    const auto& jpeg = files[i];
    benchmark::RegisterBenchmark(("decode_picture/" + label(size)).c_str(),
                                 [&jpeg, size](benchmark::State& state) { decode_with_orbisk(state, jpeg, size); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("stb_image/" + label(size)).c_str(),
                                 [&jpeg, size](benchmark::State& state) { decode_with_stb(state, jpeg, size); })
        ->Unit(benchmark::kMillisecond);
  }

  // The frame benchmark reads a real file, in a scratch folder of this run's
  // own that goes at the end.
  const orbisk::testing::ScratchDir scratch("orbisk-decode-bench");
  const std::string big_path = (scratch / "big.jpg").string();
  if (scratch.path().empty() || !orbisk::test::write_file(big_path, files.back())) {
    std::fprintf(stderr, "cannot write %s\n", big_path.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("frames_while_decoding/1920x1080",
                               [&big_path](benchmark::State& state) { frames_while_decoding(state, big_path); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(50);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
