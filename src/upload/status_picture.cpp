#include "upload/status_picture.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>

#include "upload/capture_queue.hpp"

namespace orbisk {
namespace {

constexpr const char* remote_status_name = "Status.gif";

// The outcome of one change on its own.
asio::awaitable<ChangeOutcome> change_one(TransferSession& session, FolderChange change) {
  std::vector<FolderChange> one;
  one.push_back(std::move(change));
  auto outcomes = co_await session.change(std::move(one));
  co_return outcomes ? outcomes->front() : ChangeOutcome::unknown;
}

FolderChange rename(std::string from, std::string to) {
  return {FolderChange::Kind::rename, std::move(from), std::move(to)};
}
FolderChange removal(std::string name) { return {FolderChange::Kind::remove, std::move(name), {}}; }

// Puts the stored temporary in place of "Status.gif". Servers that refuse to
// rename over an existing file get the old picture removed first (a moment
// without a status picture rather than a broken one).
asio::awaitable<bool> replace_status(TransferSession& session, const std::string& temporary) {
  auto outcome = co_await change_one(session, rename(temporary, remote_status_name));
  if (outcome == ChangeOutcome::new_name_refused) {
    (void)co_await change_one(session, removal(remote_status_name));
    if (session.is_lost()) co_return false;
    outcome = co_await change_one(session, rename(temporary, remote_status_name));
  }
  co_return outcome == ChangeOutcome::done;
}

}  // namespace

std::string status_temporary_name(std::size_t profile_number) {
  return fmt::format("orbisk-ftp{}-status.tmp", profile_number);
}

asio::awaitable<void> update_status(TransferSession& session, std::string name, const MessageSender& ui_tx,
                                    std::size_t profile_number, std::filesystem::path base_dir, FileAccess files,
                                    StatusPictureState& state) {
  const std::filesystem::path picture = base_dir / "Status" / name;
  auto source = co_await FileSource::open(files, picture);
  if (!source) co_return;
  // Its outcome is accepted either way, so it goes out with the store's
  // first request: one round trip less, which counts when the off-air
  // picture has the last moments of a quit.
  session.enter_status_folder();

  // Stored aside first, so a store that fails or is cut (the program closing
  // in the middle of it, a server going away) never leaves "Status.gif"
  // empty or truncated.
  const std::string temporary = status_temporary_name(profile_number);
  bool updated = false;
  bool renamed = false;
  std::optional<std::string> refusal;  // the server's, when it would not take the picture
  if (auto stored = co_await session.store(temporary, *source); !stored) {
    refusal = std::move(stored.error().text);
  } else {
    renamed = co_await replace_status(session, temporary);
    updated = renamed;
    if (!renamed && !session.is_lost()) {
      // This server will not rename it into place: store the picture
      // directly, as a server without renames leaves no other way.
      // The first source has been read to its end: read the file again.
      auto again = co_await FileSource::open(files, picture);
      if (again) {
        auto direct = co_await session.store(remote_status_name, *again);
        updated = static_cast<bool>(direct);
        if (!direct) refusal = std::move(direct.error().text);
      }
    }
  }
  if (!renamed && !session.is_lost()) (void)co_await change_one(session, removal(temporary));
  if (updated) {
    state.failure_said = false;
    (void)ui_tx.send(Log{fmt::format("FTP{}: Status mis à jour ({})", profile_number, name)});
    co_return;
  }
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool abandoned = cancellation.cancelled() != asio::cancellation_type::none;
  if (!refusal || session.is_lost() || abandoned || state.failure_said) co_return;
  state.failure_said = true;
  (void)ui_tx.send(Log{fmt::format("FTP{}: [ERREUR] Status non mis à jour ({})", profile_number, *refusal)});
}

}  // namespace orbisk
