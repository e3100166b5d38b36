/*
 * Checks how an argument list picks the run mode and what a refusal says. Each accepted list holds
 * at most one argument, and each refused one must give an error that carries the usage line, so
 * that line's wording is fixed here along with the version text.
 */
#include "station/command_line.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orbisk {
namespace {

TEST(CommandLine, NamesTheModeOrRefusesWithTheUsage) {
  struct Case {
    std::vector<std::string_view> arguments;
    RunMode mode;
  };
  const Case accepted[] = {
      {{}, RunMode::window},
      {{"--headless"}, RunMode::headless},
      {{"--check"}, RunMode::check},
      {{"--help"}, RunMode::help},
      {{"-h"}, RunMode::help},
      {{"--version"}, RunMode::version},
  };
  for (const auto& c : accepted) {
    const auto mode = parse_command_line(c.arguments);
    // The message is built only on failure; the empty list has no arguments[0] to print, hence
    // "(none)".
    ASSERT_TRUE(mode) << (c.arguments.empty() ? "(none)" : c.arguments[0]) << ": " << mode.error();
    EXPECT_EQ(*mode, c.mode) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }

  const std::vector<std::string_view> refused[] = {
      {"--headles"}, {"headless"}, {""}, {"--HELP"}, {"--headless", "--version"}, {"--headless", "extra"}};
  for (const auto& arguments : refused) {
    const auto mode = parse_command_line(arguments);
    ASSERT_FALSE(mode) << arguments[0];
    // The leading line end requires the usage to start on a line of its own, after the reason.
    EXPECT_NE(mode.error().find("\nUsage: orbisk [--headless | --check | --help | --version]"), std::string::npos)
        << mode.error();
  }
  EXPECT_NE(parse_command_line(std::vector<std::string_view>{"--headles"}).error().find("'--headles'"),
            std::string::npos)
      << "the refused option is named";
}

TEST(CommandLine, VersionAndHelpTexts) {
  EXPECT_EQ(version_text(), "Orbisk v1.1.8\n");
  const std::string help = help_text();
  // rfind with position 0 can match only at the very start.
  EXPECT_EQ(help.rfind("Usage: orbisk", 0), 0u);
  for (const char* option : {"--headless", "--check", "--help", "--version", "SIGHUP", "SIGTERM"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.back(), '\n');
}

}  // namespace
}  // namespace orbisk
