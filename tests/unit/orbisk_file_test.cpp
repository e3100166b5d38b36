#include "config/orbisk_file.hpp"

#include <gtest/gtest.h>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using test::read_file_text;
using test::write_file;
using testing::ScratchDir;

OrbiskSettings sample_settings() {
  OrbiskSettings s;
  s.profiles[0] = {"https://station.example.org/sstv/", true};
  s.profiles[1] = {"http://192.0.2.7:8080/a?b=1&c=<2>", false};
  s.profiles[3] = {"HTTPS://[2001:db8::1]/r\xC3\xA9" "ception/", true};
  return s;
}

// ------------------------------------------------------------------ reading

TEST(OrbiskFileTest, ReadsWhatTheRulesAccept) {
  struct Case {
    const char* name;
    std::string xml;
    OrbiskSettings expected;
  };
  OrbiskSettings ftp3_only;
  ftp3_only.profiles[2] = {"https://h/", true};
  OrbiskSettings gallery_only;
  gallery_only.profiles[1].gallery = true;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_orbisk_text(c.xml);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(OrbiskFileTest, RefusesWhatItDoesNotKnowNamingTheLine) {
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
    const auto read = read_orbisk_text(c.xml);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// ------------------------------------------------------------------ writing

TEST(OrbiskFileTest, WritesEveryElementAndReadsItBack) {
  OrbiskSettings settings = sample_settings();
  settings.profiles[2].web_address = "  http://h/  ";  // comes back trimmed, as from Config.xml
  const auto xml = orbisk_to_xml(settings);
  ASSERT_TRUE(xml.has_value()) << xml.error();
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<Orbisk>\n"
            "  <FTP1>\n    <UrlWeb>https://station.example.org/sstv/</UrlWeb>\n    <Galerie>True</Galerie>\n  </FTP1>\n"
            "  <FTP2>\n    <UrlWeb>http://192.0.2.7:8080/a?b=1&amp;c=&lt;2&gt;</UrlWeb>\n"
            "    <Galerie>False</Galerie>\n  </FTP2>\n"
            "  <FTP3>\n    <UrlWeb>http://h/</UrlWeb>\n    <Galerie>False</Galerie>\n  </FTP3>\n"
            "  <FTP4>\n    <UrlWeb>HTTPS://[2001:db8::1]/r\xC3\xA9" "ception/</UrlWeb>\n"
            "    <Galerie>True</Galerie>\n  </FTP4>\n"
            "  <General />\n"
            "</Orbisk>\n");
  const auto read = read_orbisk_text(*xml);
  ASSERT_TRUE(read.has_value()) << read.error();
  OrbiskSettings expected = settings;
  expected.profiles[2].web_address = "http://h/";
  EXPECT_EQ(*read, expected);

  const auto defaults = read_orbisk_text(*orbisk_to_xml(OrbiskSettings{}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, OrbiskSettings{});
}

TEST(OrbiskFileTest, TheWriterRefusesAnAddressTheReaderWouldRefuse) {
  OrbiskSettings settings;
  settings.profiles[1].web_address = "station.example.org/sstv/";
  const auto xml = orbisk_to_xml(settings);
  ASSERT_FALSE(xml.has_value());
  EXPECT_EQ(xml.error(), "the web address of FTP2 is not an http:// or https:// address");
}

// ------------------------------------------------------------------ files

class OrbiskFileOnDiskTest : public ::testing::Test {
 protected:
  OrbiskFileOnDiskTest() { EXPECT_FALSE(scratch.path().empty()) << "no scratch folder"; }
  ScratchDir scratch{"orbisk-settings-test"};
  std::filesystem::path file = scratch / "Orbisk.xml";
};

TEST_F(OrbiskFileOnDiskTest, AMissingFileGivesTheDefaultsAndAnUnusableOneAnError) {
  const auto missing = load_orbisk_settings(file);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, OrbiskSettings{});

  ASSERT_TRUE(write_file(file, "<Orbisk>\n<FTP1>\n<Galerie>Peut-etre</Galerie>\n</FTP1>\n</Orbisk>"));
  const auto refused = load_orbisk_settings(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "line 3: Galerie in FTP1 is neither True nor False");

  std::filesystem::create_directory(scratch / "folder");
  EXPECT_FALSE(load_orbisk_settings(scratch / "folder").has_value()) << "a folder is not a missing file";
}

TEST_F(OrbiskFileOnDiskTest, SavingWritesOnlyWhenASettingIsUsedOrTheFileExists) {
  ASSERT_TRUE(save_orbisk_settings(OrbiskSettings{}, file).has_value());
  EXPECT_FALSE(std::filesystem::exists(file)) << "a station that never set anything gets no file";

  ASSERT_TRUE(save_orbisk_settings(sample_settings(), file).has_value());
  auto loaded = load_orbisk_settings(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, sample_settings());

  // Back to the defaults: the existing file is rewritten, not left stale.
  ASSERT_TRUE(save_orbisk_settings(OrbiskSettings{}, file).has_value());
  loaded = load_orbisk_settings(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, OrbiskSettings{});
  EXPECT_NE(read_file_text(file).find("<Galerie>False</Galerie>"), std::string::npos);
}

TEST_F(OrbiskFileOnDiskTest, AFailedSaveKeepsTheOldFileAndSaysWhy) {
  ASSERT_TRUE(save_orbisk_settings(sample_settings(), file).has_value());
  const std::string before = read_file_text(file);
  OrbiskSettings bad = sample_settings();
  bad.profiles[0].web_address = "www.example.org";
  const auto refused = save_orbisk_settings(bad, file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the web address of FTP1 is not an http:// or https:// address");
  EXPECT_EQ(read_file_text(file), before);

  const auto no_folder = save_orbisk_settings(sample_settings(), scratch / "missing" / "Orbisk.xml");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_FALSE(no_folder.error().empty());
}

}  // namespace
}  // namespace orbisk
