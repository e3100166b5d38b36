/*
 * Pins the helpers around Config: on/off texts, profiles looked up by number, and the default
 * value. In the cases tried, only the word true, in any letter case and with white space around
 * it, means on; "1" and "yes" mean off and raise no error. The flag writer is checked against the
 * parser, so what is saved reads back with the same meaning.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace orbisk {
namespace {

TEST(ParseFlag, FollowsTheOneRuleForOnOffTexts) {
  struct Case {
    const char* text;
    bool on;
  };
  const Case cases[] = {
      {"true", true},          {"True", true},           {"TRUE", true},
      {" TRUE ", true},        {"\t tRuE\r\n", true},    {"\xC2\xA0true\xE3\x80\x80", true},  // NBSP, ideographic space
      {"", false},             {"1", false},             {"yes", false},
      {"ACTIF", false},        {"true.", false},         {"tr ue", false},
      {"truee", false},        {"\xE2\x80\x8Btrue", false},  // zero-width space is not white space
      {"False", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_flag(c.text), c.on) << '"' << c.text << '"';
}

TEST(FlagText, WritesCapitalisedWords) {
  EXPECT_EQ(flag_text(true), "True");
  EXPECT_EQ(flag_text(false), "False");
  EXPECT_TRUE(parse_flag(flag_text(true)));
  EXPECT_FALSE(parse_flag(flag_text(false)));
}

TEST(ProfileByNumber, MapsOneToFourAndEverythingElseToTheLast) {
  Config config;
  config.profile1.name = "un";
  config.profile2.name = "deux";
  config.profile3.name = "trois";
  config.profile4.name = "quatre";
  // Numbers outside 1 to 4 are not an error: 0, 5 and 99 give the fourth profile.
  const std::pair<std::size_t, const char*> cases[] = {
      {1, "un"}, {2, "deux"}, {3, "trois"}, {4, "quatre"}, {0, "quatre"}, {5, "quatre"}, {99, "quatre"}};
  for (auto [number, name] : cases) EXPECT_EQ(profile_by_number(config, number).name, name) << number;

  // Writing through the result must change config itself, which a returned copy would not do.
  profile_by_number(config, 2).user = "op";
  EXPECT_EQ(config.profile2.user, "op");
}

TEST(Config, DefaultHasEveryFieldEmptyAndEveryProfileOff) {
  const Config config;
  EXPECT_EQ(config, Config{});
  for (std::size_t n = 1; n <= profile_count; ++n) {
    EXPECT_FALSE(parse_flag(profile_by_number(config, n).active));
    EXPECT_EQ(profile_by_number(config, n), FtpProfile{});
  }
}

}  // namespace
}  // namespace orbisk
