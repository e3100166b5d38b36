/*
 * Keeps the low byte of each mt19937 output, a sequence the C++ standard fixes for a given seed.
 */
#include "support/random_bytes.hpp"

#include <random>

namespace orbisk::test {

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace orbisk::test
