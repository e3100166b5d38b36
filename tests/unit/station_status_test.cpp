/*
 * Checks how a StationStatus is built up from a configuration and successive reports, and how it
 * is written out as JSON. Each test follows the same path: begin_generation takes the profiles
 * from a Config, take_report merges in health and web reports by profile number, and status_json
 * turns the result into text. The JSON tests compare exact text, so key order and nulls count as
 * well as values. The last test follows one status through repeated reports, a second generation
 * and the end of the run, using the result of take_report to tell a real change from a repeat.
 */
#include "station/station_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orbisk {
namespace {

// Passed to status_json as its time formatter, so expected texts depend on neither clock nor time
// zone: 1700 gives "T1700".
std::string fake_time(std::time_t at) { return "T" + std::to_string(at); }

// Profiles 3 and 4 keep their defaults. The flags are text here, while the JSON holds real
// booleans.
Config config_with_profile_one_active() {
  Config config;
  config.profile1.name = "Principal";
  config.profile1.active = "True";
  config.profile2.name = "Secours";
  config.profile2.active = "False";
  return config;
}

// Profile 1's entry as the file writes it, without indentation.
std::string first_entry(const StationStatus& status) {
  // The ordered parser keeps the keys in the order they were written; plain nlohmann::json would
  // sort them and hide a change of order.
  return nlohmann::ordered_json::parse(status_json(status, fake_time))["profiles"][0].dump();
}

// The report is for profile 1 unless the caller changes profile_number afterwards.
ProfileHealth health_of(LinkState state, std::optional<std::time_t> failing_since = std::nullopt,
                        std::optional<std::string> last_error = std::nullopt,
                        std::optional<PublicationNews> last_publication = std::nullopt, std::size_t waiting = 0) {
  return ProfileHealth{1, state, failing_since, std::move(last_error), std::move(last_publication), waiting};
}

SiteHealth web_of(WebState state, std::optional<std::string> reason = std::nullopt) {
  return SiteHealth{1, state, std::move(reason)};
}

struct JsonCase {
  const char* what;
  ProfileHealth health;
  SiteHealth web;
  std::string expected;
};

TEST(StatusJson, EachStateGivesItsEntry) {
  // Absent optionals must appear as null, not be left out. Adjacent raw strings join into one
  // compact line, matching dump().
  const std::vector<JsonCase> cases = {
      {"a profile whose worker has not reported", health_of(LinkState::off), web_of(WebState::unknown),
       R"j({"profile":1,"name":"Principal","active":true,"state":"off","failing_since":null,"last_error":null,)j"
       R"j("last_publication":null,"waiting":0,"web":{"state":"unknown","reason":null}})j"},
      {"connected, one published, two waiting, seen on the web",
       health_of(LinkState::connected, std::nullopt, std::nullopt, PublicationNews{1700, "x.jpg"}, 2),
       web_of(WebState::visible),
       R"j({"profile":1,"name":"Principal","active":true,"state":"connected","failing_since":null,"last_error":null,)j"
       R"j("last_publication":{"time":"T1700","name":"x.jpg"},"waiting":2,"web":{"state":"visible","reason":null}})j"},
      {"failing, absent from the site",
       health_of(LinkState::failing, 1600, "FTP1: [ERREUR] Serveur inaccessible (refusé \"ici\")", std::nullopt, 5),
       web_of(WebState::absent, "HTTP 404"),
       R"j({"profile":1,"name":"Principal","active":true,"state":"failing","failing_since":"T1600",)j"
       R"j("last_error":"FTP1: [ERREUR] Serveur inaccessible (refusé \"ici\")","last_publication":null,"waiting":5,)j"
       R"j("web":{"state":"absent","reason":"HTTP 404"}})j"},
      {"connecting", health_of(LinkState::connecting), web_of(WebState::unknown),
       R"j({"profile":1,"name":"Principal","active":true,"state":"connecting","failing_since":null,"last_error":null,)j"
       R"j("last_publication":null,"waiting":0,"web":{"state":"unknown","reason":null}})j"},
  };
  for (const auto& c : cases) {
    // A fresh status for each case, since errors and publications learnt in one would carry over
    // into the next.
    StationStatus status{.version = "v1.1.8", .started = 1000, .profiles = {}};
    begin_generation(status, config_with_profile_one_active());
    take_report(status, c.health);
    take_report(status, c.web);
    EXPECT_EQ(first_entry(status), c.expected) << c.what;
  }
}

TEST(StatusJson, TheWholeFileNamesTheVersionTheStartAndFourProfiles) {
  StationStatus status{.version = "v1.1.8", .started = 1000, .profiles = {}};
  begin_generation(status, config_with_profile_one_active());
  const std::string text = status_json(status, fake_time);
  // 47 is the length of the expected opening: 2 characters for the brace line, 23 for the version
  // line and 22 for the start line.
  EXPECT_EQ(text.substr(0, 47), "{\n  \"version\": \"v1.1.8\",\n  \"started\": \"T1000\",\n");
  EXPECT_EQ(text.back(), '\n');
  const auto document = nlohmann::json::parse(text);
  ASSERT_EQ(document["profiles"].size(), 4u);
  // Profile numbers count from 1, array positions from 0.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(document["profiles"][i]["profile"], i + 1);
  EXPECT_EQ(document["profiles"][1]["name"], "Secours");
  EXPECT_EQ(document["profiles"][1]["active"], false);
}

TEST(StationStatus, ReportsChangeOnlyWhatTheyChangeAndWhatWorkersLearntOutlivesAGeneration) {
  StationStatus status{.version = "v1.1.8", .started = 0, .profiles = {}};
  const Config config = config_with_profile_one_active();
  begin_generation(status, config);
  const ProfileHealth failing =
      health_of(LinkState::failing, 50, "FTP1: [ERREUR] Erreur TLS (x)", PublicationNews{40, "a.jpg"}, 3);
  EXPECT_TRUE(take_report(status, failing));
  EXPECT_FALSE(take_report(status, failing)) << "the same report again changes nothing";
  ProfileHealth elsewhere = health_of(LinkState::connected);
  elsewhere.profile_number = 9;
  EXPECT_FALSE(take_report(status, elsewhere)) << "no such profile";
  // Already unknown since begin_generation, so nothing changes.
  EXPECT_FALSE(take_report(status, web_of(WebState::unknown)));
  EXPECT_TRUE(take_report(status, web_of(WebState::visible)));

  // An apply: the state starts again from off, what was learnt stays, and
  // the new worker's first report, which knows nothing yet, keeps it.
  begin_generation(status, config);
  // A reference, not a copy: the checks after the next report read the updated values through it.
  const ProfileHealth& after = status.profiles[0].health;
  EXPECT_EQ(after.state, LinkState::off);
  EXPECT_FALSE(after.failing_since);
  EXPECT_EQ(status.profiles[0].web.state, WebState::unknown);
  EXPECT_TRUE(take_report(status, health_of(LinkState::connecting)));
  EXPECT_EQ(after.last_error, failing.last_error);
  EXPECT_EQ(after.last_publication, failing.last_publication);

  // Profile 1 is connecting at this point, so its return to off comes from this call.
  end_of_run(status);
  for (const auto& profile : status.profiles) EXPECT_EQ(profile.health.state, LinkState::off);
}

}  // namespace
}  // namespace orbisk
