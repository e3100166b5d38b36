#include "upload/site_probe.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "upload/server_connection.hpp"
#include "upload/site_check.hpp"
#include "web/picture_check.hpp"
#include "web/web_address.hpp"

namespace orbisk {
namespace {

// A name no other run of the probe and no capture takes.
std::uint64_t probe_nonce() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void say(const MessageSender& ui_tx, std::size_t profile_number, const std::string& address,
         const web::PictureSighting& sighting) {
  std::optional<SaidSighting> nothing_said_yet;
  if (auto line = sighting_line(profile_number, address, sighting, nothing_said_yet)) (void)ui_tx.send(Log{*line});
}

class SiteProbe {
 public:
  SiteProbe(MessageSender ui_tx, FtpProfile profile, std::size_t n, Timings timings, const WorkerServices& services)
      : ui_tx_(std::move(ui_tx)), profile_(std::move(profile)), n_(n), timings_(timings), services_(services),
        files_(services.abandon_budget), lookups_(services.abandon_budget) {}

  asio::awaitable<void> run(const std::string& web_address) {
    const std::uint64_t nonce = probe_nonce();
    const std::string name = fmt::format("orbisk-essai-{}.txt", nonce);
    auto address = web::joined_address(web_address, name);
    if (!address) {
      say(ui_tx_, n_, web_address, {web::PictureSighting::Outcome::absent, address.error()});
      co_return;
    }
    SessionContext context;
    context.resolve = resolve_through(lookups_, services_.look_up, timings_.connect_limit);
    context.ssh = services_.ssh;
    context.files = &files_;
    context.trace = services_.trace.get();
    co_await open_connection(slot_, profile_, ui_tx_, n_, timings_, std::move(context));
    if (!slot_.session) co_return;  // the connection's own lines said why
    co_await enter_remote_folder(*slot_.session, profile_.remote_folder);
    const web::PictureSighting sighting = co_await store_and_fetch(name, *address, nonce);
    std::vector<FolderChange> removal{FolderChange{FolderChange::Kind::remove, name, {}}};
    (void)co_await slot_.session->change(std::move(removal));
    (void)co_await slot_.session->close();
    say(ui_tx_, n_, *address, sighting);
  }

 private:
  asio::awaitable<web::PictureSighting> store_and_fetch(const std::string& name, const std::string& address,
                                                        std::uint64_t nonce) {
    const std::string text = fmt::format("Orbisk : essai du site web ({})\n", name);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    MemorySource source(bytes);
    if (auto stored = co_await slot_.session->store(name, source); !stored) {
      co_return web::PictureSighting{web::PictureSighting::Outcome::absent, stored.error().text};
    }
    web::DigestBuilder digest;
    digest.add(bytes);
    auto look = [address, expected = digest.finish(), nonce, limit = timings_.web_check_limit](
                    const std::atomic<bool>& given_up) {
      return web::look_for_picture(address, expected, nonce, limit, &given_up);
    };
    // The fetch bounds itself; the margin only covers a thread slow to start.
    auto sighting = co_await files_.run(std::move(look), timings_.web_check_limit + std::chrono::seconds(5));
    if (!sighting) co_return web::PictureSighting{web::PictureSighting::Outcome::absent, "délai dépassé"};
    co_return *sighting;
  }

  const MessageSender ui_tx_;
  const FtpProfile profile_;
  const std::size_t n_;
  const Timings timings_;
  const WorkerServices services_;
  BlockingWork files_;
  BlockingWork lookups_;
  ConnectionSlot slot_;
};

}  // namespace

asio::awaitable<void> probe_site(MessageSender ui_tx, FtpProfile profile, ProfileSettings site,
                                 std::size_t profile_number, Timings timings, WorkerServices services) {
  // Spawned detached: nothing may escape it.
  try {
    SiteProbe probe(std::move(ui_tx), std::move(profile), profile_number, timings, services);
    co_await probe.run(site.web_address);
  } catch (...) {
  }
}

}  // namespace orbisk
