#include "upload/status_picture.hpp"

#include <fmt/format.h>

#include "upload/capture_queue.hpp"

namespace orbisk {
namespace {

constexpr const char* remote_status_name = "Status.gif";

// Puts the stored temporary in place of "Status.gif". Servers that refuse to
// rename over an existing file get the old picture removed first (a moment
// without a status picture rather than a broken one).
asio::awaitable<bool> replace_status(ftp::Connection& connection, const std::string& temporary) {
  auto outcome = co_await connection.rename_telling(temporary, remote_status_name);
  if (outcome == ftp::RenameOutcome::target_refused) {
    (void)co_await connection.remove(remote_status_name);
    if (connection.is_lost()) co_return false;
    outcome = co_await connection.rename_telling(temporary, remote_status_name);
  }
  co_return outcome == ftp::RenameOutcome::renamed;
}

}  // namespace

std::string status_temporary_name(std::size_t profile_number) {
  return fmt::format("orbisk-ftp{}-status.tmp", profile_number);
}

asio::awaitable<void> update_status(ftp::Connection& connection, std::string name, const MessageSender& ui_tx,
                                    std::size_t profile_number, std::filesystem::path base_dir, FileAccess files) {
  const std::filesystem::path picture = base_dir / "Status" / name;
  auto source = co_await FileSource::open(files, picture);
  if (!source) co_return;
  // Its outcome is accepted either way, so it goes out with the store's
  // first command: one round trip less, which counts when the off-air
  // picture has the last moments of a quit.
  connection.change_directory_with_next("/");

  // Stored aside first, so a store that fails or is cut (the program closing
  // in the middle of it, a server going away) never leaves "Status.gif"
  // empty or truncated.
  const std::string temporary = status_temporary_name(profile_number);
  bool updated = false;
  bool renamed = false;
  if (co_await connection.store(temporary, *source)) {
    renamed = co_await replace_status(connection, temporary);
    updated = renamed;
    if (!renamed && !connection.is_lost()) {
      // This server will not rename it into place: store the picture
      // directly, as a server without renames leaves no other way.
      // The first source has been read to its end: read the file again.
      auto again = co_await FileSource::open(files, picture);
      if (again) updated = static_cast<bool>(co_await connection.store(remote_status_name, *again));
    }
  }
  if (!renamed && !connection.is_lost()) (void)co_await connection.remove(temporary);
  if (updated) (void)ui_tx.send(Log{fmt::format("FTP{}: Status mis à jour ({})", profile_number, name)});
}

}  // namespace orbisk
