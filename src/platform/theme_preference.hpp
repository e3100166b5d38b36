#pragma once

#include <chrono>

namespace orbisk {

enum class ThemePreference { none, dark, light };

// Asks the desktop portal for the colour-scheme preference over the session
// bus. Never launches a bus; with no bus, no portal or no answer within
// `limit`, the answer is `none`.
ThemePreference read_theme_preference(std::chrono::milliseconds limit);

}  // namespace orbisk
