#include "gallery/gallery_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "gallery/gallery_page.hpp"
#include "upload/remote_set.hpp"

namespace orbisk::gallery {
namespace {

// A record holding, at each number given, a picture told apart by its
// original name.
GalleryRecord record_of(const std::map<int, std::string>& names) {
  GalleryRecord record;
  for (const auto& [number, name] : names) {
    record.pictures[static_cast<std::size_t>(number - 1)] = GalleryPicture{1000 + number, 2000 + number, 10u, name};
  }
  return record;
}

std::map<int, std::string> names_in(const GalleryRecord& record) {
  std::map<int, std::string> names;
  for (int k = 1; k <= set_size; ++k) {
    if (const auto& picture = record.pictures[static_cast<std::size_t>(k - 1)]) names[k] = picture->original_name;
  }
  return names;
}

std::vector<Presence> presence_of(const std::string& set) {  // '#' present, '.' absent, '?' unknown
  std::vector<Presence> presence;
  for (char c : set) presence.push_back(c == '#' ? Presence::present : c == '.' ? Presence::absent : Presence::unknown);
  return presence;
}

std::map<int, std::string> full_set(const std::string& prefix, int from, int to, int first_number) {
  std::map<int, std::string> set;
  for (int k = from; k <= to; ++k) set[first_number + k - from] = prefix + std::to_string(k);
  return set;
}

// The record moves exactly as the server's set does under the plan the
// publication carried out, including the plain rotation of a server whose
// presence answers are not believed.
TEST(GalleryRecordShift, FollowsThePlanTheSetWasShiftedBy) {
  auto full_after = full_set("p", 1, 29, 2);
  full_after[1] = "new";
  struct Case {
    const char* what;
    std::string server;  // the presences the plan is made from
    std::map<int, std::string> before, after;
  };
  const Case cases[] = {
      {"empty folder: the stale entry at 1 is replaced", std::string(30, '.'), {{1, "a"}, {2, "b"}},
       {{1, "new"}, {2, "b"}}},
      {"a gap at 3: 1 and 2 move, 3 is overwritten, 5 stays", "##." + std::string(27, '#'),
       {{1, "a"}, {2, "b"}, {3, "c"}, {5, "e"}}, {{1, "new"}, {2, "a"}, {3, "b"}, {5, "e"}}},
      {"pictures from before are not listed, and the known ones move past them", "###" + std::string(27, '.'),
       {{1, "a"}}, {{1, "new"}, {2, "a"}}},
      {"full set: the 30th drops out", std::string(30, '#'), full_set("p", 1, 30, 1), full_after},
      {"untrusted answers: a plain rotation", std::string(30, '?'), {{1, "a"}, {4, "d"}, {30, "z"}},
       {{1, "new"}, {2, "a"}, {5, "d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ShiftPlan plan = plan_shift(presence_of(c.server));
    GalleryRecord record = record_of(c.before);
    add_newest(record, plan.first_free, GalleryPicture{7, 8, 9u, "new"});
    EXPECT_EQ(names_in(record), c.after);
    EXPECT_EQ(record.updated_ms, 8);
  }
  // A number the set cannot have is taken as the nearest it can.
  GalleryRecord below = record_of({{1, "a"}});
  shift_for_newest(below, 0);
  EXPECT_EQ(names_in(below), (std::map<int, std::string>{}));
  GalleryRecord above = record_of(full_set("p", 1, 30, 1));
  shift_for_newest(above, 31);
  EXPECT_EQ(names_in(above), full_set("p", 1, 29, 2));
}

TEST(GalleryRecordJson, RoundTripsBothFormsAndEscapesOutsideText) {
  GalleryRecord record = record_of({{1, "cap\"ture\\1.jpg"}, {4, "été <4>.jpg"}});
  record.pictures[5] = GalleryPicture{std::nullopt, std::nullopt, std::nullopt, ""};  // known to be there, no more
  record.profile_name = "F4XYZ \"Le Mans\"\n";
  record.on_air = false;
  record.updated_ms = 1767400000123;
  record.page_version = "1|../Status.gif|F4XYZ";

  const std::string local = record_json(record, JsonFor::local_record);
  auto read = read_record_json(local);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, record);

  // The server's form leaves the page's version out, lists the pictures
  // newest first with their set names, and says null for what is unknown.
  const std::string served = record_json(record, JsonFor::server);
  EXPECT_EQ(served.find("page_version"), std::string::npos);
  EXPECT_NE(served.find(R"("profile": "F4XYZ \"Le Mans\"\n")"), std::string::npos) << served;
  EXPECT_LT(served.find("\"image1.jpg\""), served.find("\"image4.jpg\""));
  EXPECT_LT(served.find("\"image4.jpg\""), served.find("\"image6.jpg\""));
  EXPECT_NE(served.find(R"("received": null)"), std::string::npos) << served;
  auto from_server = read_record_json(served);
  ASSERT_TRUE(from_server) << from_server.error();
  record.page_version.clear();
  EXPECT_EQ(*from_server, record);

  // Bytes that are not UTF-8 (a Linux file name) still make valid JSON.
  GalleryRecord odd = record_of({{1, "bad\xFF.jpg"}});
  auto odd_read = read_record_json(record_json(odd, JsonFor::server));
  ASSERT_TRUE(odd_read) << odd_read.error();
  EXPECT_EQ(odd_read->pictures[0]->original_name, "bad\xEF\xBF\xBD.jpg");
}

TEST(GalleryRecordJson, RefusesWhatItDidNotWrite) {
  const char* refused[] = {
      "",
      "{\"format\": 1, \"pictures\": [",
      "[]",
      R"({"pictures": []})",
      R"({"format": 2, "pictures": []})",
      R"({"format": 1})",
      R"({"format": 1, "pictures": [{"number": 31}]})",
      R"({"format": 1, "pictures": [{"number": 0}]})",
      R"({"format": 1, "pictures": [{"number": 2}, {"number": 2}]})",
      R"({"format": 1, "pictures": [{"number": 2, "size": -5}]})",
      R"({"format": 1, "pictures": [{"number": 2, "received": "yesterday"}]})",
      R"({"format": 1, "profile": 7, "pictures": []})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_record_json(text)) << text;
}

TEST(GalleryPage, StaysSmallSelfContainedAndEscapesWhatItBakesIn) {
  std::string title = "<script>alert('x')</script> & \"F4XYZ\" ";
  while (title.size() < 5000) title += "é<&>\"'";
  const PageFacts facts{title, "../\"x\"/Status.gif"};
  const std::string page = gallery_page(facts);
  EXPECT_LT(page.size(), 20u * 1024u);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;F4XYZ&quot;"),
            std::string::npos);
  EXPECT_NE(page.find(R"(data-status="../&quot;x&quot;/Status.gif")"), std::string::npos);
  // Nothing comes from elsewhere: no address with a scheme or a host.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href|data)\s*=\s*["']?(https?:)?//)")));
  EXPECT_EQ(page.find("@import"), std::string::npos);

  // Without scripting, the set's thirty names in order.
  const std::regex object(R"re(<object data="(image\d+\.jpg)")re");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), object); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  ASSERT_EQ(names.size(), 30u);
  for (int k = 1; k <= 30; ++k) EXPECT_EQ(names[static_cast<std::size_t>(k - 1)], picture_file_name(k));

  // A name that looks like one of the template's placeholders stays a name.
  EXPECT_NE(gallery_page({"@STATUS@ @PICTURES@", "Status.gif"}).find("<h1>@STATUS@ @PICTURES@</h1>"),
            std::string::npos);
  EXPECT_NE(gallery_page({"", "Status.gif"}).find("<title>Galerie SSTV</title>"), std::string::npos);
}

TEST(GalleryPage, VersionChangesWithWhatIsBakedIn) {
  const PageFacts facts{"F4XYZ", "../Status.gif"};
  EXPECT_EQ(gallery_page_version(facts), gallery_page_version(PageFacts{"F4XYZ", "../Status.gif"}));
  EXPECT_NE(gallery_page_version(facts), gallery_page_version(PageFacts{"F4XYZ 2", "../Status.gif"}));
  EXPECT_NE(gallery_page_version(facts), gallery_page_version(PageFacts{"F4XYZ", "Status.gif"}));
}

TEST(GalleryPage, StatusPictureAddressClimbsOncePerSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Status.gif"},
      {"/", "Status.gif"},
      {"pics", "../Status.gif"},
      {"/pics/", "../Status.gif"},
      {"www/sstv/images", "../../../Status.gif"},
      {"www//sstv/./", "../../Status.gif"},
      {"a/../b", "../Status.gif"},
      {"..", "Status.gif"},
  };
  for (const auto& [folder, address] : cases) EXPECT_EQ(status_picture_address(folder), address) << folder;
}

}  // namespace
}  // namespace orbisk::gallery
