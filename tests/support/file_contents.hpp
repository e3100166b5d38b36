#pragma once
// Whole files read and written at once: what a test lays out before it runs
// and reads back after.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbisk::test {

// The file's bytes; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& file);
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& file);

// The file's lines without their line feeds; empty when it cannot be read.
std::vector<std::string> read_file_lines(const std::filesystem::path& file);

// Replaces the file's content with `bytes`; whether all of them were written.
bool write_file(const std::filesystem::path& file, std::string_view bytes);
bool write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

}  // namespace orbisk::test
