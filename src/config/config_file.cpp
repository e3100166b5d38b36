#include "config/config_file.hpp"

#include <expat.h>

#include <array>
#include <bitset>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/files.hpp"

namespace orbisk {
namespace {

// Far above any real configuration (about 2.5 KB); the file is read on the
// window's thread, so something this large is refused rather than loaded.
constexpr std::size_t max_file_size = 1 << 20;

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

std::string_view trim_xml_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Maps the element tree onto the records while Expat parses. Depth 0 is
// outside the root, 1 inside the root, 2 inside a record, 3 inside a field.
// Elements the configuration does not know are skipped with their whole
// content by counting how deep the skipped subtree is open.
class ConfigReader {
 public:
  ConfigReader(XML_Parser parser, const PasswordVault& vault)
      : parser_(parser), vault_(vault), records_(records_of(config_)) {}
  // records_ points into config_.
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  // After a failure Expat may still deliver a few callbacks; they are ignored.
  void start_element(std::string_view name) {
    if (failed()) return;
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

  void end_element() {
    if (failed()) return;
    if (skipped_open_ > 0) {
      --skipped_open_;
      return;
    }
    if (depth_ == 3) finish_field();
    --depth_;
  }

  void character_data(std::string_view data) {
    if (!failed() && skipped_open_ == 0 && depth_ == 3) text_ += data;
  }

  void fail(std::string reason) {
    if (failed()) return;
    failure_ = std::move(reason);
    XML_StopParser(parser_, XML_FALSE);
  }

  bool failed() const { return !failure_.empty(); }

  const std::string& failure() const { return failure_; }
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

  XML_Parser parser_;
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
  std::string failure_;
};

ConfigReader& reader_of(void* user_data) { return *static_cast<ConfigReader*>(user_data); }

void XMLCALL on_start(void* user_data, const XML_Char* name, const XML_Char**) {
  reader_of(user_data).start_element(name);
}

void XMLCALL on_end(void* user_data, const XML_Char*) { reader_of(user_data).end_element(); }

void XMLCALL on_text(void* user_data, const XML_Char* data, int length) {
  reader_of(user_data).character_data(std::string_view(data, static_cast<std::size_t>(length)));
}

// A document type may declare its own entities, which would make "&name;"
// legal XML. Only the predefined entities and character references are
// accepted in Config.xml, so any declaration refuses the file (this also
// rules out entity expansion bombs).
void XMLCALL on_entity_declaration(void* user_data, const XML_Char* name, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  reader_of(user_data).fail(fmt::format("entity {} is declared", name));
}

// Expat reports an undeclared entity this way, instead of as an error, when
// the document has an external DTD it does not read.
void XMLCALL on_skipped_entity(void* user_data, const XML_Char* name, int) {
  reader_of(user_data).fail(fmt::format("entity {} is not defined", name));
}

using ParserHandle = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// ---------------------------------------------------------------- writing

// Appends a value as XML character data. Besides the three escapes, it keeps
// what it writes readable: invalid UTF-8 becomes U+FFFD and the characters
// XML 1.0 cannot hold at all (C0 controls other than tab, LF and CR; U+FFFE,
// U+FFFF) are left out, since one of them would make the reader refuse the
// whole file and the next start would run on empty settings.
void append_escaped(std::string& out, std::string_view value) {
  std::string repaired;
  if (!is_valid_utf8(value)) {
    repaired = to_valid_utf8(value);
    value = repaired;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (byte == 0xEF && i + 2 < value.size() && value[i + 1] == '\xBF' &&
        (value[i + 2] == '\xBE' || value[i + 2] == '\xBF')) {
      i += 2;
      continue;
    }
    out += c;
  }
}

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

// ---------------------------------------------------------------- saving

// Where the bytes must go: the file itself, or the target of a symbolic
// link standing in its place (renaming over the link would replace the link).
std::filesystem::path write_destination(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) return file;
  std::filesystem::path target = std::filesystem::canonical(file, error);
  return error ? file : target;
}

}  // namespace

Expected<Config, std::string> read_config_text(std::string_view text, const PasswordVault& vault) {
  if (text.size() > max_file_size) return unexpected(std::string("too large"));
  if (!is_valid_utf8(text)) return unexpected(std::string("not valid UTF-8"));
  // Naming UTF-8 here overrides the encoding in the XML declaration: the
  // bytes were just checked to be UTF-8, whatever the file claims.
  ParserHandle parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return unexpected(std::string("out of memory"));
  ConfigReader reader(parser.get(), vault);
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetEntityDeclHandler(parser.get(), on_entity_declaration);
  XML_SetSkippedEntityHandler(parser.get(), on_skipped_entity);

  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    if (reader.failed()) {
      return unexpected(fmt::format("line {}: {}", XML_GetCurrentLineNumber(parser.get()), reader.failure()));
    }
    return unexpected(fmt::format("line {}: {}", XML_GetCurrentLineNumber(parser.get()),
                                  XML_ErrorString(XML_GetErrorCode(parser.get()))));
  }
  return reader.take_config();
}

Config load_config(const std::filesystem::path& file, const PasswordVault& vault) {
  // One byte past the limit still reads, so that read_config_text refuses it.
  auto bytes = platform::read_file(file, max_file_size + 1);
  if (!bytes) return Config{};
  auto config = read_config_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), vault);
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
