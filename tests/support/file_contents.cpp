/*
 * Reads and writes whole files in binary mode, so carriage returns and other bytes pass unchanged;
 * both byte readers share one template, and the span writer forwards to the text one.
 */
#include "support/file_contents.hpp"

#include <array>
#include <fstream>

namespace orbisk::test {
namespace {

// In blocks rather than a character at a time: some tests read back files of
// hundreds of megabytes.
template <typename Bytes>
Bytes read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  Bytes bytes;
  std::array<char, 64 * 1024> block;
  // The last block is usually short: read() then fails but gcount() still tells what arrived, so
  // 100,000 bytes come as 65,536 and then 34,464.
  while (in.read(block.data(), block.size()) || in.gcount() > 0) {
    bytes.insert(bytes.end(), block.data(), block.data() + in.gcount());
  }
  return bytes;
}

}  // namespace

std::string read_file_text(const std::filesystem::path& file) { return read_whole<std::string>(file); }

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& file) {
  return read_whole<std::vector<std::uint8_t>>(file);
}

std::vector<std::string> read_file_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so an error that shows up only then also counts in the
  // result.
  out.close();
  return !out.fail();
}

bool write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  return write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orbisk::test
