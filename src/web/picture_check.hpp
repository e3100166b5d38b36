#pragma once
// Whether a web site serves, at an address, the very picture Orbisk just
// published there: one fetch that no cache answers for (a query of its own,
// "Cache-Control: no-cache"), its body compared with the picture's size and
// SHA-256 as it arrives, and when it is not that picture, why, in the words
// the journal gives a station.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "web/picture_digest.hpp"

namespace orbisk::web {

struct PictureSighting {
  enum class Outcome { visible, absent, stopped };
  Outcome outcome = Outcome::absent;
  // Absent only: "HTTP 404, …" (with the usual cause), "HTTP 403",
  // "autre image", "délai dépassé", or the TLS or network error.
  std::string reason;
};

// `address`: where visitors find the picture. `nonce` makes the query
// unique. Bounded by `limit`; `stop` ends it early (Outcome::stopped).
PictureSighting look_for_picture(const std::string& address, const PictureDigest& expected, std::uint64_t nonce,
                                 std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr);

}  // namespace orbisk::web
