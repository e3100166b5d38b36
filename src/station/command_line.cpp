/*
 * Maps the argument list to one RunMode, or to an error text, and builds the help and version
 * texts. Nothing here prints or exits: each function returns its result and leaves the output to
 * the caller. Parsing is a lookup in one constant table, and the same usage line closes both error
 * texts and opens the help.
 */
#include "station/command_line.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "station/product.hpp"

namespace orbisk {
namespace {

constexpr std::string_view usage_line = "Usage: orbisk [--headless | --check | --help | --version]";

struct NamedMode {
  std::string_view option;
  RunMode mode;
};

// Two spellings may share a mode, as --help and -h do. RunMode::window has no entry, because it is
// chosen by giving no option.
constexpr std::array named_modes{
    NamedMode{"--headless", RunMode::headless},
    NamedMode{"--check", RunMode::check},
    NamedMode{"--help", RunMode::help},
    NamedMode{"-h", RunMode::help},
    NamedMode{"--version", RunMode::version},
};

}  // namespace

Expected<RunMode, std::string> parse_command_line(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return RunMode::window;
  // Checked before the lookup, so the loop need only look at arguments[0]. Two known options are
  // refused too: --check --headless gives "one option at most, 2 given".
  if (arguments.size() > 1) {
    return unexpected(fmt::format("orbisk: one option at most, {} given\n{}", arguments.size(), usage_line));
  }
  // The whole argument must match, case included, so "--Check" and "--check=1" both end as unknown
  // options.
  for (const auto& named : named_modes) {
    if (arguments[0] == named.option) return named.mode;
  }
  return unexpected(fmt::format("orbisk: unknown option '{}'\n{}", arguments[0], usage_line));
}

std::string help_text() {
  return fmt::format(
      "{}\n"
      "\n"
      "Publishes the station's SSTV captures to up to four FTP, FTPS or SFTP servers.\n"
      "Config.xml, Orbisk.xml, Status/ and LastImage/ are read and written in the\n"
      "current folder.\n"
      "\n"
      "  (no option)  open the window\n"
      "  --headless   run without a window: the journal on standard output;\n"
      "               SIGHUP reads Config.xml and Orbisk.xml again and restarts the\n"
      "               workers, SIGTERM or SIGINT puts the off-air picture up and quits;\n"
      "               a refused Config.xml or Orbisk.xml ends it with status 1\n"
      "  --check      try every active profile once (log in, enter the remote\n"
      "               folder, store and remove a small file, fetch it at UrlWeb)\n"
      "               and print one line per profile; status 0 when all passed\n"
      "  --help       print this help\n"
      "  --version    print the version\n",
      usage_line);
}

std::string version_text() {
  return fmt::format(fmt::runtime(product::name_template), product::version) + "\n";
}

}  // namespace orbisk
