/*
 * Keeps what is known of a rolling set of numbered pictures in step with the set, and turns it
 * into JSON and back. add_newest shifts the entries and fills number 1; record_json writes the
 * entries present in number order; read_record_json builds a fresh record from such text and gives
 * up at the first error. A picture's number is its array index plus one throughout.
 */
#include "gallery/gallery_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/text.hpp"

namespace orbisk::gallery {
namespace {

using nlohmann::json;

// Raise it when the layout changes so that older text must not be read: read_record_json accepts
// this number only.
constexpr int record_format = 1;

template <typename T>
json number_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json picture_json(int number, const GalleryPicture& picture) {
  // "file" is there for the page; read_picture ignores it and places the entry by "number" alone.
  return json{{"file", picture_file_name(number)},
              {"number", number},
              {"received", number_or_null(picture.received_ms)},
              {"published", number_or_null(picture.published_ms)},
              {"size", number_or_null(picture.size)},
              {"original", to_valid_utf8(picture.original_name)}};
}

// A member that is null or absent reads as empty; one of another type fails.
template <typename T>
bool read_optional_number(const json& object, const char* key, std::optional<T>& out) {
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) return true;
  // The parser holds integers from 0 up as unsigned and negative ones as signed. So a size of -1
  // is refused, while a time may be 5 or -5; 1.5 fails both tests.
  if constexpr (std::is_unsigned_v<T>) {
    if (!member->is_number_unsigned()) return false;
  } else {
    if (!member->is_number_integer()) return false;
  }
  out = member->get<T>();
  return true;
}

// An absent member leaves out as it was; null is refused here, unlike for numbers.
bool read_text(const json& object, const char* key, std::string& out) {
  const auto member = object.find(key);
  if (member == object.end()) return true;
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

Expected<void, std::string> read_picture(const json& entry, GalleryRecord& record) {
  if (!entry.is_object()) return unexpected(std::string("a picture is not an object"));
  const auto number = entry.find("number");
  if (number == entry.end() || !number->is_number_integer()) return unexpected(std::string("a picture has no number"));
  const auto k = number->get<std::int64_t>();
  // Checked in 64 bits, before it becomes an index: 4294967297 is refused rather than wrapped to
  // 1.
  if (k < 1 || k > set_size) return unexpected(fmt::format("picture number {} is outside the set", k));
  GalleryPicture picture;
  if (!read_optional_number(entry, "received", picture.received_ms) ||
      !read_optional_number(entry, "published", picture.published_ms) ||
      !read_optional_number(entry, "size", picture.size) || !read_text(entry, "original", picture.original_name)) {
    return unexpected(fmt::format("picture {} has a malformed member", k));
  }
  auto& slot = record.pictures[static_cast<std::size_t>(k - 1)];
  // The record started empty, so a filled slot comes from an earlier entry of the same text.
  if (slot) return unexpected(fmt::format("picture {} is listed twice", k));
  slot = std::move(picture);
  return {};
}

}  // namespace

std::string picture_file_name(int number) { return fmt::format("image{}.jpg", number); }

// With first_free 4, numbers 3, 2 and 1 go to 4, 3 and 2, and the old entry 4 is overwritten. With
// 30, entry 30 is the one lost.
void shift_for_newest(GalleryRecord& record, int first_free) {
  const int moved = std::clamp(first_free, 1, set_size) - 1;  // how many entries move up
  auto& pictures = record.pictures;
  // From the top down, as on the server: entry k goes to k + 1.
  for (int k = moved; k >= 1; --k) {
    // In ascending order, number 1 would overwrite number 2 before that had moved on.
    pictures[static_cast<std::size_t>(k)] = std::move(pictures[static_cast<std::size_t>(k - 1)]);
  }
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  pictures[0].reset();
}

void add_newest(GalleryRecord& record, int first_free, GalleryPicture newest) {
  shift_for_newest(record, first_free);
  // Read before newest is moved away. Without a published time, updated_ms becomes empty too.
  record.updated_ms = newest.published_ms;
  record.pictures[0] = std::move(newest);
}

std::string record_json(const GalleryRecord& record, JsonFor use) {
  json pictures = json::array();
  for (int k = 1; k <= set_size; ++k) {
    const auto& picture = record.pictures[static_cast<std::size_t>(k - 1)];
    // Unknown numbers are skipped, so the list can have gaps: 1 followed by 3.
    if (picture) pictures.push_back(picture_json(k, *picture));
  }
  json document{{"format", record_format},
                {"profile", to_valid_utf8(record.profile_name)},
                {"on_air", record.on_air},
                {"updated", number_or_null(record.updated_ms)},
                {"pictures", std::move(pictures)}};
  if (use == JsonFor::local_record) document["page_version"] = to_valid_utf8(record.page_version);
  // Every text was made valid above: nothing here can throw on encoding.
  return document.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

Expected<GalleryRecord, std::string> read_record_json(std::string_view text) {
  // Without exceptions, a syntax error gives a discarded value, tested next.
  const json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return unexpected(std::string("not JSON"));
  if (!document.is_object()) return unexpected(std::string("not a JSON object"));
  const auto format = document.find("format");
  if (format == document.end() || !format->is_number_integer() || format->get<std::int64_t>() != record_format) {
    return unexpected(std::string("not a gallery record of format 1"));
  }
  GalleryRecord record;
  const auto on_air = document.find("on_air");
  // More lenient than the other members: if it is absent or not a boolean, the default, true,
  // stays.
  if (on_air != document.end() && on_air->is_boolean()) record.on_air = on_air->get<bool>();
  // The server's form has no page_version, which then reads as empty.
  if (!read_text(document, "profile", record.profile_name) ||
      !read_text(document, "page_version", record.page_version) ||
      !read_optional_number(document, "updated", record.updated_ms)) {
    return unexpected(std::string("a malformed member"));
  }
  const auto pictures = document.find("pictures");
  if (pictures == document.end() || !pictures->is_array()) return unexpected(std::string("no list of pictures"));
  for (const json& entry : *pictures) {
    if (auto read = read_picture(entry, record); !read) return unexpected(std::move(read.error()));
  }
  return record;
}

}  // namespace orbisk::gallery
