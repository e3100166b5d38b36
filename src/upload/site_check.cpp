#include "upload/site_check.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace orbisk {

std::optional<std::string> sighting_line(std::size_t profile_number, const std::string& address,
                                         const web::PictureSighting& sighting, std::optional<SaidSighting>& said) {
  using Outcome = web::PictureSighting::Outcome;
  if (sighting.outcome == Outcome::stopped) return std::nullopt;
  const SaidSighting now{sighting.outcome == Outcome::visible, sighting.reason};
  if (said && said->visible == now.visible && said->reason == now.reason) return std::nullopt;
  said = now;
  if (now.visible) return fmt::format("FTP{}: [SUCCÈS] Image visible sur {}", profile_number, address);
  return fmt::format("FTP{}: [ERREUR] Image absente du site ({} : {})", profile_number, address, now.reason);
}

namespace {

// The answer just said, for the profile's health: this thread is the only
// sender of it, so the station sees the answers in their order.
SiteHealth site_health(std::size_t profile_number, const SaidSighting& said) {
  if (said.visible) return SiteHealth{profile_number, WebState::visible, std::nullopt};
  return SiteHealth{profile_number, WebState::absent, said.reason};
}

}  // namespace

struct SiteCheck::State {
  State(MessageSender sender, std::size_t number, std::string where, std::chrono::milliseconds bound)
      : ui_tx(std::move(sender)), profile_number(number), address(std::move(where)), limit(bound) {}

  const MessageSender ui_tx;
  const std::size_t profile_number;
  const std::string address;
  const std::chrono::milliseconds limit;
  std::atomic<bool> stop{false};

  std::mutex mutex;
  std::optional<web::PictureDigest> waiting;  // under mutex
  bool running = false;                       // under mutex
  // Only the running thread touches these.
  std::optional<SaidSighting> said;
  std::uint64_t nonce = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());

  // The thread's loop: every waiting check, newest first, until none is left.
  static void run(const std::shared_ptr<State>& state) {
    for (;;) {
      std::optional<web::PictureDigest> next;
      {
        std::lock_guard lock(state->mutex);
        next = std::exchange(state->waiting, std::nullopt);
        if (!next || state->stop) {
          state->running = false;
          return;
        }
      }
      const auto sighting =
          web::look_for_picture(state->address, *next, ++state->nonce, state->limit, &state->stop);
      if (auto line = sighting_line(state->profile_number, state->address, sighting, state->said)) {
        (void)state->ui_tx.send(Log{std::move(*line)});
        (void)state->ui_tx.send(site_health(state->profile_number, *state->said));
      }
    }
  }
};

SiteCheck::SiteCheck(MessageSender ui_tx, std::size_t profile_number, std::string picture_address,
                     std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(std::move(ui_tx), profile_number, std::move(picture_address), limit)) {}

SiteCheck::~SiteCheck() { state_->stop = true; }

void SiteCheck::look_for(const web::PictureDigest& published) {
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting = published;
    if (state_->running) return;  // the running thread takes it next
    state_->running = true;
  }
  try {
    std::thread([state = state_] { State::run(state); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: this publication goes unchecked, the next one
    // tries again.
    std::lock_guard lock(state_->mutex);
    state_->running = false;
  }
}

asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> DigestingSource::next_piece() {
  auto piece = co_await inner_.next_piece();
  if (piece) builder_.add(*piece);
  co_return piece;
}

}  // namespace orbisk
