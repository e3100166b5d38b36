/*
 * Tries out a profile's web address in one pass: a coroutine opens a connection, puts a new probe
 * file on the server, looks for it on the web and reports to the journal channel. probe_site keeps
 * a SiteProbe in its own frame and awaits run, which leaves early when the address cannot be
 * joined or no session opens. The slot filled by open_connection carries the session to the later
 * steps.
 */
#include "upload/site_probe.hpp"

#include <optional>
#include <string>

#include "upload/probe_file.hpp"
#include "upload/server_connection.hpp"
#include "upload/site_check.hpp"
#include "web/picture_check.hpp"
#include "web/web_address.hpp"

namespace orbisk {
namespace {

void say(const MessageSender& ui_tx, std::size_t profile_number, const std::string& address,
         const web::PictureSighting& sighting) {
  // Empty on each call, so sighting_line finds nothing to compare with and a visible or absent
  // answer gets its line; a stopped one still gets none.
  std::optional<SaidSighting> nothing_said_yet;
  if (auto line = sighting_line(profile_number, address, sighting, nothing_said_yet)) (void)ui_tx.send(Log{*line});
}

class SiteProbe {
 public:
  SiteProbe(MessageSender ui_tx, FtpProfile profile, std::size_t n, Timings timings, const WorkerServices& services)
      : ui_tx_(std::move(ui_tx)), profile_(std::move(profile)), n_(n), timings_(timings), services_(services),
        files_(services.abandon_budget), lookups_(services.abandon_budget) {}

  asio::awaitable<void> run(const std::string& web_address) {
    const ProbeFile file = new_probe_file();
    auto address = web::joined_address(web_address, file.name);
    if (!address) {
      say(ui_tx_, n_, web_address, {web::PictureSighting::Outcome::absent, address.error()});
      co_return;
    }
    co_await open_connection(slot_, profile_, ui_tx_, n_, timings_,
                             probe_session_context(services_, lookups_, files_, timings_));
    if (!slot_.session) co_return;  // the connection's own lines said why
    co_await enter_remote_folder(*slot_.session, profile_.remote_folder);
    const ProbeOutcome outcome = co_await store_look_and_remove(*slot_.session, file, *address, files_, timings_);
    (void)co_await slot_.session->close();
    if (!outcome.stored) {
      say(ui_tx_, n_, *address, {web::PictureSighting::Outcome::absent, outcome.stored.error().text});
    } else if (outcome.sighting) {
      say(ui_tx_, n_, *address, *outcome.sighting);
    }
  }

 private:
  const MessageSender ui_tx_;
  const FtpProfile profile_;
  const std::size_t n_;
  const Timings timings_;
  const WorkerServices services_;
  BlockingWork files_;
  BlockingWork lookups_;
  // Declared last, so destroyed first: the session goes before the two BlockingWork members that
  // its connection was opened with.
  ConnectionSlot slot_;
};

}  // namespace

asio::awaitable<void> probe_site(MessageSender ui_tx, FtpProfile profile, ProfileSettings site,
                                 std::size_t profile_number, Timings timings, WorkerServices services) {
  // Spawned detached: nothing may escape it.
  try {
    SiteProbe probe(std::move(ui_tx), std::move(profile), profile_number, timings, services);
    // run keeps a reference to this string across its suspensions; site is a by-value parameter,
    // so it lives in this coroutine's frame until run is done.
    co_await probe.run(site.web_address);
  } catch (...) {
  }
}

}  // namespace orbisk
