#pragma once
// The published picture looked for where the station's visitors see it:
// after each publication, "image1.jpg" is fetched at the profile's public
// address (Orbisk.xml's UrlWeb, joined as a browser joins a link) and
// compared with the bytes that went to the server.
//
// The journal hears of it only when the answer changes: on the first
// success and after a failure, "FTP{n}: [SUCCÈS] Image visible sur {address}";
// on a failure, "FTP{n}: [ERREUR] Image absente du site ({address} : {reason})",
// and again only for another reason.
//
// The check runs beside the worker, on a thread of its own, one fetch at a
// time, each bounded (Timings::web_check_limit): the worker never waits for
// it, and a publication's check that has not begun when a newer one comes
// is replaced by it. Dropping the SiteCheck (the worker leaves) tells a
// fetch under way to stop, and nothing waits for it to end: the quit is
// never held.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "coordination/message_channel.hpp"
#include "transfer/transfer.hpp"
#include "web/picture_check.hpp"
#include "web/picture_digest.hpp"

namespace orbisk {

// What the journal was last told about the site.
struct SaidSighting {
  bool visible = false;
  std::string reason;
};

// The line for `sighting`, when it differs from what was said last
// (`said`, updated); nothing for a stopped fetch or an unchanged answer.
std::optional<std::string> sighting_line(std::size_t profile_number, const std::string& address,
                                         const web::PictureSighting& sighting, std::optional<SaidSighting>& said);

class SiteCheck {
 public:
  SiteCheck(MessageSender ui_tx, std::size_t profile_number, std::string picture_address,
            std::chrono::milliseconds limit);
  ~SiteCheck();
  SiteCheck(const SiteCheck&) = delete;
  SiteCheck& operator=(const SiteCheck&) = delete;

  // The picture just published as "image1.jpg".
  void look_for(const web::PictureDigest& published);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A ByteSource that passes another's pieces on and takes their digest as
// they go by, so that the check knows what was sent without reading the
// capture again.
class DigestingSource final : public ByteSource {
 public:
  explicit DigestingSource(ByteSource& inner) : inner_(inner) {}
  asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() override;
  web::PictureDigest digest() { return builder_.finish(); }

 private:
  ByteSource& inner_;
  web::DigestBuilder builder_;
};

}  // namespace orbisk
