#pragma once
// What the two settings files share: one strict way to run Expat over a
// file's text (size and UTF-8 checked first, no declared or unknown entity,
// every error naming its line), the escaping of values on the way out, and
// where an atomic save must write when the file is a symbolic link.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"

struct XML_ParserStruct;

namespace orbisk {

// Far above any real settings file (a few KB); the files are read on the
// window's thread, so something this large is refused rather than loaded.
inline constexpr std::size_t max_settings_file_size = 1 << 20;

// Receives the document's elements while it is parsed. fail() stops the
// parse; Expat may still deliver a few callbacks afterwards, which a reader
// ignores once failed().
class XmlElementReader {
 public:
  virtual ~XmlElementReader() = default;
  // `has_attributes`: the start tag carries at least one attribute.
  virtual void start_element(std::string_view name, bool has_attributes) = 0;
  virtual void end_element() = 0;
  virtual void character_data(std::string_view data) = 0;

  void fail(std::string reason);
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  friend Expected<void, std::string> parse_xml_text(std::string_view text, XmlElementReader& reader);
  XML_ParserStruct* parser_ = nullptr;  // while a parse runs
  std::string failure_;
};

// Parses `text` into `reader`. Refused: text over max_settings_file_size
// ("too large"), not UTF-8, not well formed, declaring an entity or using
// an undefined one, or failed by the reader; the error then begins with
// "line N: " (except for the first two), N the line Expat stood on.
Expected<void, std::string> parse_xml_text(std::string_view text, XmlElementReader& reader);

// XML's own blanks (space, tab, CR, LF) removed from both ends.
std::string_view trim_xml_space(std::string_view text);

// Appends a value as XML character data. Besides the three escapes, it keeps
// what it writes readable: invalid UTF-8 becomes U+FFFD and the characters
// XML 1.0 cannot hold at all (C0 controls other than tab, LF and CR; U+FFFE,
// U+FFFF) are left out, since one of them would make the reader refuse the
// whole file and the next start would run on empty settings.
void append_escaped(std::string& out, std::string_view value);

// Where the bytes of a save must go: the file itself, or the target of a
// symbolic link standing in its place (renaming over the link would replace
// the link).
std::filesystem::path write_destination(const std::filesystem::path& file);

}  // namespace orbisk
