#include "config/config_file.hpp"

#include <array>
#include <bitset>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "config/xml_document.hpp"
#include "platform/files.hpp"

namespace orbisk {
namespace {

// ---------------------------------------------------------------- fields

// The element names of a record's fields in file order, with the member
// each one fills: the one place that knows what the file calls a field.
// FtpPassw and Ypass are stored sealed.
template <typename Record>
struct FieldName {
  std::string_view name;
  std::string Record::*member;
  bool is_password;
};

constexpr std::array<FieldName<FtpProfile>, 10> profile_fields{{
    {"FtpNom", &FtpProfile::name, false},
    {"FtpActif", &FtpProfile::active, false},
    {"FtpSecure", &FtpProfile::explicit_tls, false},
    {"FtpAdress", &FtpProfile::address, false},
    {"FtpUser", &FtpProfile::user, false},
    {"FtpPassw", &FtpProfile::password, true},
    {"FtpDossier", &FtpProfile::remote_folder, false},
    {"DossierLocal", &FtpProfile::watched_folder, false},
    {"ImageLocale", &FtpProfile::local_image, false},
    {"LastImage", &FtpProfile::last_image, false},
}};

constexpr std::array<FieldName<GeneralConfig>, 9> general_fields{{
    {"Transparence", &GeneralConfig::transparency, false},
    {"AppHeight", &GeneralConfig::app_height, false},
    {"AppWidth", &GeneralConfig::app_width, false},
    {"Yserveur", &GeneralConfig::y_server, false},
    {"Ylogin", &GeneralConfig::y_login, false},
    {"Ypass", &GeneralConfig::y_password, true},
    {"Ydossier", &GeneralConfig::y_folder, false},
    {"Yidvideo", &GeneralConfig::y_video_id, false},
    {"Ycheck", &GeneralConfig::y_check, false},
}};

constexpr std::array<std::string_view, 4> profile_names{"FTP1", "FTP2", "FTP3", "FTP4"};
constexpr std::string_view general_name = "General";

constexpr std::size_t max_fields = 10;
constexpr std::size_t record_count = 5;  // FTP1 to FTP4, then General

// One field of the record being read, bound to the Config it fills.
struct Field {
  std::string_view name;
  std::string* value;
  bool is_password;
};

struct Record {
  std::string_view name;
  std::array<Field, max_fields> fields{};
  std::size_t field_count = 0;
};

template <typename R, std::size_t N>
Record bind_record(std::string_view name, R& record, const std::array<FieldName<R>, N>& names) {
  Record bound{name};
  for (const auto& field : names) bound.fields[bound.field_count++] = {field.name, &(record.*field.member), field.is_password};
  return bound;
}

// The records in file order, pointing into `config`, which must outlive them.
std::array<Record, record_count> records_of(Config& config) {
  return {bind_record(profile_names[0], config.profile1, profile_fields),
          bind_record(profile_names[1], config.profile2, profile_fields),
          bind_record(profile_names[2], config.profile3, profile_fields),
          bind_record(profile_names[3], config.profile4, profile_fields),
          bind_record(general_name, config.general, general_fields)};
}

// ---------------------------------------------------------------- reading

// Maps the element tree onto the records while Expat parses. Depth 0 is
// outside the root, 1 inside the root, 2 inside a record, 3 inside a field.
// Elements the configuration does not know are skipped with their whole
// content by counting how deep the skipped subtree is open.
class ConfigReader final : public XmlElementReader {
 public:
  explicit ConfigReader(const PasswordVault& vault) : vault_(vault), records_(records_of(config_)) {}
  // records_ points into config_.
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  // Attributes are skipped, like elements the configuration does not know.
  void start_element(std::string_view name, bool) override {
    if (skipped_open_ > 0) {
      ++skipped_open_;
      return;
    }
    switch (depth_) {
      case 0:  // the root, whatever its name
        depth_ = 1;
        return;
      case 1:
        for (std::size_t i = 0; i < record_count; ++i) {
          if (records_[i].name != name) continue;
          if (records_seen_[i]) return fail(fmt::format("element {} appears twice", name));
          records_seen_[i] = true;
          record_ = &records_[i];
          fields_seen_.reset();
          depth_ = 2;
          return;
        }
        skipped_open_ = 1;
        return;
      case 2:
        for (std::size_t i = 0; i < record_->field_count; ++i) {
          if (record_->fields[i].name != name) continue;
          if (fields_seen_[i]) return fail(fmt::format("element {} appears twice in {}", name, record_->name));
          fields_seen_[i] = true;
          field_ = &record_->fields[i];
          text_.clear();
          depth_ = 3;
          return;
        }
        skipped_open_ = 1;
        return;
      default:
        return fail(fmt::format("element {} inside field {}", name, field_->name));
    }
  }

  void end_element() override {
    if (skipped_open_ > 0) {
      --skipped_open_;
      return;
    }
    if (depth_ == 3) finish_field();
    --depth_;
  }

  void character_data(std::string_view data) override {
    if (skipped_open_ == 0 && depth_ == 3) text_ += data;
  }

  Config take_config() { return std::move(config_); }

 private:
  void finish_field() {
    const std::string_view value = trim_xml_space(text_);
    if (field_->is_password && !value.empty()) {
      if (auto password = vault_.unprotect(value)) {
        // Sealed by us, so it was UTF-8 when sealed; repair anyway rather
        // than let a forged blob put broken text into the window.
        *field_->value = is_valid_utf8(*password) ? std::move(*password) : to_valid_utf8(*password);
        return;
      }
    }
    field_->value->assign(value);
  }

  const PasswordVault& vault_;
  Config config_;
  std::array<Record, record_count> records_;
  std::bitset<record_count> records_seen_;
  std::bitset<max_fields> fields_seen_;
  Record* record_ = nullptr;
  const Field* field_ = nullptr;
  std::string text_;
  int depth_ = 0;
  int skipped_open_ = 0;
};

// ---------------------------------------------------------------- writing

void append_line(std::string& out, std::string_view indent, std::string_view line) {
  out += indent;
  out += line;
  out += '\n';
}

void append_field(std::string& out, std::string_view name, std::string_view escaped_value) {
  out += "    <";
  out += name;
  if (escaped_value.empty()) {
    out += " />\n";
    return;
  }
  out += '>';
  out += escaped_value;
  out += "</";
  out += name;
  out += ">\n";
}

template <typename R, std::size_t N>
Expected<void, std::string> append_fields(std::string& out, const R& record,
                                          const std::array<FieldName<R>, N>& names, const PasswordVault& vault) {
  std::string value;
  for (const auto& field : names) {
    const std::string& text = record.*field.member;
    value.clear();
    if (field.is_password && !text.empty()) {
      auto sealed = vault.protect(text);
      if (!sealed) return unexpected(std::move(sealed.error()));
      value = std::move(*sealed);  // Base64 needs no escaping
    } else {
      append_escaped(value, text);
    }
    append_field(out, field.name, value);
  }
  return {};
}

}  // namespace

Expected<Config, std::string> read_config_text(std::string_view text, const PasswordVault& vault) {
  ConfigReader reader(vault);
  if (auto parsed = parse_xml_text(text, reader); !parsed) return unexpected(std::move(parsed.error()));
  return reader.take_config();
}

Expected<Config, std::string> read_config_file(const std::filesystem::path& file, const PasswordVault& vault) {
  // One byte past the limit still reads, so that read_config_text refuses it.
  auto bytes = platform::read_file(file, max_settings_file_size + 1);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return Config{};
    return unexpected(bytes.error().message());
  }
  return read_config_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), vault);
}

Config load_config(const std::filesystem::path& file, const PasswordVault& vault) {
  auto config = read_config_file(file, vault);
  if (!config) return Config{};
  return std::move(*config);
}

Expected<std::string, std::string> config_to_xml(const Config& config, const PasswordVault& vault) {
  std::string out;
  out.reserve(4096);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<!--Orbisk Configuration File-->\n";
  out += "<Config>\n";
  for (std::size_t n = 1; n <= profile_count; ++n) {
    append_line(out, "  ", fmt::format("<{}>", profile_names[n - 1]));
    append_line(out, "    ", fmt::format("<!--FtpData{}-->", n));
    if (auto written = append_fields(out, profile_by_number(config, n), profile_fields, vault); !written) {
      return unexpected(std::move(written.error()));
    }
    append_line(out, "  ", fmt::format("</{}>", profile_names[n - 1]));
  }
  append_line(out, "  ", "<General>");
  append_line(out, "    ", "<!--General Settings-->");
  if (auto written = append_fields(out, config.general, general_fields, vault); !written) {
    return unexpected(std::move(written.error()));
  }
  append_line(out, "  ", "</General>");
  out += "</Config>";
  return out;
}

Expected<void, std::string> save_config(const Config& config, const std::filesystem::path& file,
                                        const PasswordVault& vault) {
  auto text = config_to_xml(config, vault);
  if (!text) return unexpected(std::move(text.error()));

  auto saved = platform::replace_file(write_destination(file), *text, platform::Flush::yes);
  if (!saved) return unexpected(saved.error().message());
  return {};
}

}  // namespace orbisk
