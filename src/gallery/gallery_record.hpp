#pragma once
// What a profile's gallery knows of the pictures in its server's rolling set,
// "image1.jpg" (newest) to "image30.jpg", and the JSON it is published as
// ("orbisk.json", beside the set) and kept as (the local record, which adds
// the version of the page last stored, so that it survives a restart).
//
// The record follows the set's shift exactly: the pictures below the lowest
// free number move up by one, a full set loses its 30th, and the newest takes
// number 1. It only lists pictures it saw published, with what it saw of
// them; a picture that was on the server before the gallery was switched on
// (or before its record was lost) is left out rather than listed without its
// times, so every entry of orbisk.json is a picture the server holds and the
// page never shows one it cannot describe. Such a picture still moves up
// with the set on the server, unlisted, until it drops out of it.
//
// The JSON, one object:
//   "format":     1, the layout below; a reader refuses any other
//   "profile":    the profile's name (Config.xml's FtpNom), the page's title
//   "on_air":     true while the station publishes
//   "updated":    when the record last changed, in milliseconds since
//                 1970-01-01 UTC (null before the first publication)
//   "pictures":   newest first, one object per listed picture:
//     "file":       its name in the set, "image{number}.jpg"
//     "number":     1 to 30
//     "received":   the capture file's modification time, in milliseconds
//                   since 1970-01-01 UTC, or null when not known
//     "published":  when it became "image1.jpg", same unit, or null
//     "size":       its size in bytes, or null
//     "original":   the capture's own file name, "" when not known
//   "page_version": the local record only: the version of the last
//                 index.html stored (see gallery_page.hpp), "" for none
// Texts are UTF-8 (ill-formed bytes become U+FFFD) and escaped as JSON
// requires.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk::gallery {

inline constexpr int set_size = 30;

// "image{number}.jpg".
std::string picture_file_name(int number);

struct GalleryPicture {
  std::optional<std::int64_t> received_ms;
  std::optional<std::int64_t> published_ms;
  std::optional<std::uint64_t> size;
  std::string original_name;

  bool operator==(const GalleryPicture&) const = default;
};

struct GalleryRecord {
  std::string profile_name;
  bool on_air = true;
  std::optional<std::int64_t> updated_ms;
  // pictures[number - 1]: what is known of "image{number}.jpg"; empty when
  // nothing is (absent, or there from before).
  std::array<std::optional<GalleryPicture>, set_size> pictures{};
  std::string page_version;

  bool operator==(const GalleryRecord&) const = default;
};

// The shift that frees "image1.jpg", given as the set's lowest free number
// once a full set's oldest has gone (remote_set's ShiftPlan::first_free; a
// full set's plan has 30): what is known of numbers 1 to first_free - 1 moves
// up by one, the entry at first_free is replaced (the server had no picture
// there, or its 30th was dropped), those above stay, and number 1 is left
// empty. first_free 1 moves nothing; a number outside 1 to 30 is clamped.
void shift_for_newest(GalleryRecord& record, int first_free);

// shift_for_newest, then `newest` as number 1, and `updated_ms` set to its
// published time.
void add_newest(GalleryRecord& record, int first_free, GalleryPicture newest);

enum class JsonFor { server, local_record };

// The record as JSON: orbisk.json for the server, the local record with the
// page version for the station folder.
std::string record_json(const GalleryRecord& record, JsonFor use);

// Reads what record_json wrote (either form); an error, in English, when the
// text is not JSON or not this format. An entry out of range or malformed is
// refused with the whole text: a record that cannot be read whole is not
// trusted in part.
Expected<GalleryRecord, std::string> read_record_json(std::string_view text);

}  // namespace orbisk::gallery
