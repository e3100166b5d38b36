#include "platform/theme_preference.hpp"

#include <windows.h>

namespace orbisk {

// Windows keeps the choice of "light" or "dark" apps (Settings,
// Personalisation, Colours) in the user's registry: a local read, so the
// time limit is never reached.
ThemePreference read_theme_preference(std::chrono::milliseconds) {
  DWORD light = 0;
  DWORD size = sizeof light;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return ThemePreference::none;
  }
  return light != 0 ? ThemePreference::light : ThemePreference::dark;
}

}  // namespace orbisk
