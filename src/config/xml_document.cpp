#include "config/xml_document.hpp"

#include <expat.h>

#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace orbisk {
namespace {

XmlElementReader& reader_of(void* user_data) { return *static_cast<XmlElementReader*>(user_data); }

void XMLCALL on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
  XmlElementReader& reader = reader_of(user_data);
  if (!reader.failed()) reader.start_element(name, attributes != nullptr && attributes[0] != nullptr);
}

void XMLCALL on_end(void* user_data, const XML_Char*) {
  XmlElementReader& reader = reader_of(user_data);
  if (!reader.failed()) reader.end_element();
}

void XMLCALL on_text(void* user_data, const XML_Char* data, int length) {
  XmlElementReader& reader = reader_of(user_data);
  if (!reader.failed()) reader.character_data(std::string_view(data, static_cast<std::size_t>(length)));
}

// A document type may declare its own entities, which would make "&name;"
// legal XML. Only the predefined entities and character references are
// accepted, so any declaration refuses the file (this also rules out entity
// expansion bombs).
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

}  // namespace

void XmlElementReader::fail(std::string reason) {
  if (failed()) return;
  failure_ = std::move(reason);
  if (parser_) XML_StopParser(parser_, XML_FALSE);
}

Expected<void, std::string> parse_xml_text(std::string_view text, XmlElementReader& reader) {
  if (text.size() > max_settings_file_size) return unexpected(std::string("too large"));
  if (!is_valid_utf8(text)) return unexpected(std::string("not valid UTF-8"));
  // Naming UTF-8 here overrides the encoding in the XML declaration: the
  // bytes were just checked to be UTF-8, whatever the file claims.
  ParserHandle parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return unexpected(std::string("out of memory"));
  reader.parser_ = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetEntityDeclHandler(parser.get(), on_entity_declaration);
  XML_SetSkippedEntityHandler(parser.get(), on_skipped_entity);

  const bool parsed =
      XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  reader.parser_ = nullptr;
  if (parsed) return {};
  const auto line = XML_GetCurrentLineNumber(parser.get());
  if (reader.failed()) return unexpected(fmt::format("line {}: {}", line, reader.failure()));
  return unexpected(fmt::format("line {}: {}", line, XML_ErrorString(XML_GetErrorCode(parser.get()))));
}

std::string_view trim_xml_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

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

std::filesystem::path write_destination(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) return file;
  std::filesystem::path target = std::filesystem::canonical(file, error);
  return error ? file : target;
}

}  // namespace orbisk
