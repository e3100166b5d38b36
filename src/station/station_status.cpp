/*
 * Keeps the per-profile status and turns it into JSON text. begin_generation resets the entries
 * for a new set of workers, the two take_report overloads merge what those workers report, and
 * end_of_run marks the profiles off. The bool from take_report tells the caller whether the text
 * is worth writing again. Nothing here locks or touches a file.
 */
#include "station/station_status.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace orbisk {
namespace {

using Json = nlohmann::ordered_json;

const char* state_name(LinkState state) {
  switch (state) {
    case LinkState::off:
      return "off";
    case LinkState::connecting:
      return "connecting";
    case LinkState::connected:
      return "connected";
    case LinkState::failing:
      return "failing";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out; this line
  // answers for a value outside the enumeration.
  return "off";
}

const char* web_name(WebState state) {
  switch (state) {
    case WebState::unknown:
      return "unknown";
    case WebState::visible:
      return "visible";
    case WebState::absent:
      return "absent";
  }
  return "unknown";
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the file.
Json profile_json(std::size_t number, const ProfileStatus& profile, const TimeText& time_text) {
  const ProfileHealth& health = profile.health;
  Json entry;
  entry["profile"] = number;
  entry["name"] = profile.name;
  entry["active"] = profile.active;
  entry["state"] = state_name(health.state);
  entry["failing_since"] = health.failing_since ? Json(time_text(*health.failing_since)) : Json(nullptr);
  entry["last_error"] = text_or_null(health.last_error);
  // Set to null first so that the key is present, and in this place, even when nothing has been
  // published.
  entry["last_publication"] = nullptr;
  if (health.last_publication) {
    entry["last_publication"] = Json{{"time", time_text(health.last_publication->time)},
                                     {"name", health.last_publication->name}};
  }
  entry["waiting"] = health.waiting;
  entry["web"] = Json{{"state", web_name(profile.web.state)}, {"reason", text_or_null(profile.web.reason)}};
  return entry;
}

// Numbers count from 1. Zero is refused before the subtraction, which would otherwise wrap to a
// huge index.
ProfileStatus* entry_of(StationStatus& status, std::size_t profile_number) {
  if (profile_number < 1 || profile_number > status.profiles.size()) return nullptr;
  return &status.profiles[profile_number - 1];
}

}  // namespace

// Leaves last_error and last_publication alone, which is how they outlive an apply.
void begin_generation(StationStatus& status, const Config& config) {
  for (std::size_t number = 1; number <= status.profiles.size(); ++number) {
    ProfileStatus& entry = status.profiles[number - 1];
    const FtpProfile& profile = profile_by_number(config, number);
    entry.name = profile.name;
    entry.active = parse_flag(profile.active);
    entry.health.profile_number = number;
    entry.health.state = LinkState::off;
    entry.health.failing_since.reset();
    entry.health.waiting = 0;
    entry.web = SiteHealth{number, WebState::unknown, std::nullopt};
  }
}

// Touches only the link state and its streak; the web state, the waiting count and the last error
// stay as they were.
void end_of_run(StationStatus& status) {
  for (ProfileStatus& entry : status.profiles) {
    entry.health.state = LinkState::off;
    entry.health.failing_since.reset();
  }
}

bool take_report(StationStatus& status, const ProfileHealth& report) {
  ProfileStatus* entry = entry_of(status, report.profile_number);
  if (!entry) return false;
  ProfileHealth merged = report;
  // A new generation's worker has not learnt these yet: what the last one
  // learnt still holds.
  if (!merged.last_error) merged.last_error = entry->health.last_error;
  if (!merged.last_publication) merged.last_publication = entry->health.last_publication;
  // Compared after the merge, so a report that merely lacks a known last_error is no change:
  // stored "timeout" and a report with none, all else equal, gives false.
  if (merged == entry->health) return false;
  entry->health = std::move(merged);
  return true;
}

bool take_report(StationStatus& status, const SiteHealth& report) {
  ProfileStatus* entry = entry_of(status, report.profile_number);
  // Unlike a health report, this one replaces the entry whole, so an old reason disappears when
  // the new report has none.
  if (!entry || entry->web == report) return false;
  entry->web = report;
  return true;
}

std::string status_json(const StationStatus& status, const TimeText& time_text) {
  Json document;
  document["version"] = status.version;
  document["started"] = time_text(status.started);
  document["profiles"] = Json::array();
  for (std::size_t number = 1; number <= status.profiles.size(); ++number) {
    document["profiles"].push_back(profile_json(number, status.profiles[number - 1], time_text));
  }
  // Names and error texts may hold bytes that are not valid UTF-8. The replace handler substitutes
  // them, where the default one would throw; the false leaves accented letters unescaped.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace orbisk
