#pragma once
// The station's gallery page, "index.html" beside the rolling set: one
// self-contained file (its style and script inside, nothing fetched from
// elsewhere), in French, well under 20 KB.
//
// With scripting it fetches "orbisk.json" beside it (a fresh query each time,
// no cache) at once and every 30 s, and rebuilds the grid from it, newest
// first, each picture with the time it was received; pictures are asked for
// with their published time in the query, so a changed picture is fetched
// again and an unchanged one comes from the cache. Nothing is reloaded
// whole, and a fetch that fails keeps what is shown.
//
// Without scripting it is what the markup holds: the thirty names of the set
// in order, each as an <object> rather than an <img>, so that a number the
// set does not hold yet shows nothing instead of a broken picture; and it
// reloads itself every 30 s (a refresh inside <noscript>).
//
// The page bakes in only the profile's name and the status picture's
// address; both are HTML-escaped. Everything else comes from orbisk.json,
// whose texts the script only ever puts in as text, never as markup.

#include <string>
#include <string_view>

namespace orbisk::gallery {

struct PageFacts {
  std::string title;           // the profile's name; cut past 200 bytes
  std::string status_address;  // "Status.gif" relative to the page
};

// The address of "Status.gif" (kept at the login folder) from a page in
// `remote_folder` (relative to the login folder, '/'-separated): "../" once
// per segment, then "Status.gif". Empty segments and "." count for nothing,
// ".." takes one back ("", "/" and "a/.." give "Status.gif").
std::string status_picture_address(std::string_view remote_folder);

// The page's text.
std::string gallery_page(const PageFacts& facts);

// Changes whenever gallery_page(facts) would: the template's own version
// and what it bakes in.
std::string gallery_page_version(const PageFacts& facts);

}  // namespace orbisk::gallery
