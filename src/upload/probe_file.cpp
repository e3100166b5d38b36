/*
 * Makes a small text file, stores it through an open session, fetches it back by its web address
 * and deletes it. new_probe_file draws the name and the text from one clock reading;
 * store_look_and_remove then runs the steps in order and gathers their results, leaving the caller
 * to judge them. Transfers are awaited on the session, while the blocking fetch goes to a
 * BlockingWork under a time limit.
 */
#include "upload/probe_file.hpp"

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "web/picture_digest.hpp"

namespace orbisk {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

asio::awaitable<web::PictureSighting> look_for(const ProbeFile& file, const std::string& address, BlockingWork& files,
                                               Timings timings) {
  web::DigestBuilder digest;
  digest.add(bytes_of(file.text));
  // The fetch may still be running when the wait below gives up, so it owns copies of what it
  // needs and refers to nothing in this coroutine.
  auto look = [address, expected = digest.finish(), nonce = file.nonce, limit = timings.web_check_limit](
                  const std::atomic<bool>& given_up) {
    return web::look_for_picture(address, expected, nonce, limit, &given_up);
  };
  // The fetch bounds itself; the margin only covers a thread slow to start.
  auto sighting = co_await files.run(std::move(look), timings.web_check_limit + std::chrono::seconds(5));
  if (!sighting) co_return web::PictureSighting{web::PictureSighting::Outcome::absent, "délai dépassé"};
  co_return *sighting;
}

// Tells three failures apart: the exchange itself failing, a reply that leaves the outcome
// unknown, and a refusal by the server.
asio::awaitable<TransferResult> remove(TransferSession& session, const std::string& name) {
  std::vector<FolderChange> removal{FolderChange{FolderChange::Kind::remove, name, {}}};
  auto outcomes = co_await session.change(std::move(removal));
  if (!outcomes) co_return unexpected(std::move(outcomes.error()));
  if (outcomes->size() != 1 || outcomes->front() == ChangeOutcome::done) co_return TransferResult{};
  if (outcomes->front() == ChangeOutcome::unknown) co_return unexpected(TransferError{"réponse inconnue"});
  co_return unexpected(TransferError{"suppression refusée par le serveur"});
}

}  // namespace

ProbeFile new_probe_file() {
  // Microseconds since the epoch. With 42 the file would be "orbisk-essai-42.txt", and its text
  // repeats that name, so what an earlier probe left behind does not match this one's digest.
  const auto nonce = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ProbeFile file;
  file.nonce = nonce;
  file.name = fmt::format("orbisk-essai-{}.txt", nonce);
  file.text = fmt::format("Orbisk : essai du site web ({})\n", file.name);
  return file;
}

SessionContext probe_session_context(const WorkerServices& services, BlockingWork& lookups, BlockingWork& files,
                                     const Timings& timings) {
  SessionContext context;
  context.resolve = resolve_through(lookups, services.look_up, timings.connect_limit);
  context.ssh = services.ssh;
  context.files = &files;
  context.trace = services.trace.get();
  return context;
}

asio::awaitable<ProbeOutcome> store_look_and_remove(TransferSession& session, const ProbeFile& file,
                                                    std::optional<std::string> address, BlockingWork& files,
                                                    Timings timings) {
  ProbeOutcome outcome;
  MemorySource source(bytes_of(file.text));
  outcome.stored = co_await session.store(file.name, source);
  if (outcome.stored && address) outcome.sighting = co_await look_for(file, *address, files, timings);
  // Also after a failed store: a server may keep the part it got.
  outcome.removed = co_await remove(session, file.name);
  co_return outcome;
}

}  // namespace orbisk
