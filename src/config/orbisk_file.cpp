#include "config/orbisk_file.hpp"

#include <bitset>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "config/xml_document.hpp"
#include "platform/files.hpp"

namespace orbisk {
namespace {

// ---------------------------------------------------------------- names

// The one place that knows what the file calls things.
constexpr std::string_view settings_root_name = "Orbisk";
constexpr std::array<std::string_view, profile_count> settings_profile_names{"FTP1", "FTP2", "FTP3", "FTP4"};
constexpr std::string_view settings_general_name = "General";
constexpr std::string_view web_address_name = "UrlWeb";
constexpr std::string_view gallery_name = "Galerie";

enum class SettingsField { web_address, gallery };
constexpr std::size_t settings_field_count = 2;
constexpr std::array<std::string_view, settings_field_count> settings_field_names{web_address_name, gallery_name};

constexpr std::size_t settings_general_record = profile_count;  // after FTP1 to FTP4
constexpr std::size_t settings_record_count = profile_count + 1;

std::string_view settings_record_name(std::size_t record) {
  return record == settings_general_record ? settings_general_name : settings_profile_names[record];
}

// ---------------------------------------------------------------- reading

// Maps the element tree onto OrbiskSettings while Expat parses. Depth 0 is
// outside the root, 1 inside the root, 2 inside a record (FTPn, General),
// 3 inside a field. Nothing is skipped: what the reader does not know is
// refused, so a mistyped element never silently leaves a feature off.
class OrbiskReader final : public XmlElementReader {
 public:
  void start_element(std::string_view name, bool has_attributes) override {
    if (has_attributes) return fail(fmt::format("element {} has attributes", name));
    switch (depth_) {
      case 0:
        if (name != settings_root_name) return fail(fmt::format("the root element is {}, not {}", name, settings_root_name));
        break;
      case 1: enter_record(name); break;
      case 2: enter_field(name); break;
      default: return fail(fmt::format("element {} inside field {}", name, settings_field_names[field_]));
    }
    ++depth_;
  }

  void end_element() override {
    if (depth_ == 3) finish_field();
    --depth_;
  }

  void character_data(std::string_view data) override {
    if (depth_ == 3) {
      text_ += data;
    } else if (!trim_xml_space(data).empty()) {
      fail(fmt::format("text outside any field, in {}", depth_ == 1 ? settings_root_name : settings_record_name(record_)));
    }
  }

  OrbiskSettings take_settings() { return std::move(settings_); }

 private:
  void enter_record(std::string_view name) {
    for (std::size_t i = 0; i < settings_record_count; ++i) {
      if (settings_record_name(i) != name) continue;
      if (records_seen_[i]) return fail(fmt::format("element {} appears twice", name));
      records_seen_[i] = true;
      record_ = i;
      fields_seen_.reset();
      return;
    }
    fail(fmt::format("unknown element {}", name));
  }

  void enter_field(std::string_view name) {
    if (record_ != settings_general_record) {
      for (std::size_t i = 0; i < settings_field_count; ++i) {
        if (settings_field_names[i] != name) continue;
        if (fields_seen_[i]) return fail(fmt::format("element {} appears twice in {}", name, settings_record_name(record_)));
        fields_seen_[i] = true;
        field_ = i;
        text_.clear();
        return;
      }
    }
    fail(fmt::format("unknown element {} in {}", name, settings_record_name(record_)));
  }

  void finish_field() {
    const std::string_view value = trim_xml_space(text_);
    ProfileSettings& profile = settings_.profiles[record_];
    if (static_cast<SettingsField>(field_) == SettingsField::web_address) {
      if (!is_acceptable_web_address(value)) {
        return fail(fmt::format("{} in {} is not an http:// or https:// address", web_address_name,
                                settings_record_name(record_)));
      }
      profile.web_address.assign(value);
      return;
    }
    const auto on = parse_strict_flag(value);
    if (!on) return fail(fmt::format("{} in {} is neither True nor False", gallery_name, settings_record_name(record_)));
    profile.gallery = *on;
  }

  OrbiskSettings settings_;
  std::bitset<settings_record_count> records_seen_;
  std::bitset<settings_field_count> fields_seen_;
  std::size_t record_ = 0;
  std::size_t field_ = 0;
  std::string text_;
  int depth_ = 0;
};

// ---------------------------------------------------------------- writing

void append_setting(std::string& out, std::string_view name, std::string_view value) {
  out += fmt::format("    <{}>", name);
  append_escaped(out, value);
  out += fmt::format("</{}>\n", name);
}

}  // namespace

ProfileSettings& profile_settings(OrbiskSettings& settings, std::size_t number) {
  return settings.profiles[number >= 1 && number <= profile_count ? number - 1 : profile_count - 1];
}

const ProfileSettings& profile_settings(const OrbiskSettings& settings, std::size_t number) {
  return profile_settings(const_cast<OrbiskSettings&>(settings), number);
}

bool is_acceptable_web_address(std::string_view address) {
  if (address.empty()) return true;
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\x7F') return false;
  }
  std::string_view rest;
  if (starts_with_ignoring_case(address, "https://")) {
    rest = address.substr(8);
  } else if (starts_with_ignoring_case(address, "http://")) {
    rest = address.substr(7);
  } else {
    return false;
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty();
}

Expected<OrbiskSettings, std::string> read_orbisk_text(std::string_view text) {
  OrbiskReader reader;
  if (auto parsed = parse_xml_text(text, reader); !parsed) return unexpected(std::move(parsed.error()));
  return reader.take_settings();
}

Expected<std::string, std::string> orbisk_to_xml(const OrbiskSettings& settings) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += fmt::format("<{}>\n", settings_root_name);
  for (std::size_t i = 0; i < profile_count; ++i) {
    const ProfileSettings& profile = settings.profiles[i];
    const std::string_view address = trim_xml_space(profile.web_address);
    if (!is_acceptable_web_address(address)) {
      return unexpected(fmt::format("the web address of {} is not an http:// or https:// address", settings_profile_names[i]));
    }
    out += fmt::format("  <{}>\n", settings_profile_names[i]);
    append_setting(out, web_address_name, address);
    append_setting(out, gallery_name, flag_text(profile.gallery));
    out += fmt::format("  </{}>\n", settings_profile_names[i]);
  }
  out += fmt::format("  <{} />\n", settings_general_name);
  out += fmt::format("</{}>\n", settings_root_name);
  return out;
}

Expected<OrbiskSettings, std::string> load_orbisk_settings(const std::filesystem::path& file) {
  // One byte past the limit still reads, so that the reader refuses it.
  auto bytes = platform::read_file(file, max_settings_file_size + 1);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return OrbiskSettings{};
    return unexpected(bytes.error().message());
  }
  return read_orbisk_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Expected<void, std::string> save_orbisk_settings(const OrbiskSettings& settings, const std::filesystem::path& file) {
  std::error_code error;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(file, error));
  if (!exists && settings == OrbiskSettings{}) return {};
  auto text = orbisk_to_xml(settings);
  if (!text) return unexpected(std::move(text.error()));
  auto saved = platform::replace_file(write_destination(file), *text, platform::Flush::yes);
  if (!saved) return unexpected(saved.error().message());
  return {};
}

}  // namespace orbisk
