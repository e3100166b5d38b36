#include "upload/remote_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace orbisk {
namespace {

ftp::Presence presence_of(std::span<const ftp::Presence> presence, int k) {
  return static_cast<std::size_t>(k) <= presence.size() ? presence[static_cast<std::size_t>(k - 1)]
                                                         : ftp::Presence::unknown;
}

std::vector<std::string> set_names() {
  std::vector<std::string> names;
  for (int k = 1; k <= remote_set_size; ++k) names.push_back(remote_picture_name(k));
  return names;
}

// Whether the shift's replies show "image1.jpg" moved away, or free: a
// refused RNFR of a name the server could not tell about means it was not
// there (a server without SIZE).
bool newest_name_freed(const ShiftPlan& plan, const ftp::GroupReplies& replies,
                       std::span<const ftp::Presence> presence) {
  if (plan.first_free == 1) return true;
  const std::size_t last = replies.size() - 2;  // RNFR image1.jpg, RNTO image2.jpg
  switch (ftp::rename_outcome(replies[last], replies[last + 1])) {
    case ftp::RenameOutcome::renamed:
      return true;
    case ftp::RenameOutcome::source_refused:
      return presence_of(presence, 1) == ftp::Presence::unknown;
    case ftp::RenameOutcome::target_refused:
    case ftp::RenameOutcome::failed:
      break;
  }
  return false;
}

bool every_reply_known(const ftp::GroupReplies& replies) {
  for (const auto& reply : replies) {
    if (!reply) return false;
  }
  return true;
}

// The presences as far as they can be believed: a name this connection
// filled reported absent gives the server's SIZE away as untrustworthy.
std::vector<ftp::Presence> believed(std::vector<ftp::Presence> presence, RemoteSetKnowledge& knowledge) {
  for (int k = 1; k <= knowledge.known_present && knowledge.presence_trusted; ++k) {
    if (presence_of(presence, k) == ftp::Presence::absent) knowledge.presence_trusted = false;
  }
  if (!knowledge.presence_trusted) std::fill(presence.begin(), presence.end(), ftp::Presence::unknown);
  return presence;
}

// Frees "image1.jpg" as the plan made from `presence` says, in one group.
// False when it could not be made free for certain; whatever moved stays
// moved, and the next attempt goes on from the gap it left. A group whose
// replies fell out of step leaves it unknown what moved: the set is probed
// again, one command at a time now, and the shift planned afresh, once.
// The plan that freed it, when it was freed.
asio::awaitable<std::optional<ShiftPlan>> free_newest_name(ftp::Connection& connection,
                                                          std::vector<ftp::Presence> presence,
                                                          RemoteSetKnowledge& knowledge) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ShiftPlan plan = plan_shift(presence);
    auto group = shift_group(plan);
    if (group.empty()) co_return plan;
    auto replies = co_await connection.run_group(std::move(group));
    if (!replies) co_return std::nullopt;
    if (newest_name_freed(plan, *replies, presence)) co_return plan;
    if (every_reply_known(*replies) || attempt == 1) co_return std::nullopt;
    auto names = set_names();
    auto probed = co_await connection.probe(std::move(names));
    if (!probed) co_return std::nullopt;
    presence = believed(std::move(*probed), knowledge);
  }
  co_return std::nullopt;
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

std::vector<ftp::GroupCommand> shift_group(const ShiftPlan& plan) {
  std::vector<ftp::GroupCommand> group;
  if (plan.first_free == 1) return group;
  // The oldest goes first, so that on a server that renames over a file
  // nothing else is ever overwritten, and on one that will not, a refused
  // removal turns every rename after it into a refusal.
  if (plan.drop_oldest) group.push_back(*ftp::group_command("DELE", remote_picture_name(remote_set_size)));
  for (int k = plan.first_free - 1; k >= 1; --k) {
    group.push_back(*ftp::group_command("RNFR", remote_picture_name(k)));
    group.push_back(*ftp::group_command("RNTO", remote_picture_name(k + 1)));
  }
  return group;
}

asio::awaitable<bool> publish_to_remote_set(ftp::Connection& connection, ftp::ByteSource& bytes,
                                            std::size_t profile_number, RemoteSetKnowledge& knowledge,
                                            const StillIntact& still_intact) {
  const std::string temporary = capture_temporary_name(profile_number);
  bool published = false;
  auto names = set_names();
  auto presence = co_await connection.probe_and_store(std::move(names), temporary, bytes);
  // The rename into "image1.jpg" waits for the shift's replies: sent with
  // the shift, it would overwrite the newest picture wherever a refusal
  // left it in place on a server that renames over a file.
  // A capture that changed meanwhile is checked before anything moves, so
  // that the set keeps its newest picture when nothing replaces it.
  std::optional<ShiftPlan> freed;
  if (presence && (!still_intact || co_await still_intact())) {
    freed = co_await free_newest_name(connection, believed(std::move(*presence), knowledge), knowledge);
  }
  if (freed) {
    published = co_await connection.rename_telling(temporary, remote_picture_name(1)) == ftp::RenameOutcome::renamed;
  }
  if (published) knowledge.known_present = freed->drop_oldest ? remote_set_size : freed->first_free;
  // Whatever part of it arrived goes: the folder keeps only the set, and a
  // server that will not store over a file is not stuck on a leftover. A
  // temporary that a lost connection leaves is stored over next time.
  if (!published && !connection.is_lost()) (void)co_await connection.remove(temporary);
  co_return published;
}

}  // namespace orbisk
