#pragma once
// What the product is, whichever host runs it: its version and the files
// of the station folder it reads, named relative to the working directory.

#include <filesystem>
#include <string_view>

namespace orbisk::product {

inline constexpr std::string_view version = "v1.1.8";
// "Orbisk v1.1.8": the window's title and what --version prints.
inline constexpr std::string_view name_template = "Orbisk {}";

inline const std::filesystem::path config_file = "Config.xml";
// The settings Config.xml has no place for, in the same folder.
inline const std::filesystem::path settings_file = config_file.parent_path() / "Orbisk.xml";
// Each profile's state for monitoring tools (station/station_status.hpp),
// rewritten at each change.
inline const std::filesystem::path status_file = config_file.parent_path() / "orbisk-status.json";

}  // namespace orbisk::product
