#include "upload/remote_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace orbisk {
namespace {

Presence presence_of(std::span<const Presence> presence, int k) {
  return static_cast<std::size_t>(k) <= presence.size() ? presence[static_cast<std::size_t>(k - 1)]
                                                         : Presence::unknown;
}

std::vector<std::string> set_names() {
  std::vector<std::string> names;
  for (int k = 1; k <= remote_set_size; ++k) names.push_back(remote_picture_name(k));
  return names;
}

// Whether the shift's outcomes show "image1.jpg" moved away, or free: a
// refused rename of a name the server could not tell about means it was not
// there (a server without SIZE).
bool newest_name_freed(const ShiftPlan& plan, const std::vector<ChangeOutcome>& outcomes,
                       std::span<const Presence> presence) {
  if (plan.first_free == 1) return true;
  switch (outcomes.back()) {  // image1.jpg to image2.jpg
    case ChangeOutcome::done:
      return true;
    case ChangeOutcome::refused:
      return presence_of(presence, 1) == Presence::unknown;
    case ChangeOutcome::new_name_refused:
    case ChangeOutcome::unknown:
      break;
  }
  return false;
}

bool every_outcome_known(const std::vector<ChangeOutcome>& outcomes) {
  return std::none_of(outcomes.begin(), outcomes.end(), [](ChangeOutcome o) { return o == ChangeOutcome::unknown; });
}

// The presences as far as they can be believed: a name this session filled
// reported absent gives the server's answers away as untrustworthy.
std::vector<Presence> believed(std::vector<Presence> presence, RemoteSetKnowledge& knowledge) {
  for (int k = 1; k <= knowledge.known_present && knowledge.presence_trusted; ++k) {
    if (presence_of(presence, k) == Presence::absent) knowledge.presence_trusted = false;
  }
  if (!knowledge.presence_trusted) std::fill(presence.begin(), presence.end(), Presence::unknown);
  return presence;
}

// A refused rename, in the words the journal shows.
std::string rename_refused(const std::string& from, const std::string& to) {
  return fmt::format("Rename refused: {} to {}", from, to);
}

// Frees "image1.jpg" as the plan made from `presence` says, in one group.
// Fails when it could not be made free for certain, with why; whatever moved
// stays moved, and the next attempt goes on from the gap it left. A group
// whose replies fell out of step leaves it unknown what moved: the set is
// probed again and the shift planned afresh, once. The plan that freed it,
// when it was freed.
asio::awaitable<Expected<ShiftPlan, std::string>> free_newest_name(TransferSession& session,
                                                                  std::vector<Presence> presence,
                                                                  RemoteSetKnowledge& knowledge) {
  const std::string not_freed = rename_refused(remote_picture_name(1), remote_picture_name(2));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ShiftPlan plan = plan_shift(presence);
    auto changes = shift_changes(plan);
    if (changes.empty()) co_return plan;
    auto outcomes = co_await session.change(std::move(changes));
    if (!outcomes) co_return unexpected(std::move(outcomes.error().text));
    if (newest_name_freed(plan, *outcomes, presence)) co_return plan;
    if (every_outcome_known(*outcomes) || attempt == 1) co_return unexpected(not_freed);
    auto names = set_names();
    auto probed = co_await session.probe(std::move(names));
    if (!probed) co_return unexpected(std::move(probed.error().text));
    presence = believed(std::move(*probed), knowledge);
  }
  co_return unexpected(not_freed);
}

}  // namespace

std::string remote_picture_name(int k) { return fmt::format("image{}.jpg", k); }

std::string capture_temporary_name(std::size_t profile_number) {
  return fmt::format("orbisk-ftp{}-upload.tmp", profile_number);
}

ShiftPlan plan_shift(std::span<const Presence> presence) {
  for (int k = 1; k <= remote_set_size; ++k) {
    if (presence_of(presence, k) == Presence::absent) return ShiftPlan{false, k};
  }
  return ShiftPlan{true, remote_set_size};
}

std::vector<FolderChange> shift_changes(const ShiftPlan& plan) {
  std::vector<FolderChange> changes;
  if (plan.first_free == 1) return changes;
  // The oldest goes first, so that on a server that renames over a file
  // nothing else is ever overwritten, and on one that will not, a refused
  // removal turns every rename after it into a refusal.
  if (plan.drop_oldest) changes.push_back({FolderChange::Kind::remove, remote_picture_name(remote_set_size), {}});
  for (int k = plan.first_free - 1; k >= 1; --k) {
    changes.push_back({FolderChange::Kind::rename, remote_picture_name(k), remote_picture_name(k + 1)});
  }
  return changes;
}

asio::awaitable<PublicationResult> publish_to_remote_set(TransferSession& session, ByteSource& bytes,
                                                         std::size_t profile_number, RemoteSetKnowledge& knowledge,
                                                         const StillIntact& still_intact) {
  const std::string temporary = capture_temporary_name(profile_number);
  std::optional<PublicationFailure> failure;
  auto names = set_names();
  auto presence = co_await session.probe_and_store(std::move(names), temporary, bytes);
  if (!presence) failure = PublicationFailure{false, std::move(presence.error().text)};
  // The rename into "image1.jpg" waits for the shift's replies: sent with
  // the shift, it would overwrite the newest picture wherever a refusal
  // left it in place on a server that renames over a file.
  // A capture that changed meanwhile is checked before anything moves, so
  // that the set keeps its newest picture when nothing replaces it.
  if (!failure && still_intact && !co_await still_intact()) failure = PublicationFailure{true, {}};
  std::optional<ShiftPlan> freed;
  if (!failure) {
    auto shifted = co_await free_newest_name(session, believed(std::move(*presence), knowledge), knowledge);
    if (shifted) freed = *shifted;
    else failure = PublicationFailure{false, std::move(shifted.error())};
  }
  if (freed) {
    std::vector<FolderChange> into_place;
    into_place.push_back({FolderChange::Kind::rename, temporary, remote_picture_name(1)});
    auto outcome = co_await session.change(std::move(into_place));
    if (!outcome) failure = PublicationFailure{false, std::move(outcome.error().text)};
    else if (outcome->front() != ChangeOutcome::done) {
      failure = PublicationFailure{false, rename_refused(temporary, remote_picture_name(1))};
    }
  }
  const bool published = !failure;
  if (published) knowledge.known_present = freed->drop_oldest ? remote_set_size : freed->first_free;
  // Whatever part of it arrived goes: the folder keeps only the set, and a
  // server that will not store over a file is not stuck on a leftover. A
  // temporary that a lost connection leaves is stored over next time.
  if (!published && !session.is_lost()) {
    std::vector<FolderChange> cleanup;
    cleanup.push_back({FolderChange::Kind::remove, temporary, {}});
    (void)co_await session.change(std::move(cleanup));
  }
  if (failure) co_return unexpected(std::move(*failure));
  co_return *freed;
}

}  // namespace orbisk
