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

  for (int k = plan.first_free - 1; k >= 1; --k) {
    auto outcome = co_await connection.rename_telling(remote_picture_name(k), remote_picture_name(k + 1));
    if (outcome == ftp::RenameOutcome::target_refused && plan.drop_oldest && k + 1 == remote_set_size) {
      // The oldest goes by being renamed over, where the server allows it:
      // then a server refusing renames loses nothing. Where it will not
      // rename over a file, it is removed first.
      (void)co_await connection.remove(remote_picture_name(remote_set_size));
      if (connection.is_lost()) co_return false;
      outcome = co_await connection.rename_telling(remote_picture_name(k), remote_picture_name(k + 1));
    }
    switch (outcome) {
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

asio::awaitable<bool> publish_to_remote_set(ftp::Connection& connection, ftp::ByteSource& bytes,
                                            std::size_t profile_number) {
  const std::string temporary = capture_temporary_name(profile_number);
  bool published = false;
  const bool stored = static_cast<bool>(co_await connection.store(temporary, bytes));
  if (stored && co_await free_newest_name(connection)) {
    published = co_await connection.rename_telling(temporary, remote_picture_name(1)) == ftp::RenameOutcome::renamed;
  }
  // Whatever part of it arrived goes: the folder keeps only the set, and a
  // server that will not store over a file is not stuck on a leftover. A
  // temporary that a lost connection leaves is stored over next time.
  if (!published && !connection.is_lost()) (void)co_await connection.remove(temporary);
  co_return published;
}

}  // namespace orbisk
