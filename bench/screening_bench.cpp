// What screening a capture costs: the row census of a decoded 640 x 496
// picture (the largest common SSTV size), and the whole decision from the
// file's bytes (decode as received + census), beside the decode alone, its
// peer. Goal: the census in at most 5 ms. Each is run 200 times, one run per
// repetition, and reported by its median and 95th percentile.
//
//   build-test/bench/screening_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pictures/picture_decoder.hpp"
#include "pictures/picture_encoder.hpp"
#include "screening/row_screen.hpp"

namespace {

constexpr int width = 640;
constexpr int height = 496;
constexpr int runs = 200;

double percentile_95(const std::vector<double>& times) {
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
}

void census_alone(benchmark::State& state, const orbisk::DecodedPicture& picture) {
  for (auto _ : state) {
    const orbisk::RowCensus census = orbisk::census_rows(picture);
    if (census.rows != height) state.SkipWithError("the census lost rows");
    benchmark::DoNotOptimize(census);
  }
}

void decode_and_census(benchmark::State& state, const std::vector<std::uint8_t>& jpeg) {
  for (auto _ : state) {
    const auto census = orbisk::census_of_jpeg(jpeg);
    if (!census || census->rows != height) state.SkipWithError("census_of_jpeg failed");
    benchmark::DoNotOptimize(census);
  }
}

void decode_alone(benchmark::State& state, const std::vector<std::uint8_t>& jpeg) {
  for (auto _ : state) {
    auto picture = orbisk::decode_jpeg_as_received(jpeg);
    if (!picture) state.SkipWithError("decode_jpeg_as_received failed");
    benchmark::DoNotOptimize(picture->rgba().data());
  }
}

void register_runs(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(runs)
      ->ComputeStatistics("p95", percentile_95)
      ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  // A picture with a received frame's traits (gradients, colour bars, fine
  // noise), saved as a receiver saves it: the census's cost does not depend
  // on what the rows hold, only on their number and width.
  auto jpeg = orbisk::encode_jpeg(orbisk::make_test_picture(width, height), 85);
  if (!jpeg) {
    std::fprintf(stderr, "cannot encode the test picture: %s\n", jpeg.error().c_str());
    return 1;
  }
  auto picture = orbisk::decode_jpeg_as_received(*jpeg);
  if (!picture) {
    std::fprintf(stderr, "cannot decode the test picture: %s\n", picture.error().detail.c_str());
    return 1;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  register_runs(benchmark::RegisterBenchmark(("census_rows/" + size).c_str(),
                                             [&picture](benchmark::State& state) { census_alone(state, *picture); }));
  register_runs(benchmark::RegisterBenchmark(("census_of_jpeg/" + size).c_str(),
                                             [&jpeg](benchmark::State& state) { decode_and_census(state, *jpeg); }));
  register_runs(benchmark::RegisterBenchmark(("decode_jpeg_as_received/" + size).c_str(),
                                             [&jpeg](benchmark::State& state) { decode_alone(state, *jpeg); }));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
