#include "platform/font_finder.hpp"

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

// Windows lists a family's bold face under its own name: "Segoe UI Bold".
std::optional<FontFace> FontFinder::bold(const char* family) const {
  return this->family((std::string(family) + " Bold").c_str());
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

namespace {

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring windows_fonts_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) + L"\\Fonts" : std::wstring();
}

// "fonts" beside orbisk.exe, where the installer and the portable zip put
// the fonts shipped with the program.
std::wstring shipped_fonts_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      const auto slash = path.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash) + L"\\fonts";
    }
    path.resize(path.size() * 4);  // a long path: try a larger buffer
  }
  return {};
}

// The first of Windows's own file and the shipped one that exists, and
// whether it was Windows's own.
struct Chosen {
  std::optional<FontFace> face;
  bool system = false;
};
Chosen system_or_shipped(const std::wstring& system_file, const std::wstring& shipped_file) {
  if (is_file(system_file)) return {FontFace{platform::utf8_from_path(system_file), 0}, true};
  if (is_file(shipped_file)) return {FontFace{platform::utf8_from_path(shipped_file), 0}, false};
  return {};
}

std::optional<FontFace> existing(const std::wstring& file) {
  if (!is_file(file)) return std::nullopt;
  return FontFace{platform::utf8_from_path(file), 0};
}

}  // namespace

// Windows's own faces when its font folder has them (Segoe UI and its bold,
// Consolas, Segoe UI Emoji, each the one file Windows has shipped under that
// name since Vista, 8.1 for the emoji), otherwise the fonts shipped with the
// program: a Windows without them, or Wine, still draws every accent and
// every emoji. The bold face is always of the regular face's family, so the
// strong style never changes the letters' design.
WindowFaces find_window_faces(const FontFinder&) {
  const std::wstring system = windows_fonts_folder();
  const std::wstring shipped = shipped_fonts_folder();
  const Chosen sans = system_or_shipped(system + L"\\segoeui.ttf", shipped + L"\\DejaVuSans.ttf");
  const Chosen mono = system_or_shipped(system + L"\\consola.ttf", shipped + L"\\DejaVuSansMono.ttf");
  const Chosen emoji = system_or_shipped(system + L"\\seguiemj.ttf", shipped + L"\\NotoColorEmoji.ttf");
  WindowFaces faces;
  faces.sans = sans.face;
  if (sans.face) {
    faces.sans_bold =
        sans.system ? existing(system + L"\\segoeuib.ttf") : existing(shipped + L"\\DejaVuSans-Bold.ttf");
  }
  faces.mono = mono.face;
  faces.colour_emoji = emoji.face;
  faces.sans_family = sans.system ? "Segoe UI" : "DejaVu Sans";
  faces.mono_family = mono.system ? "Consolas" : "DejaVu Sans Mono";
  return faces;
}

}  // namespace orbisk
