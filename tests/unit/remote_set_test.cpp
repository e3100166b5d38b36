/*
 * Checks how room is made for a new picture in a numbered remote set of 30 names, and how the
 * remote names are formed. plan_shift takes what is known about each name and yields the lowest
 * free number, or 30 together with drop_oldest when no name is known to be free. The cases cover
 * growing and full sets as well as those left by an interrupted shift.
 */
#include "upload/remote_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbisk {
namespace {

using orbisk::Presence;

// A set described as 30 characters, image1 first: '#' present, '.' absent,
// '?' unknown.
std::vector<Presence> set_of(const std::string& picture) {
  std::vector<Presence> presence;
  // Index 0 stands for image1. Any character other than '#' and '.' counts as unknown.
  for (char c : picture) presence.push_back(c == '#' ? Presence::present : c == '.' ? Presence::absent : Presence::unknown);
  return presence;
}

TEST(ShiftPlan, MovesOnlyWhatIsBelowTheLowestFreeNameAndDropsTheOldestOnlyWhenFull) {
  struct Case {
    const char* what;
    std::string set;
    bool drop_oldest;
    int first_free;
  };
  const Case cases[] = {
      {"empty folder: nothing moves", std::string(30, '.'), false, 1},
      {"only image1", "#" + std::string(29, '.'), false, 2},
      {"growing set of five", std::string(5, '#') + std::string(25, '.'), false, 6},
      {"full set", std::string(30, '#'), true, 30},
      {"a shift cut after image15 moved: finish it, drop nothing", std::string(14, '#') + "." + std::string(15, '#'),
       false, 15},
      {"image1 already moved by a cut attempt", "." + std::string(29, '#'), false, 1},
      {"a server without SIZE shifts everything", std::string(30, '?'), true, 30},
      {"an unknown name is never taken for free", "##?" + std::string(27, '#'), true, 30},
      {"the lowest gap wins over higher ones", "##.##.." + std::string(23, '#'), false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the table itself: a miscounted string would otherwise pass as a short answer.
    ASSERT_EQ(c.set.size(), 30u);
    const auto presence = set_of(c.set);
    const ShiftPlan plan = plan_shift(presence);
    EXPECT_EQ(plan.drop_oldest, c.drop_oldest);
    EXPECT_EQ(plan.first_free, c.first_free);
  }
}

TEST(ShiftPlan, NamesMissingFromAShortAnswerCountAsUnknown) {
  // The other 27 names are not covered, and unknown is not free, so the set is treated as full.
  const auto presence = set_of("###");
  EXPECT_EQ(plan_shift(presence).drop_oldest, true);
  EXPECT_EQ(plan_shift(std::vector<Presence>{}).first_free, 30);
}

TEST(RemoteNames, TemporariesAreNoPictureNamesAndDifferPerProfile) {
  EXPECT_EQ(remote_picture_name(1), "image1.jpg");
  EXPECT_EQ(remote_picture_name(30), "image30.jpg");
  EXPECT_NE(capture_temporary_name(1), capture_temporary_name(2));
  for (std::size_t n = 1; n <= 4; ++n) {
    const std::string name = capture_temporary_name(n);
    EXPECT_NE(name.front(), '.') << "some servers refuse names starting with a dot";
    // The subtraction needs a name of at least four characters; a shorter one would wrap and make
    // substr throw.
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << "no web page takes it for a picture";
  }
}

}  // namespace
}  // namespace orbisk
