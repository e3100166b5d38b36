#include "shell/font_finder.hpp"

#include <windows.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cwctype>
#include <string>
#include <vector>

#include "platform/path_text.hpp"

namespace orbisk {
namespace {

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring environment_folder(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

struct InstalledFont {
  std::wstring family;  // lower case
  std::string file;     // UTF-8
};

// One registry list of installed fonts: value names like
// "DejaVu Sans (TrueType)", data the file name (relative to `fonts_folder`)
// or a full path.
void read_font_list(HKEY root, const std::wstring& fonts_folder, std::vector<InstalledFont>& fonts) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t name[512];
    DWORD name_length = 512;
    wchar_t data[MAX_PATH + 1];
    DWORD data_size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status =
        RegEnumValueW(key, index, name, &name_length, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size / sizeof(wchar_t)] = L'\0';
    std::wstring family(name, name_length);
    const auto suffix = family.rfind(L" (");  // "(TrueType)", "(OpenType)"
    if (suffix != std::wstring::npos) family.resize(suffix);
    std::wstring file(data);
    if (file.find(L'\\') == std::wstring::npos) file = fonts_folder + L"\\" + file;
    fonts.push_back({lower(family), platform::utf8_from_path(file)});
  }
  RegCloseKey(key);
}

// Whether the face can draw `code_point` as a plain scalable outline (what
// ImGui's FreeType builder can size; colour emoji fonts are bitmap strikes).
bool draws_as_outline(FT_Library library, const std::string& file, char32_t code_point) {
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), 0, &face) != 0) return false;
  const bool draws = FT_IS_SCALABLE(face) && !FT_HAS_COLOR(face) && FT_Get_Char_Index(face, code_point) != 0;
  FT_Done_Face(face);
  return draws;
}

}  // namespace

// The fonts Windows lists as installed: for every user, then for this user
// only (Windows 10 1809 and later).
struct FontFinder::State {
  std::vector<InstalledFont> fonts;
};

FontFinder::FontFinder() : state_(new State) {
  read_font_list(HKEY_LOCAL_MACHINE, environment_folder(L"WINDIR") + L"\\Fonts", state_->fonts);
  read_font_list(HKEY_CURRENT_USER, environment_folder(L"LOCALAPPDATA") + L"\\Microsoft\\Windows\\Fonts",
                 state_->fonts);
}

FontFinder::~FontFinder() { delete state_; }

std::optional<FontFace> FontFinder::family(const char* family) const {
  const std::wstring wanted = lower(platform::path_from_utf8(family).native());
  for (const auto& font : state_->fonts) {
    if (font.family == wanted) return FontFace{font.file, 0};
  }
  return std::nullopt;
}

// The preferred family when it draws the character, else the first listed
// font that does. Each candidate is opened to read its character map, so
// this is for the rare character the text fonts lack.
std::optional<FontFace> FontFinder::covering(char32_t code_point, const char* preferred_family) const {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  std::optional<FontFace> found;
  if (auto preferred = family(preferred_family); preferred && draws_as_outline(library, preferred->file, code_point)) {
    found = preferred;
  }
  for (std::size_t i = 0; i < state_->fonts.size() && !found; ++i) {
    if (draws_as_outline(library, state_->fonts[i].file, code_point)) found = FontFace{state_->fonts[i].file, 0};
  }
  FT_Done_FreeType(library);
  return found;
}

}  // namespace orbisk
