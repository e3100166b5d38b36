/*
 * Fetches an address once and decides from the bytes that come back whether it holds the expected
 * picture. The address first gets a query of its own, then the body streams through a
 * DigestBuilder, so the picture is not kept in memory. What follows the fetch is a ladder of tests
 * in a fixed order: a body too long, a failed or stopped transfer, a status outside 2xx, and last
 * the digest.
 */
#include "web/picture_check.hpp"

#include <fmt/format.h>

#include "web/http_get.hpp"
#include "web/web_address.hpp"

namespace orbisk::web {
namespace {

// A 404 after a publication that succeeded is nearly always a remote folder
// that is not where the site serves from.
constexpr const char* not_found_reason =
    "HTTP 404, le dossier distant se compte depuis le dossier de connexion, et bien des hébergeurs ne servent que "
    "ce qui est sous public_html/, www/ ou htdocs/";

std::string reason_of(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailure::Kind::timed_out:
      return "délai dépassé";
    case HttpFailure::Kind::too_many_redirects:
      return "trop de redirections";
    default:
      return failure.text;
  }
}

std::string reason_of_status(long status) {
  if (status == 404) return not_found_reason;
  return fmt::format("HTTP {}", status);
}

}  // namespace

PictureSighting look_for_picture(const std::string& address, const PictureDigest& expected, std::uint64_t nonce,
                                 std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  using Outcome = PictureSighting::Outcome;
  auto fresh = cache_busting(address, nonce);
  if (!fresh) return {Outcome::absent, fresh.error()};
  DigestBuilder received;
  bool too_long = false;
  // Past the expected size it is another picture: no need to read on.
  const BodySink sink = [&](std::span<const std::uint8_t> bytes) {
    // With 1000 bytes expected and 900 received, a piece of 101 is refused before it is hashed;
    // one of exactly 100 still passes.
    if (received.size() + bytes.size() > expected.size) {
      too_long = true;
      return false;
    }
    received.add(bytes);
    return true;
  };
  HttpGet request{.address = *fresh, .limit = limit, .headers = {"Cache-Control: no-cache", "Pragma: no-cache"}};
  const auto answer = http_get(request, sink, stop);
  // Tested before the answer, so that a body cut off by the sink is told as another picture,
  // whatever http_get returns for the interrupted transfer.
  if (too_long) return {Outcome::absent, "autre image"};
  if (!answer) {
    if (answer.error().kind == HttpFailure::Kind::stopped) return {Outcome::stopped, {}};
    return {Outcome::absent, reason_of(answer.error())};
  }
  if (answer->status < 200 || answer->status >= 300) return {Outcome::absent, reason_of_status(answer->status)};
  // The comparison covers size and hash, so a shorter body ends here too.
  if (received.finish() != expected) return {Outcome::absent, "autre image"};
  return {Outcome::visible, {}};
}

}  // namespace orbisk::web
