#include "upload/status_picture.hpp"

#include <fmt/format.h>

#include "upload/capture_queue.hpp"

namespace orbisk {

asio::awaitable<void> update_status(ftp::Connection& connection, std::string name, const MessageSender& ui_tx,
                                    std::size_t profile_number, std::filesystem::path base_dir) {
  auto bytes = read_whole_file(base_dir / "Status" / name);
  if (!bytes) co_return;
  (void)co_await connection.change_directory("/");
  auto stored = co_await connection.store("Status.gif", *bytes);
  if (stored) (void)ui_tx.send(Log{fmt::format("FTP{}: Status mis à jour ({})", profile_number, name)});
}

}  // namespace orbisk
