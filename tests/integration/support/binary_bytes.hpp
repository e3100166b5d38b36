#pragma once
// Test payloads for stores: bytes that a transfer in ASCII mode would alter
// (random values with CR LF pairs throughout), and a file's bytes read back
// from a server's folder to compare with them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace orbisk::test {

inline std::vector<std::uint8_t> binary_bytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  for (std::size_t i = 0; i + 1 < size; i += 97) {
    bytes[i] = '\r';
    bytes[i + 1] = '\n';
  }
  return bytes;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orbisk::test
