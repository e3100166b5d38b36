#pragma once
// Test payloads for stores: bytes that a transfer in ASCII mode would alter
// (random values with CR LF pairs throughout). Read a server's copy back
// with read_file_bytes (support/file_contents.hpp) to compare.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/file_contents.hpp"
#include "support/random_bytes.hpp"

namespace orbisk::test {

inline std::vector<std::uint8_t> binary_bytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes = random_bytes(size, seed);
  for (std::size_t i = 0; i + 1 < size; i += 97) {
    bytes[i] = '\r';
    bytes[i + 1] = '\n';
  }
  return bytes;
}

}  // namespace orbisk::test
