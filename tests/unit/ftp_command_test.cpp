/*
 * Checks the text handling of an FTP client: building a command line, masking the password in a
 * traced line and splitting a host:port address. The tests call plain functions with fixed input,
 * so they need no server, share no state and can run in any order.
 */
#include "ftp/ftp_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace orbisk::ftp {
namespace {

TEST(CommandLine, EndsWithCrlfAndRefusesSmuggledCommands) {
  EXPECT_EQ(command_line("NOOP"), "NOOP\r\n");
  EXPECT_EQ(command_line("CWD", "/photos/sstv été"), "CWD /photos/sstv été\r\n");
  EXPECT_EQ(command_line("STOR", "image 1.jpg"), "STOR image 1.jpg\r\n");
  // The explicit length 3 matters: built from the bare literal, the string would end at the NUL
  // and hold just "a", a valid argument.
  const std::string smuggled[] = {"a\r\nDELE b", "a\nb", "a\rb", std::string("a\0b", 3), "tab\there", "\x1f"};
  for (const auto& bad : smuggled) {
    EXPECT_FALSE(command_line("STOR", bad)) << bad;
  }
}

TEST(TracedCommand, MasksEveryPasswordAndDropsTheLineEnding) {
  // The mask has a fixed width, so it does not show how long the password was, and the verb
  // matches in any letter case.
  const std::pair<const char*, const char*> cases[] = {
      {"USER station\r\n", "USER station"},
      {"PASS s3cret pass\r\n", "PASS ****"},
      {"pass s3cret\r\n", "PASS ****"},
      {"PaSs s3cret", "PASS ****"},
      {"PASS\r\n", "PASS ****"},
      {"PASSWORD x\r\n", "PASSWORD x"},  // not PASS: shown as it is
      {"STOR image1.jpg\r\n", "STOR image1.jpg"},
      {"RNFR PASS word.jpg\n", "RNFR PASS word.jpg"},
  };
  for (const auto& [line, traced] : cases) EXPECT_EQ(traced_command(line), traced) << line;
}

TEST(SplitHostPort, SplitsAtTheLastColon) {
  struct Case {
    const char* address;
    std::optional<std::pair<std::string, std::uint16_t>> parts;
  };
  // Brackets around an IPv6 host are taken off. "host:000021" is refused although its number would
  // be 21.
  const Case cases[] = {
      {"ftp.example.org:21", {{"ftp.example.org", 21}}},
      {"127.0.0.1:2121", {{"127.0.0.1", 2121}}},
      {"[::1]:990", {{"::1", 990}}},
      {"host:65535", {{"host", 65535}}},
      {"host", std::nullopt},
      {"host:", std::nullopt},
      {":21", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:21a", std::nullopt},
      {"host:-21", std::nullopt},
      {"host:000021", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_host_port(c.address);
    // Fatal on a mismatch, because the lines below read c.parts whenever split holds a value.
    ASSERT_EQ(split.has_value(), c.parts.has_value()) << c.address;
    if (split) {
      EXPECT_EQ(split->host, c.parts->first) << c.address;
      EXPECT_EQ(split->port, c.parts->second) << c.address;
    }
  }
}

}  // namespace
}  // namespace orbisk::ftp
