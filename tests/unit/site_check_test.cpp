/*
 * Covers two steps of checking that an uploaded picture shows on the station's web site. The
 * address tests build the picture's address from the site's, add a query against caches and
 * extract the host. The sighting test feeds a series of answers to sighting_line, which compares
 * each with the last one said and returns a line only when there is news.
 */
#include "upload/site_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/web_address.hpp"

namespace orbisk {
namespace {

struct JoinCase {
  std::string base;
  std::string expected;  // empty: refused
};

// Joined as a browser joins a link on the page at `base`.
TEST(WebAddress, AFileIsJoinedToTheSitesAddressAsABrowserWould) {
  // The query and fragment go first, then whatever follows the last slash of the path. So "/sstv"
  // without a final slash is a file name that image1.jpg replaces, and an address with no path is
  // read as if it ended in "/".
  const std::vector<JoinCase> cases = {
      {"https://station.example.org/sstv/", "https://station.example.org/sstv/image1.jpg"},
      {"https://station.example.org/sstv", "https://station.example.org/image1.jpg"},
      {"http://127.0.0.1:8080/a/b/?page=2#top", "http://127.0.0.1:8080/a/b/image1.jpg"},
      {"https://[::1]:8443/", "https://[::1]:8443/image1.jpg"},
      {"https://station.example.org", "https://station.example.org/image1.jpg"},
      {"ftp://station.example.org/sstv/", ""},
      {"station.example.org/sstv/", ""},
  };
  for (const auto& c : cases) {
    const auto joined = web::joined_address(c.base, "image1.jpg");
    if (c.expected.empty()) {
      EXPECT_FALSE(joined.has_value()) << c.base;
    } else {
      ASSERT_TRUE(joined.has_value()) << c.base << ": " << joined.error();
      EXPECT_EQ(*joined, c.expected) << c.base;
    }
  }
}

TEST(WebAddress, TheCacheBusterReplacesTheQueryAndTheHostLosesItsBrackets) {
  EXPECT_EQ(web::cache_busting("https://x.org/sstv/image1.jpg?v=1#a", 42).value(),
            "https://x.org/sstv/image1.jpg?orbisk=42");
  EXPECT_EQ(web::address_host("https://[::1]:8443/image1.jpg"), "::1");
  // The host keeps the case it was typed in.
  EXPECT_EQ(web::address_host("http://Station.Example.org/"), "Station.Example.org");
  EXPECT_EQ(web::address_host("not an address"), std::nullopt);
}

using Outcome = web::PictureSighting::Outcome;

// Said when the answer changes, never at every publication.
TEST(SightingLine, OnlyAChangeOfAnswerIsSaid) {
  const std::string address = "https://x.org/sstv/image1.jpg";
  const std::string visible = "FTP3: [SUCCÈS] Image visible sur https://x.org/sstv/image1.jpg";
  const auto absent = [&](const std::string& reason) {
    return "FTP3: [ERREUR] Image absente du site (https://x.org/sstv/image1.jpg : " + reason + ")";
  };
  struct Step {
    web::PictureSighting sighting;
    std::optional<std::string> line;
  };
  // The order matters, since each expected line depends on the steps before it. The same failure
  // twice is silent, but a new reason for the same absence is said, and a stopped look says
  // nothing.
  const std::vector<Step> steps = {
      {{Outcome::visible, ""}, visible},
      {{Outcome::visible, ""}, std::nullopt},
      {{Outcome::stopped, ""}, std::nullopt},
      {{Outcome::absent, "autre image"}, absent("autre image")},
      {{Outcome::absent, "autre image"}, std::nullopt},
      {{Outcome::absent, "délai dépassé"}, absent("délai dépassé")},
      {{Outcome::visible, ""}, visible},
  };
  // Carried from step to step and updated by the call: steps 0 and 1 pass the same sighting, yet
  // only the first gives a line.
  std::optional<SaidSighting> said;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(sighting_line(3, address, steps[i].sighting, said), steps[i].line) << "step " << i;
  }
  std::optional<SaidSighting> fresh;
  EXPECT_EQ(sighting_line(3, address, {Outcome::absent, "HTTP 403"}, fresh), absent("HTTP 403"))
      << "a first failure is said too";
}

}  // namespace
}  // namespace orbisk
