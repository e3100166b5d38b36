#include "config/orbisk_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using test::read_file_text;
using test::write_file;
using testing::ScratchDir;

OrbiskSettings sample_settings() {
  OrbiskSettings s;
  s.profiles[0] = {"https://station.example.org/sstv/", true, 90, 25};
  s.profiles[1] = {"http://192.0.2.7:8080/a?b=1&c=<2>", false};
  s.profiles[3] = {"HTTPS://[2001:db8::1]/r\xC3\xA9" "ception/", true, 100, 0};
  return s;
}

constexpr const char* sample_password = "Mot de passe <&> \xC3\xA9t\xC3\xA9 ";

AlertSettings sample_alerts() {
  AlertSettings a;
  a.minutes = 45;
  a.webhook = "https://hooks.example.org/services/T0?a=1&b=2";
  a.format = AlertFormat::texte;
  a.mail = "op.f4abc@station.example.org";
  a.smtp_address = "smtp://mail.example.org:587";
  a.smtp_user = "op f4abc";
  a.smtp_password = sample_password;
  a.watch_address = "https://hc.example.org/ping/5d1c";
  return a;
}

// Reading and writing without touching the disk; the vault's key lives in
// a scratch folder, made only when a password is sealed.
class OrbiskFileTest : public ::testing::Test {
 protected:
  OrbiskFileTest() { EXPECT_FALSE(scratch.path().empty()) << "no scratch folder"; }
  ScratchDir scratch{"orbisk-settings-text-test"};
  PasswordVault vault{scratch / "key" / "orbisk" / "key"};
};

// ------------------------------------------------------------------ reading

TEST_F(OrbiskFileTest, ReadsWhatTheRulesAccept) {
  struct Case {
    const char* name;
    std::string xml;
    OrbiskSettings expected;
  };
  OrbiskSettings ftp3_only;
  ftp3_only.profiles[2] = {"https://h/", true};
  OrbiskSettings gallery_only;
  gallery_only.profiles[1].gallery = true;
  OrbiskSettings alerts;
  alerts.alerts = sample_alerts();
  alerts.alerts.smtp_password = "typed in clear";
  alerts.alerts.smtp_address = "SMTPS://mail.example.org";
  OrbiskSettings alerts_off;
  alerts_off.alerts.minutes = 0;
  OrbiskSettings longest_wait;
  longest_wait.alerts.minutes = 10080;
  OrbiskSettings shares;
  shares.profiles[1].min_content_percent = 90;
  shares.profiles[1].max_noise_percent = 0;
  shares.profiles[3] = {"", false, 100, 100};
  OrbiskSettings noise_only;
  noise_only.profiles[2].max_noise_percent = 25;
  const Case cases[] = {
      {"empty root", "<Orbisk/>", {}},
      {"empty records and General", "<Orbisk><FTP1/><FTP4></FTP4><General/></Orbisk>", {}},
      {"one profile, any order, blanks trimmed",
       "<?xml version=\"1.0\"?>\n<!--x-->\n<Orbisk>\n  <FTP3>\n    <Galerie> true </Galerie>\n"
       "    <UrlWeb>\n https://h/ \n</UrlWeb>\n  </FTP3>\n</Orbisk>\n",
       ftp3_only},
      {"a missing element takes its default", "<Orbisk><FTP2><Galerie>TRUE</Galerie></FTP2></Orbisk>",
       gallery_only},
      {"Galerie False in any case, empty UrlWeb",
       "<Orbisk><FTP1><UrlWeb/><Galerie>fAlSe</Galerie></FTP1></Orbisk>", {}},
      {"every alert setting, any order, blanks trimmed, the format in any case, a password in clear as typed",
       "<Orbisk>\n  <General>\n    <UrlVeille> https://hc.example.org/ping/5d1c </UrlVeille>\n"
       "    <SmtpPassw>typed in clear</SmtpPassw>\n    <SmtpUser> op f4abc </SmtpUser>\n"
       "    <SmtpAdress>SMTPS://mail.example.org</SmtpAdress>\n"
       "    <AlerteMail>op.f4abc@station.example.org</AlerteMail>\n    <AlerteFormat>TeXtE</AlerteFormat>\n"
       "    <AlerteWebhook>https://hooks.example.org/services/T0?a=1&amp;b=2</AlerteWebhook>\n"
       "    <AlerteMinutes>\n0045\n</AlerteMinutes>\n  </General>\n</Orbisk>\n",
       alerts},
      {"alerts off", "<Orbisk><General><AlerteMinutes>0</AlerteMinutes></General></Orbisk>", alerts_off},
      {"the longest wait", "<Orbisk><General><AlerteMinutes>10080</AlerteMinutes></General></Orbisk>",
       longest_wait},
      {"shares of rows from 0 to 100, blanks trimmed, leading zeros",
       "<Orbisk><FTP2><BruitMax>0</BruitMax><LignesMin>\n 090 \n</LignesMin></FTP2>"
       "<FTP4><LignesMin>100</LignesMin><BruitMax>0100</BruitMax></FTP4></Orbisk>",
       shares},
      {"one share missing takes its default", "<Orbisk><FTP3><BruitMax>25</BruitMax></FTP3></Orbisk>", noise_only},
      {"empty addresses, user and password, json in capitals",
       "<Orbisk><General><AlerteWebhook/><AlerteFormat>JSON</AlerteFormat><AlerteMail/><SmtpAdress/>"
       "<SmtpUser/><SmtpPassw/><UrlVeille></UrlVeille></General></Orbisk>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_orbisk_text(c.xml, vault);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST_F(OrbiskFileTest, RefusesWhatItDoesNotKnowNamingTheLine) {
  struct Case {
    std::string xml;
    const char* error;
  };
  const Case cases[] = {
      {"<Orbisk>\n<FTP1>\n<UrlWeb>https://a/</UrlWeb>\n<UrlWb>x</UrlWb>\n</FTP1>\n</Orbisk>",
       "line 4: unknown element UrlWb in FTP1"},
      {"<Orbisk>\n\n<FTP5/>\n</Orbisk>", "line 3: unknown element FTP5"},
      {"<Orbisk><ftp1/></Orbisk>", "line 1: unknown element ftp1"},
      {"<Orbisk>\n<General>\n<UrlWeb>https://a/</UrlWeb>\n</General>\n</Orbisk>",
       "line 3: unknown element UrlWeb in General"},
      {"<Config>\n<FTP1/>\n</Config>", "line 1: the root element is Config, not Orbisk"},
      {"<Orbisk>\n<FTP2/>\n<FTP2/>\n</Orbisk>", "line 3: element FTP2 appears twice"},
      {"<Orbisk>\n<FTP2>\n<Galerie>True</Galerie>\n<Galerie>True</Galerie>\n</FTP2>\n</Orbisk>",
       "line 4: element Galerie appears twice in FTP2"},
      {"<Orbisk>\n<FTP3>\n<Galerie>Oui</Galerie>\n</FTP3>\n</Orbisk>",
       "line 3: Galerie in FTP3 is neither True nor False"},
      {"<Orbisk><FTP3><Galerie/></FTP3></Orbisk>", "line 1: Galerie in FTP3 is neither True nor False"},
      {"<Orbisk>\n<FTP4>\n<UrlWeb>station.example.org/sstv/</UrlWeb>\n</FTP4>\n</Orbisk>",
       "line 3: UrlWeb in FTP4 is not an http:// or https:// address"},
      {"<Orbisk><FTP1><UrlWeb>ftp://h/</UrlWeb></FTP1></Orbisk>",
       "line 1: UrlWeb in FTP1 is not an http:// or https:// address"},
      {"<Orbisk><FTP1><UrlWeb>https:///x</UrlWeb></FTP1></Orbisk>",
       "line 1: UrlWeb in FTP1 is not an http:// or https:// address"},
      {"<Orbisk><FTP1><UrlWeb>https://h/a b</UrlWeb></FTP1></Orbisk>",
       "line 1: UrlWeb in FTP1 is not an http:// or https:// address"},
      {"<Orbisk>\n<FTP1>\n<UrlWeb><b>https://h/</b></UrlWeb>\n</FTP1>\n</Orbisk>",
       "line 3: element b inside field UrlWeb"},
      {"<Orbisk>\n<FTP1 id=\"1\"/>\n</Orbisk>", "line 2: element FTP1 has attributes"},
      {"<Orbisk>\n<FTP1>oui</FTP1>\n</Orbisk>", "line 2: text outside any field, in FTP1"},
      {"<Orbisk>\n<FTP1>\n</FTP2>\n</Orbisk>", "line 3: mismatched tag"},
      {"<Orbisk>\n<FTP1>", "line 2: no element found"},
      {"", "line 1: no element found"},
      {"<!DOCTYPE Orbisk [<!ENTITY x \"y\">]>\n<Orbisk/>", "line 1: entity x is declared"},
      {"<Orbisk><FTP1><UrlWeb>\xE9</UrlWeb></FTP1></Orbisk>", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const auto read = read_orbisk_text(c.xml, vault);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// Each bad value of <General> is refused on its line, naming the element and
// never the value; the file around it holds a password, which no refusal
// may show.
TEST_F(OrbiskFileTest, RefusesABadAlertValueNamingTheElementOnly) {
  struct Case {
    const char* element;
    std::vector<const char*> values;
    const char* error;
  };
  const Case cases[] = {
      {"AlerteMinutes",
       {"-1", "10081", "+5", "5 min", "1e3", "0x10", "", "99999999999999999999999", "\xD9\xA3"},
       "AlerteMinutes in General is not a whole number from 0 to 10080"},
      {"AlerteFormat", {"text", "xml", "json texte", ""}, "AlerteFormat in General is neither json nor texte"},
      {"AlerteWebhook", {"hooks.example.org/x", "ftp://h/", "https:///x", "https://h/a b"},
       "AlerteWebhook in General is not an http:// or https:// address"},
      {"UrlVeille", {"hc.example.org/ping", "mailto:op@x.org"},
       "UrlVeille in General is not an http:// or https:// address"},
      {"SmtpAdress",
       {"mail.example.org", "https://mail.example.org", "smtp://", "smtps:///", "smtp://:25",
        "smtp://op:hunter2@mail.example.org", "smtp://mail .example.org", "smtp://mail&#9;.example.org"},
       "SmtpAdress in General is not an smtp:// or smtps:// address naming a host"},
      {"AlerteMail",
       {"op", "@example.org", "op@", "op@x@example.org", "a@x.org,b@x.org", "Op &lt;op@x.org&gt;",
        "&quot;op&quot;@x.org", "&lt;op@x.org&gt;", "op @x.org", "op@x.org&#13;&#10;Bcc: b@x.org", "op@x.org&#10;x"},
       "AlerteMail in General is not one e-mail address"},
      {"SmtpUser", {"op&#10;f4abc", "o&#13;p", "op&#x7F;"}, "SmtpUser in General holds a control character"},
  };
  for (const auto& c : cases) {
    for (const char* value : c.values) {
      SCOPED_TRACE(fmt::format("{} {}", c.element, value));
      const std::string xml = fmt::format(
          "<Orbisk>\n<General>\n<SmtpPassw>hunter2</SmtpPassw>\n<{0}>{1}</{0}>\n</General>\n</Orbisk>", c.element,
          value);
      const auto read = read_orbisk_text(xml, vault);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), fmt::format("line 4: {}", c.error));
    }
  }

  const char* structural[][2] = {
      {"<Orbisk>\n<General>\n<SmtpPassw>hunter2</SmtpPassw>\n<SmtpPassw>hunter2</SmtpPassw>\n</General>\n</Orbisk>",
       "line 4: element SmtpPassw appears twice in General"},
      {"<Orbisk>\n<General>\n<AlerteMinute>5</AlerteMinute>\n</General>\n</Orbisk>",
       "line 3: unknown element AlerteMinute in General"},
      {"<Orbisk>\n<FTP1>\n<AlerteMinutes>5</AlerteMinutes>\n</FTP1>\n</Orbisk>",
       "line 3: unknown element AlerteMinutes in FTP1"},
      {"<Orbisk>\n<General>\n<SmtpPassw>hunter2<b/></SmtpPassw>\n</General>\n</Orbisk>",
       "line 3: element b inside field SmtpPassw"},
      {"<Orbisk>\n<General>\nhunter2\n</General>\n</Orbisk>", "line 3: text outside any field, in General"},
  };
  for (const auto& [xml, error] : structural) {
    SCOPED_TRACE(xml);
    const auto read = read_orbisk_text(xml, vault);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
}

// Both shares of rows, in every profile, refused on their line with the
// same words whichever the bad value; an empty element is refused as an
// empty AlerteMinutes is, rather than taken as the setting switched off.
TEST_F(OrbiskFileTest, RefusesAShareOfRowsThatIsNotAWholeNumberFromZeroToAHundred) {
  const char* bad_values[] = {"101", "-1", "9x", "", "+5", "9 0", "50%", "1e2", "0x10", "99999999999999999999",
                              "\xD9\xA3"};
  for (const char* element : {"LignesMin", "BruitMax"}) {
    for (const char* profile : {"FTP1", "FTP4"}) {
      for (const char* value : bad_values) {
        SCOPED_TRACE(fmt::format("{} {} {}", profile, element, value));
        const std::string xml = fmt::format(
            "<Orbisk>\n<{0}>\n<UrlWeb>https://h/</UrlWeb>\n<{1}>{2}</{1}>\n</{0}>\n</Orbisk>", profile, element, value);
        const auto read = read_orbisk_text(xml, vault);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), fmt::format("line 4: {} in {} is not a whole number from 0 to 100", element, profile));
      }
    }
  }

  const char* structural[][2] = {
      {"<Orbisk>\n<FTP3>\n<BruitMax>25</BruitMax>\n<BruitMax>25</BruitMax>\n</FTP3>\n</Orbisk>",
       "line 4: element BruitMax appears twice in FTP3"},
      {"<Orbisk>\n<FTP2>\n<LignesMin>90</LignesMin>\n<LignesMin>90</LignesMin>\n</FTP2>\n</Orbisk>",
       "line 4: element LignesMin appears twice in FTP2"},
      {"<Orbisk>\n<General>\n<LignesMin>90</LignesMin>\n</General>\n</Orbisk>",
       "line 3: unknown element LignesMin in General"},
      {"<Orbisk>\n<FTP1>\n<LignesMin>9<b/>0</LignesMin>\n</FTP1>\n</Orbisk>",
       "line 3: element b inside field LignesMin"},
  };
  for (const auto& [xml, error] : structural) {
    SCOPED_TRACE(xml);
    const auto read = read_orbisk_text(xml, vault);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
}

// ------------------------------------------------------------------ writing

TEST_F(OrbiskFileTest, WritesEveryElementAndReadsItBack) {
  OrbiskSettings settings = sample_settings();
  settings.profiles[2].web_address = "  http://h/  ";  // comes back trimmed, as from Config.xml
  const auto xml = orbisk_to_xml(settings, vault);
  ASSERT_TRUE(xml.has_value()) << xml.error();
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<Orbisk>\n"
            "  <FTP1>\n    <UrlWeb>https://station.example.org/sstv/</UrlWeb>\n    <Galerie>True</Galerie>\n"
            "    <LignesMin>90</LignesMin>\n    <BruitMax>25</BruitMax>\n  </FTP1>\n"
            "  <FTP2>\n    <UrlWeb>http://192.0.2.7:8080/a?b=1&amp;c=&lt;2&gt;</UrlWeb>\n"
            "    <Galerie>False</Galerie>\n    <LignesMin>0</LignesMin>\n    <BruitMax>100</BruitMax>\n  </FTP2>\n"
            "  <FTP3>\n    <UrlWeb>http://h/</UrlWeb>\n    <Galerie>False</Galerie>\n"
            "    <LignesMin>0</LignesMin>\n    <BruitMax>100</BruitMax>\n  </FTP3>\n"
            "  <FTP4>\n    <UrlWeb>HTTPS://[2001:db8::1]/r\xC3\xA9" "ception/</UrlWeb>\n"
            "    <Galerie>True</Galerie>\n    <LignesMin>100</LignesMin>\n    <BruitMax>0</BruitMax>\n  </FTP4>\n"
            "  <General>\n"
            "    <AlerteMinutes>30</AlerteMinutes>\n    <AlerteWebhook></AlerteWebhook>\n"
            "    <AlerteFormat>json</AlerteFormat>\n    <AlerteMail></AlerteMail>\n"
            "    <SmtpAdress></SmtpAdress>\n    <SmtpUser></SmtpUser>\n    <SmtpPassw></SmtpPassw>\n"
            "    <UrlVeille></UrlVeille>\n"
            "  </General>\n"
            "</Orbisk>\n");
  EXPECT_FALSE(std::filesystem::exists(vault.key_file())) << "no password, no key";
  const auto read = read_orbisk_text(*xml, vault);
  ASSERT_TRUE(read.has_value()) << read.error();
  OrbiskSettings expected = settings;
  expected.profiles[2].web_address = "http://h/";
  EXPECT_EQ(*read, expected);

  const auto defaults = read_orbisk_text(*orbisk_to_xml(OrbiskSettings{}, vault), vault);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, OrbiskSettings{});
}

TEST_F(OrbiskFileTest, WritesTheAlertSettingsWithThePasswordSealed) {
  OrbiskSettings settings;
  settings.alerts = sample_alerts();
  settings.alerts.mail = "  op.f4abc@station.example.org\n";  // comes back trimmed
  const auto xml = orbisk_to_xml(settings, vault);
  ASSERT_TRUE(xml.has_value()) << xml.error();
  const std::string general = xml->substr(xml->find("  <General>"));
  EXPECT_EQ(general.substr(0, general.find("    <SmtpPassw>")),
            "  <General>\n"
            "    <AlerteMinutes>45</AlerteMinutes>\n"
            "    <AlerteWebhook>https://hooks.example.org/services/T0?a=1&amp;b=2</AlerteWebhook>\n"
            "    <AlerteFormat>texte</AlerteFormat>\n"
            "    <AlerteMail>op.f4abc@station.example.org</AlerteMail>\n"
            "    <SmtpAdress>smtp://mail.example.org:587</SmtpAdress>\n"
            "    <SmtpUser>op f4abc</SmtpUser>\n");
  EXPECT_NE(general.find("    <UrlVeille>https://hc.example.org/ping/5d1c</UrlVeille>\n  </General>\n"),
            std::string::npos);
  for (const char* clear : {"Mot de passe", "passe", "&lt;&amp;&gt;"}) {
    EXPECT_EQ(xml->find(clear), std::string::npos) << clear;
  }
  // What sits in <SmtpPassw> is the vault's Base64, which the vault opens.
  const std::size_t start = general.find("<SmtpPassw>") + std::string_view("<SmtpPassw>").size();
  const std::string sealed = general.substr(start, general.find("</SmtpPassw>") - start);
  EXPECT_EQ(vault.unprotect(sealed), std::optional<std::string>(sample_password));

  const auto read = read_orbisk_text(*xml, vault);
  ASSERT_TRUE(read.has_value()) << read.error();
  OrbiskSettings expected = settings;
  expected.alerts.mail = "op.f4abc@station.example.org";
  EXPECT_EQ(*read, expected) << "the password, blanks and all, reads back";

#ifndef _WIN32
  // Another key file is another user on Linux; on Windows the vault is the
  // account's own data protection, whatever the key file's path.
  const PasswordVault other_user(scratch / "elsewhere" / "key");
  const auto elsewhere = read_orbisk_text(*xml, other_user);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_EQ(elsewhere->alerts.smtp_password, sealed) << "a password that does not unseal is taken as typed";
#endif
}

TEST_F(OrbiskFileTest, TheWriterRefusesWhatTheReaderWouldRefuse) {
  OrbiskSettings settings;
  settings.profiles[1].web_address = "station.example.org/sstv/";
  const auto xml = orbisk_to_xml(settings, vault);
  ASSERT_FALSE(xml.has_value());
  EXPECT_EQ(xml.error(), "the web address of FTP2 is not an http:// or https:// address");

  struct Share {
    std::size_t profile;
    int ProfileSettings::*member;
    int value;
    const char* error;
  };
  const Share shares[] = {
      {0, &ProfileSettings::min_content_percent, 101, "LignesMin in FTP1 is not a whole number from 0 to 100"},
      {2, &ProfileSettings::min_content_percent, -1, "LignesMin in FTP3 is not a whole number from 0 to 100"},
      {3, &ProfileSettings::max_noise_percent, 101, "BruitMax in FTP4 is not a whole number from 0 to 100"},
      {1, &ProfileSettings::max_noise_percent, -25, "BruitMax in FTP2 is not a whole number from 0 to 100"},
  };
  for (const auto& share : shares) {
    SCOPED_TRACE(share.error);
    OrbiskSettings spoilt = sample_settings();
    spoilt.profiles[share.profile].*share.member = share.value;
    const auto refused = orbisk_to_xml(spoilt, vault);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), share.error);
  }

  struct Case {
    void (*spoil)(AlertSettings&);
    const char* error;
  };
  const Case cases[] = {
      {[](AlertSettings& a) { a.minutes = -1; }, "AlerteMinutes in General is not a whole number from 0 to 10080"},
      {[](AlertSettings& a) { a.minutes = 10081; }, "AlerteMinutes in General is not a whole number from 0 to 10080"},
      {[](AlertSettings& a) { a.format = static_cast<AlertFormat>(7); },
       "AlerteFormat in General is neither json nor texte"},
      {[](AlertSettings& a) { a.webhook = "hooks.example.org"; },
       "AlerteWebhook in General is not an http:// or https:// address"},
      {[](AlertSettings& a) { a.mail = "op@x.org\r\nBcc: b@x.org"; }, "AlerteMail in General is not one e-mail address"},
      {[](AlertSettings& a) { a.smtp_address = "mail.example.org:587"; },
       "SmtpAdress in General is not an smtp:// or smtps:// address naming a host"},
      {[](AlertSettings& a) { a.smtp_user = "op\tf4abc"; }, "SmtpUser in General holds a control character"},
      {[](AlertSettings& a) { a.watch_address = "https://"; },
       "UrlVeille in General is not an http:// or https:// address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    OrbiskSettings spoilt;
    spoilt.alerts = sample_alerts();
    c.spoil(spoilt.alerts);
    const auto refused = orbisk_to_xml(spoilt, vault);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
}

// ------------------------------------------------------------------ files

class OrbiskFileOnDiskTest : public ::testing::Test {
 protected:
  OrbiskFileOnDiskTest() { EXPECT_FALSE(scratch.path().empty()) << "no scratch folder"; }
  ScratchDir scratch{"orbisk-settings-test"};
  PasswordVault vault{scratch / "key" / "orbisk" / "key"};
  std::filesystem::path file = scratch / "Orbisk.xml";
};

TEST_F(OrbiskFileOnDiskTest, AMissingFileGivesTheDefaultsAndAnUnusableOneAnError) {
  const auto missing = load_orbisk_settings(file, vault);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, OrbiskSettings{});

  ASSERT_TRUE(write_file(file, "<Orbisk>\n<FTP1>\n<Galerie>Peut-etre</Galerie>\n</FTP1>\n</Orbisk>"));
  const auto refused = load_orbisk_settings(file, vault);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "line 3: Galerie in FTP1 is neither True nor False");

  std::filesystem::create_directory(scratch / "folder");
  EXPECT_FALSE(load_orbisk_settings(scratch / "folder", vault).has_value()) << "a folder is not a missing file";
}

TEST_F(OrbiskFileOnDiskTest, SavingWritesOnlyWhenASettingIsUsedOrTheFileExists) {
  ASSERT_TRUE(save_orbisk_settings(OrbiskSettings{}, file, vault).has_value());
  EXPECT_FALSE(std::filesystem::exists(file)) << "a station that never set anything gets no file";

  ASSERT_TRUE(save_orbisk_settings(sample_settings(), file, vault).has_value());
  auto loaded = load_orbisk_settings(file, vault);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, sample_settings());

  // Back to the defaults: the existing file is rewritten, not left stale.
  ASSERT_TRUE(save_orbisk_settings(OrbiskSettings{}, file, vault).has_value());
  loaded = load_orbisk_settings(file, vault);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, OrbiskSettings{});
  EXPECT_NE(read_file_text(file).find("<Galerie>False</Galerie>"), std::string::npos);
}

TEST_F(OrbiskFileOnDiskTest, TheSmtpPasswordIsSealedOnDiskAndReadsBack) {
  OrbiskSettings settings;
  settings.alerts = sample_alerts();
  ASSERT_TRUE(save_orbisk_settings(settings, file, vault).has_value());
  const std::string bytes = read_file_text(file);
  EXPECT_EQ(bytes.find("Mot de passe"), std::string::npos) << bytes;
  auto loaded = load_orbisk_settings(file, vault);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, settings);

  // Typed into the file by hand: read as typed, sealed by the next save.
  ASSERT_TRUE(write_file(file, "<Orbisk><General><SmtpPassw>en-clair-42</SmtpPassw></General></Orbisk>"));
  loaded = load_orbisk_settings(file, vault);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->alerts.smtp_password, "en-clair-42");
  ASSERT_TRUE(save_orbisk_settings(*loaded, file, vault).has_value());
  EXPECT_EQ(read_file_text(file).find("en-clair-42"), std::string::npos);
  EXPECT_EQ(load_orbisk_settings(file, vault)->alerts.smtp_password, "en-clair-42");
}

TEST_F(OrbiskFileOnDiskTest, AFailedSaveKeepsTheOldFileAndSaysWhy) {
  ASSERT_TRUE(save_orbisk_settings(sample_settings(), file, vault).has_value());
  const std::string before = read_file_text(file);
  OrbiskSettings bad = sample_settings();
  bad.profiles[0].web_address = "www.example.org";
  const auto refused = save_orbisk_settings(bad, file, vault);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the web address of FTP1 is not an http:// or https:// address");
  EXPECT_EQ(read_file_text(file), before);

  const auto no_folder = save_orbisk_settings(sample_settings(), scratch / "missing" / "Orbisk.xml", vault);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_FALSE(no_folder.error().empty());
}

}  // namespace
}  // namespace orbisk
