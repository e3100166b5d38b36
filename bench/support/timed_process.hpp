#pragma once
// What the benchmarks that time whole processes against a peer program
// share: wall-clock milliseconds, the median of a run's figures, and a
// program run to its end with its output sent to files. The bytes they send
// are support/random_bytes.hpp's.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orbisk::bench {

inline double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The middle value; for an even count, the mean of the two middle ones.
template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `argv` (argv[0] a full path) to its end, its standard output and
// error appended to the given files; its wall time in ms, or a negative
// value when it could not start or did not exit with 0. Only for programs
// that end by themselves: the wait has no bound of its own.
double time_process(const std::vector<std::string>& argv, const std::filesystem::path& output,
                    const std::filesystem::path& errors);

}  // namespace orbisk::bench
