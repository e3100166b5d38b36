#include "config/orbisk_file.hpp"

#include <algorithm>
#include <bitset>
#include <optional>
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

// A profile's fields, in file order.
enum class SettingsField { web_address, gallery, min_content_percent, max_noise_percent };
constexpr std::size_t settings_field_count = 4;
constexpr std::array<std::string_view, settings_field_count> settings_field_names{web_address_name, gallery_name,
                                                                                  "LignesMin", "BruitMax"};

// <General>'s fields, in file order.
enum class AlertField { minutes, webhook, format, mail, smtp_address, smtp_user, smtp_password, watch_address };
constexpr std::size_t alert_field_count = 8;
constexpr std::array<std::string_view, alert_field_count> alert_field_names{
    "AlerteMinutes", "AlerteWebhook", "AlerteFormat", "AlerteMail", "SmtpAdress", "SmtpUser", "SmtpPassw", "UrlVeille"};

constexpr std::string_view json_format_name = "json";
constexpr std::string_view text_format_name = "texte";

constexpr std::size_t settings_general_record = profile_count;  // after FTP1 to FTP4
constexpr std::size_t settings_record_count = profile_count + 1;
constexpr std::size_t most_fields_in_a_record = std::max(settings_field_count, alert_field_count);

std::string_view settings_record_name(std::size_t record) {
  return record == settings_general_record ? settings_general_name : settings_profile_names[record];
}

// ---------------------------------------------------------------- numbers

// Decimal digits only (no sign, no blank inside, not empty), up to `most`.
std::optional<int> parse_whole_number(std::string_view text, int most) {
  if (text.empty()) return std::nullopt;
  int number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
    if (number > most) return std::nullopt;  // before it could overflow
  }
  return number;
}

// ---------------------------------------------------------------- profile values

// The two shares of rows of a profile, each with its member.
struct RowPercent {
  SettingsField field;
  int ProfileSettings::*member;
};

constexpr std::array<RowPercent, 2> row_percents{{
    {SettingsField::min_content_percent, &ProfileSettings::min_content_percent},
    {SettingsField::max_noise_percent, &ProfileSettings::max_noise_percent},
}};

const RowPercent* row_percent(SettingsField field) {
  for (const RowPercent& percent : row_percents) {
    if (percent.field == field) return &percent;
  }
  return nullptr;
}

// Why a share of rows was refused, naming the element and the profile; the
// reader and the writer say the same.
std::string row_percent_refusal(SettingsField field, std::size_t profile) {
  return fmt::format("{} in {} is not a whole number from 0 to {}", settings_field_names[static_cast<std::size_t>(field)],
                     settings_profile_names[profile], max_row_percent);
}

// ---------------------------------------------------------------- alert values

// The text fields of <General>, each with its rule.
struct AlertText {
  AlertField field;
  std::string AlertSettings::*member;
  bool (*acceptable)(std::string_view);
};

constexpr std::array<AlertText, 5> alert_texts{{
    {AlertField::webhook, &AlertSettings::webhook, is_acceptable_web_address},
    {AlertField::mail, &AlertSettings::mail, is_acceptable_mail_address},
    {AlertField::smtp_address, &AlertSettings::smtp_address, is_acceptable_smtp_address},
    {AlertField::smtp_user, &AlertSettings::smtp_user, is_acceptable_smtp_user},
    {AlertField::watch_address, &AlertSettings::watch_address, is_acceptable_web_address},
}};

const AlertText* alert_text(AlertField field) {
  for (const AlertText& text : alert_texts) {
    if (text.field == field) return &text;
  }
  return nullptr;
}

// Why a value of `field` was refused, naming the element and never the
// value; the reader and the writer say the same.
std::string alert_refusal(AlertField field) {
  const std::string_view name = alert_field_names[static_cast<std::size_t>(field)];
  switch (field) {
    case AlertField::minutes:
      return fmt::format("{} in {} is not a whole number from 0 to {}", name, settings_general_name, max_alert_minutes);
    case AlertField::format:
      return fmt::format("{} in {} is neither {} nor {}", name, settings_general_name, json_format_name,
                         text_format_name);
    case AlertField::webhook:
    case AlertField::watch_address:
      return fmt::format("{} in {} is not an http:// or https:// address", name, settings_general_name);
    case AlertField::smtp_address:
      return fmt::format("{} in {} is not an smtp:// or smtps:// address naming a host", name, settings_general_name);
    case AlertField::mail:
      return fmt::format("{} in {} is not one e-mail address", name, settings_general_name);
    case AlertField::smtp_user:
      return fmt::format("{} in {} holds a control character", name, settings_general_name);
    case AlertField::smtp_password:
      break;  // any text is a password
  }
  return fmt::format("{} in {} is refused", name, settings_general_name);
}

std::optional<AlertFormat> parse_alert_format(std::string_view text) {
  const auto is = [text](std::string_view name) {
    return text.size() == name.size() && starts_with_ignoring_case(text, name);
  };
  if (is(json_format_name)) return AlertFormat::json;
  if (is(text_format_name)) return AlertFormat::texte;
  return std::nullopt;
}

// A sealed password, or the text as typed when it does not unseal (typed in
// the file by hand, or sealed for another user or computer).
std::string unsealed_password(std::string_view text, const PasswordVault& vault) {
  if (text.empty()) return {};
  auto password = vault.unprotect(text);
  if (!password) return std::string(text);
  // Sealed by us, so it was UTF-8 when sealed; repair anyway rather than
  // let a forged blob put broken text into the window.
  return is_valid_utf8(*password) ? std::move(*password) : to_valid_utf8(*password);
}

// Reads one of <General>'s values into `alerts`; false when it is refused.
bool read_alert_value(AlertField field, std::string_view value, AlertSettings& alerts, const PasswordVault& vault) {
  switch (field) {
    case AlertField::minutes: {
      const auto minutes = parse_whole_number(value, max_alert_minutes);
      if (minutes) alerts.minutes = *minutes;
      return minutes.has_value();
    }
    case AlertField::format: {
      const auto format = parse_alert_format(value);
      if (format) alerts.format = *format;
      return format.has_value();
    }
    case AlertField::smtp_password:
      alerts.smtp_password = unsealed_password(value, vault);
      return true;
    default:
      break;
  }
  const AlertText* text = alert_text(field);
  if (!text || !text->acceptable(value)) return false;
  (alerts.*text->member).assign(value);
  return true;
}

// The text the file holds for one of <General>'s values, before escaping;
// an error when the reader would refuse it, or when the password cannot be
// sealed.
Expected<std::string, std::string> alert_value_text(AlertField field, const AlertSettings& alerts,
                                                    const PasswordVault& vault) {
  switch (field) {
    case AlertField::minutes:
      if (!is_acceptable_alert_minutes(alerts.minutes)) return unexpected(alert_refusal(field));
      return std::to_string(alerts.minutes);
    case AlertField::format:
      if (alerts.format == AlertFormat::json) return std::string(json_format_name);
      if (alerts.format == AlertFormat::texte) return std::string(text_format_name);
      return unexpected(alert_refusal(field));
    case AlertField::smtp_password:
      if (alerts.smtp_password.empty()) return std::string();
      return vault.protect(alerts.smtp_password);  // Base64: nothing to trim or escape
    default:
      break;
  }
  const AlertText* text = alert_text(field);
  const std::string_view value = text ? trim_xml_space(alerts.*text->member) : std::string_view();
  if (!text || !text->acceptable(value)) return unexpected(alert_refusal(field));
  return std::string(value);
}

// ---------------------------------------------------------------- reading

// Maps the element tree onto OrbiskSettings while Expat parses. Depth 0 is
// outside the root, 1 inside the root, 2 inside a record (FTPn, General),
// 3 inside a field. Nothing is skipped: what the reader does not know is
// refused, so a mistyped element never silently leaves a feature off.
class OrbiskReader final : public XmlElementReader {
 public:
  explicit OrbiskReader(const PasswordVault& vault) : vault_(vault) {}

  void start_element(std::string_view name, bool has_attributes) override {
    if (has_attributes) return fail(fmt::format("element {} has attributes", name));
    switch (depth_) {
      case 0:
        if (name != settings_root_name) return fail(fmt::format("the root element is {}, not {}", name, settings_root_name));
        break;
      case 1: enter_record(name); break;
      case 2: enter_field(name); break;
      default: return fail(fmt::format("element {} inside field {}", name, field_name(field_)));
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
  bool in_general() const { return record_ == settings_general_record; }
  std::size_t field_count() const { return in_general() ? alert_field_count : settings_field_count; }
  std::string_view field_name(std::size_t field) const {
    return in_general() ? alert_field_names[field] : settings_field_names[field];
  }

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
    for (std::size_t i = 0; i < field_count(); ++i) {
      if (field_name(i) != name) continue;
      if (fields_seen_[i]) return fail(fmt::format("element {} appears twice in {}", name, settings_record_name(record_)));
      fields_seen_[i] = true;
      field_ = i;
      text_.clear();
      return;
    }
    fail(fmt::format("unknown element {} in {}", name, settings_record_name(record_)));
  }

  void finish_field() {
    const std::string_view value = trim_xml_space(text_);
    if (in_general()) {
      const auto field = static_cast<AlertField>(field_);
      if (!read_alert_value(field, value, settings_.alerts, vault_)) fail(alert_refusal(field));
      return;
    }
    ProfileSettings& profile = settings_.profiles[record_];
    const auto field = static_cast<SettingsField>(field_);
    switch (field) {
      case SettingsField::web_address:
        if (!is_acceptable_web_address(value)) {
          return fail(fmt::format("{} in {} is not an http:// or https:// address", web_address_name,
                                  settings_record_name(record_)));
        }
        profile.web_address.assign(value);
        return;
      case SettingsField::gallery: {
        const auto on = parse_strict_flag(value);
        if (!on) {
          return fail(fmt::format("{} in {} is neither True nor False", gallery_name, settings_record_name(record_)));
        }
        profile.gallery = *on;
        return;
      }
      case SettingsField::min_content_percent:
      case SettingsField::max_noise_percent: {
        // Empty is refused, as an empty AlerteMinutes is: a number left out
        // by mistake must not silently switch the screening off.
        const auto percent = parse_whole_number(value, max_row_percent);
        if (!percent) return fail(row_percent_refusal(field, record_));
        profile.*row_percent(field)->member = *percent;
        return;
      }
    }
  }

  const PasswordVault& vault_;
  OrbiskSettings settings_;
  std::bitset<settings_record_count> records_seen_;
  std::bitset<most_fields_in_a_record> fields_seen_;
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

Expected<void, std::string> append_profiles(std::string& out, const OrbiskSettings& settings) {
  for (std::size_t i = 0; i < profile_count; ++i) {
    const ProfileSettings& profile = settings.profiles[i];
    const std::string_view address = trim_xml_space(profile.web_address);
    if (!is_acceptable_web_address(address)) {
      return unexpected(fmt::format("the web address of {} is not an http:// or https:// address", settings_profile_names[i]));
    }
    for (const RowPercent& percent : row_percents) {
      if (!is_acceptable_row_percent(profile.*percent.member)) return unexpected(row_percent_refusal(percent.field, i));
    }
    out += fmt::format("  <{}>\n", settings_profile_names[i]);
    append_setting(out, web_address_name, address);
    append_setting(out, gallery_name, flag_text(profile.gallery));
    for (const RowPercent& percent : row_percents) {
      append_setting(out, settings_field_names[static_cast<std::size_t>(percent.field)],
                     std::to_string(profile.*percent.member));
    }
    out += fmt::format("  </{}>\n", settings_profile_names[i]);
  }
  return {};
}

Expected<void, std::string> append_general(std::string& out, const AlertSettings& alerts, const PasswordVault& vault) {
  out += fmt::format("  <{}>\n", settings_general_name);
  for (std::size_t i = 0; i < alert_field_count; ++i) {
    auto value = alert_value_text(static_cast<AlertField>(i), alerts, vault);
    if (!value) return unexpected(std::move(value.error()));
    append_setting(out, alert_field_names[i], *value);
  }
  out += fmt::format("  </{}>\n", settings_general_name);
  return {};
}

}  // namespace

ProfileSettings& profile_settings(OrbiskSettings& settings, std::size_t number) {
  return settings.profiles[number >= 1 && number <= profile_count ? number - 1 : profile_count - 1];
}

const ProfileSettings& profile_settings(const OrbiskSettings& settings, std::size_t number) {
  return profile_settings(const_cast<OrbiskSettings&>(settings), number);
}

Expected<OrbiskSettings, std::string> read_orbisk_text(std::string_view text, const PasswordVault& vault) {
  OrbiskReader reader(vault);
  if (auto parsed = parse_xml_text(text, reader); !parsed) return unexpected(std::move(parsed.error()));
  return reader.take_settings();
}

Expected<std::string, std::string> orbisk_to_xml(const OrbiskSettings& settings, const PasswordVault& vault) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += fmt::format("<{}>\n", settings_root_name);
  if (auto written = append_profiles(out, settings); !written) return unexpected(std::move(written.error()));
  if (auto written = append_general(out, settings.alerts, vault); !written) return unexpected(std::move(written.error()));
  out += fmt::format("</{}>\n", settings_root_name);
  return out;
}

Expected<OrbiskSettings, std::string> load_orbisk_settings(const std::filesystem::path& file,
                                                           const PasswordVault& vault) {
  // One byte past the limit still reads, so that the reader refuses it.
  auto bytes = platform::read_file(file, max_settings_file_size + 1);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return OrbiskSettings{};
    return unexpected(bytes.error().message());
  }
  return read_orbisk_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), vault);
}

Expected<void, std::string> save_orbisk_settings(const OrbiskSettings& settings, const std::filesystem::path& file,
                                                 const PasswordVault& vault) {
  std::error_code error;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(file, error));
  if (!exists && settings == OrbiskSettings{}) return {};
  auto text = orbisk_to_xml(settings, vault);
  if (!text) return unexpected(std::move(text.error()));
  auto saved = platform::replace_file(write_destination(file), *text, platform::Flush::yes);
  if (!saved) return unexpected(saved.error().message());
  return {};
}

}  // namespace orbisk
