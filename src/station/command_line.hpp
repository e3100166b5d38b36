#pragma once
// The program's command line: which of its modes to run. No option opens
// the window; one option at most.

#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk {

enum class RunMode { window, headless, check, help, version };

// The mode the arguments (without the program's name) ask for; an error
// holding the lines for standard error (the fault and the usage line) for
// anything else.
Expected<RunMode, std::string> parse_command_line(std::span<const std::string_view> arguments);

// What --help prints, and --version: "Orbisk v1.1.8". Both end in a line ending.
std::string help_text();
std::string version_text();

}  // namespace orbisk
