#pragma once
// The addresses the web check fetches: a file of the profile's remote
// folder at its public address (Orbisk.xml's UrlWeb), joined as a browser
// joins a relative link to the page it is on. "https://x.org/sstv/" and
// "image1.jpg" give "https://x.org/sstv/image1.jpg"; without the final "/"
// the last segment is a page's name and is replaced, as a browser would:
// "https://x.org/sstv" and "image1.jpg" give "https://x.org/image1.jpg".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk::web {

// `name` joined to `base` (an http:// or https:// address); an error
// names what is wrong with `base`.
Expected<std::string, std::string> joined_address(std::string_view base, std::string_view name);

// `address` with a query that no cache between Orbisk and the server has
// seen before (`nonce` changes at every fetch), in place of any query it had.
Expected<std::string, std::string> cache_busting(std::string_view address, std::uint64_t nonce);

// The host of an http(s) address, without the brackets of an IPv6 literal;
// nothing when the address cannot be read.
std::optional<std::string> address_host(std::string_view address);

// True when `address` ends with "/" before any query or fragment.
bool names_a_folder(std::string_view address);

}  // namespace orbisk::web
