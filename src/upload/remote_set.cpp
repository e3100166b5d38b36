#include "upload/remote_set.hpp"

#include <fmt/format.h>

#include <vector>

namespace orbisk {
namespace {

ftp::Presence presence_of(std::span<const ftp::Presence> presence, int k) {
  return static_cast<std::size_t>(k) <= presence.size() ? presence[static_cast<std::size_t>(k - 1)]
                                                         : ftp::Presence::unknown;
}

// Frees "image1.jpg" as the plan says. False when it could not be made free
// for certain; whatever moved stays moved, and the next attempt goes on from
// the gap it left.
asio::awaitable<bool> free_newest_name(ftp::Connection& connection) {
  std::vector<std::string> names;
  for (int k = 1; k <= remote_set_size; ++k) names.push_back(remote_picture_name(k));
  auto presence = co_await connection.probe(std::move(names));
  if (!presence) co_return false;
  const ShiftPlan plan = plan_shift(*presence);

  if (plan.drop_oldest) {
    // A refusal is not fatal: the rename onto "image30.jpg" below replaces
    // it where the server allows that, and that is the one picture a
    // publication may drop.
    (void)co_await connection.remove(remote_picture_name(remote_set_size));
    if (connection.is_lost()) co_return false;
  }
  for (int k = plan.first_free - 1; k >= 1; --k) {
    switch (co_await connection.rename_telling(remote_picture_name(k), remote_picture_name(k + 1))) {
      case ftp::RenameOutcome::renamed:
        break;
      case ftp::RenameOutcome::source_refused:
        // Absent after all, as far as a server without SIZE can tell; a name
        // known to be there but refused stays, so nothing may move onto it.
        if (presence_of(*presence, k) != ftp::Presence::unknown) co_return false;
        break;
      case ftp::RenameOutcome::target_refused:
      case ftp::RenameOutcome::failed:
        co_return false;
    }
  }
  co_return true;
}

}  // namespace

std::string remote_picture_name(int k) { return fmt::format("image{}.jpg", k); }

std::string capture_temporary_name(std::size_t profile_number) {
  return fmt::format("orbisk-ftp{}-upload.tmp", profile_number);
}

ShiftPlan plan_shift(std::span<const ftp::Presence> presence) {
  for (int k = 1; k <= remote_set_size; ++k) {
    if (presence_of(presence, k) == ftp::Presence::absent) return ShiftPlan{false, k};
  }
  return ShiftPlan{true, remote_set_size};
}

asio::awaitable<bool> publish_to_remote_set(ftp::Connection& connection, std::span<const std::uint8_t> bytes,
                                            std::size_t profile_number) {
  const std::string temporary = capture_temporary_name(profile_number);
  if (!co_await connection.store(temporary, bytes)) {
    // Whatever part of it arrived goes; a server that keeps refusing
    // overwrites is not then stuck on a leftover.
    if (!connection.is_lost()) (void)co_await connection.remove(temporary);
    co_return false;
  }
  if (!co_await free_newest_name(connection)) co_return false;
  co_return co_await connection.rename_telling(temporary, remote_picture_name(1)) == ftp::RenameOutcome::renamed;
}

}  // namespace orbisk
