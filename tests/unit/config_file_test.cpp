/*
 * Exercises the configuration file in both directions: text to Config through read_config_text,
 * read_config_file and load_config, and Config to text through config_to_xml. The fixture gives
 * the tests a scratch folder and a vault whose key file lies inside it, so they can also check
 * whether a key was created. Reading cases compare the parsed result with an expected Config and
 * repeat the read from disk. Writing cases compare bytes with golden files or read the output
 * back, with as_read_back supplying the value a round trip should give.
 */
#include "config/config_file.hpp"


#include <functional>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_platform.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using test::read_file_text;
using test::write_file;
using testing::ScratchDir;

const std::filesystem::path data_folder = std::filesystem::path(ORBISK_SOURCE_DIR) / "tests" / "unit" / "data";

// The configuration that tests/unit/data/config_full.xml holds, passwords
// left empty.
Config full_config() {
  // profile3 keeps its default, so the golden file also covers an empty record between filled
  // ones.
  Config c;
  c.profile1 = {"Station F4ABC", "True", "False", "ftp.example.org:2121", "f4abc", "",
            "/sstv/images", "/home/op/MMSSTV/History", "LastImage/Ftp1.jpg", "image1.jpg"};
  // The folder literal is split after \xA9 because the next letters, e and c, are hexadecimal
  // digits and would otherwise be taken into the escape.
  c.profile2 = {"Relais & <Club> \"Sud\"", " TRUE ", "true", "192.0.2.7", "l'op\xC3\xA9rateur", "",
            "a>b", "/donn\xC3\xA9" "es/r\xC3\xA9" "ception", "", ""};
  // The text &amp; is a value here, not markup: it must come back as these five characters and not
  // as a lone ampersand.
  c.profile4 = {"\xC3\x89metteur \xF0\x9F\x93\xA1", "ACTIF", "", "[::1]:21", "anonymous", "",
            "&amp;", " espaces autour ", "LastImage/Ftp4.jpg", "image1.jpg"};
  c.general = {"0.9", "820", "460", "https://example.org/upload?a=1&b=2", "y<login>", "", "UC123", "abc'def",
               "True"};
  return c;
}

// Strips only the four XML white space characters, so a no-break space stays. For "\n\t  a  b
// \r\n" the first kept index is 4 and the last 7, which gives the 4 characters "a  b" with the
// inner spaces intact.
std::string trim_xml_space(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text that is all white space must leave here, because substr throws when its start is npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What a read gives back for a value written by config_to_xml: trimmed,
// except passwords, which come back exactly as sealed.
Config as_read_back(Config c) {
  for (std::size_t n = 1; n <= profile_count; ++n) {
    // A reference into c, the by-value copy, so the caller's Config stays untouched while the
    // trimming lands in the result.
    FtpProfile& p = profile_by_number(c, n);
    // The password is left out of this list, and y_password out of the one below. A field added to
    // either struct must be added here too if reading trims it, or the round-trip tests will
    // expect it untrimmed.
    for (std::string* field : {&p.name, &p.active, &p.explicit_tls, &p.address, &p.user, &p.remote_folder,
                               &p.watched_folder, &p.local_image, &p.last_image}) {
      *field = trim_xml_space(*field);
    }
  }
  GeneralConfig& g = c.general;
  for (std::string* field : {&g.transparency, &g.app_height, &g.app_width, &g.y_server, &g.y_login, &g.y_folder,
                             &g.y_video_id, &g.y_check}) {
    *field = trim_xml_space(*field);
  }
  return c;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // EXPECT is used because the ASSERT macros return from the function on failure, which does not
  // compile in a constructor.
  ConfigFileTest() { EXPECT_FALSE(scratch.path().empty()) << "no scratch folder"; }
  // Must stay declared before vault: members are initialised in declaration order, and vault's
  // path is built from this one.
  ScratchDir scratch{"orbisk-config-test"};
  PasswordVault vault{scratch / "key" / "orbisk" / "key"};
};

// ------------------------------------------------------------------ reading

struct ReadCase {
  const char* name;
  std::string xml;
  // Fields the function leaves alone are compared as well and must be empty, so a value that lands
  // in the wrong field is caught.
  std::function<void(Config&)> expected;  // applied to the empty Config; null for a refused file
};

// Wraps the text in the record that fills profile1, for cases where only the fields matter.
std::string in_ftp1(const std::string& inner) { return "<Config><FTP1>" + inner + "</FTP1></Config>"; }

TEST_F(ConfigFileTest, ReadsWhatTheRulesAcceptAndRefusesWholeFilesOtherwise) {
  const ReadCase cases[] = {
      // Accepted.
      {"empty root", "<Config/>", [](Config&) {}},
      {"another root name", "<R\xC3\xA9glages><FTP1><FtpNom>a</FtpNom></FTP1></R\xC3\xA9glages>",
       [](Config& c) { c.profile1.name = "a"; }},
      {"any order at every level",
       "<Config><General><Ycheck>y</Ycheck><Transparence>t</Transparence></General>"
       "<FTP3><LastImage>l</LastImage><FtpNom>n3</FtpNom></FTP3><FTP1><FtpNom>n1</FtpNom></FTP1></Config>",
       [](Config& c) {
         // The records arrive as General, FTP3, FTP1, so each must be placed by its element name
         // and not by its position.
         c.general.y_check = "y";
         c.general.transparency = "t";
         c.profile3.last_image = "l";
         c.profile3.name = "n3";
         c.profile1.name = "n1";
       }},
      {"no General", "<Config><FTP2><FtpUser>u</FtpUser></FTP2></Config>", [](Config& c) { c.profile2.user = "u"; }},
      {"unknown elements skipped with their content",
       "<Config><Autre><FTP1><FtpNom>x</FtpNom></FTP1></Autre>"
       "<FTP1><Extra><FtpNom>y</FtpNom><FtpNom>z</FtpNom></Extra><FtpNom>a</FtpNom></FTP1>"
       "<General><FtpNom>g</FtpNom><Ylogin>l</Ylogin></General></Config>",
       [](Config& c) {
         // The FTP1 inside Autre and the two FtpNom inside Extra must not count as duplicates, or
         // this file would be refused like the "record twice" and "field twice" cases below.
         // FtpNom is likewise unknown inside General and is skipped there.
         c.profile1.name = "a";
         c.general.y_login = "l";
       }},
      {"names are case-sensitive", "<Config><ftp1><FtpNom>a</FtpNom></ftp1><FTP2><ftpnom>b</ftpnom></FTP2></Config>",
       [](Config&) {}},
      {"attributes skipped",
       "<Config version=\"2\"><FTP1 id=\"x\"><FtpNom lang=\"fr\">a</FtpNom></FTP1></Config>",
       [](Config& c) { c.profile1.name = "a"; }},
      {"stray text skipped", "<Config>texte<FTP1>avant<FtpNom>a</FtpNom>apr\xC3\xA8s</FTP1>fin</Config>",
       [](Config& c) { c.profile1.name = "a"; }},
      {"predefined and character references",
       in_ftp1("<FtpNom>&lt;&gt;&amp;&apos;&quot;</FtpNom><FtpUser>&#233;&#xE9;&#x1F4E1;</FtpUser>"),
       [](Config& c) {
         c.profile1.name = "<>&'\"";
         // Decimal 233 and hexadecimal E9 are the same letter, C3 A9 in UTF-8; 1F4E1 lies beyond
         // the 16-bit range and takes four bytes.
         c.profile1.user = "\xC3\xA9\xC3\xA9\xF0\x9F\x93\xA1";
       }},
      {"CDATA taken literally", in_ftp1("<FtpNom>a<![CDATA[<b>&amp;</b>]]>z</FtpNom>"),
       [](Config& c) { c.profile1.name = "a<b>&amp;</b>z"; }},
      {"ASCII white space trimmed, inner and other space kept",
       in_ftp1("<FtpNom>\n\t  a  b \r\n</FtpNom><FtpUser> \t\n </FtpUser>"
               "<FtpAdress>\xC2\xA0h\xC2\xA0</FtpAdress><FtpDossier><![CDATA[  d  ]]></FtpDossier>"),
       [](Config& c) {
         c.profile1.name = "a  b";
         // The no-break space, C2 A0, is not XML white space and stays at both ends. FtpUser held
         // only white space, so it is expected empty and has no line here.
         c.profile1.address = "\xC2\xA0h\xC2\xA0";
         // Trimming applies to CDATA content too, although its markup is taken literally.
         c.profile1.remote_folder = "d";
       }},
      {"three empty forms", in_ftp1("<FtpNom></FtpNom><FtpUser/><FtpAdress />"), [](Config&) {}},
      {"comments and processing instructions anywhere",
       "<?xml version=\"1.0\"?><!--a--><?pi x?><Config><!--b--><FTP1><?pi y?>"
       "<FtpNom>a<!--c-->b<?pi z?>c</FtpNom></FTP1></Config><!--d-->",
       [](Config& c) { c.profile1.name = "abc"; }},
      {"declared encoding ignored",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + in_ftp1("<FtpNom>\xC3\xA9</FtpNom>"),
       [](Config& c) { c.profile1.name = "\xC3\xA9"; }},
      {"byte-order mark", "\xEF\xBB\xBF" + in_ftp1("<FtpNom>a</FtpNom>"), [](Config& c) { c.profile1.name = "a"; }},
      {"document type without entities", "<!DOCTYPE Config>" + in_ftp1("<FtpNom>a</FtpNom>"),
       [](Config& c) { c.profile1.name = "a"; }},
      {"plain-text passwords read as typed",
       "<Config><FTP1><FtpPassw>  mot de passe </FtpPassw></FTP1><FTP2><FtpPassw>QUJDRA==</FtpPassw></FTP2>"
       "<General><Ypass>y&amp;p</Ypass></General></Config>",
       [](Config& c) {
         // Typed passwords are trimmed like other fields; only sealed ones keep their outer
         // spaces.
         c.profile1.password = "mot de passe";
         // This has the form of Base64 but was not sealed by the vault, so it is kept as typed
         // instead of being refused or emptied.
         c.profile2.password = "QUJDRA==";
         c.general.y_password = "y&p";
       }},

      // Refused: each holds a value before the fault, which must not survive.
      {"end tag differs", in_ftp1("<FtpNom>a</FtpNon>"), nullptr},
      {"ends inside an element", "<Config><FTP1><FtpNom>a</FtpNom>", nullptr},
      {"empty document", "", nullptr},
      {"no element", "<?xml version=\"1.0\"?><!--rien-->", nullptr},
      {"record twice", "<Config><FTP1><FtpNom>a</FtpNom></FTP1><FTP1/></Config>", nullptr},
      {"General twice", "<Config><General><Ylogin>l</Ylogin></General><General/></Config>", nullptr},
      {"field twice", "<Config><FTP3><FtpNom>a</FtpNom><FtpNom>b</FtpNom></FTP3></Config>", nullptr},
      {"undefined entity", in_ftp1("<FtpNom>a</FtpNom><FtpUser>&nbsp;</FtpUser>"), nullptr},
      {"bare ampersand", in_ftp1("<FtpNom>a & b</FtpNom>"), nullptr},
      {"element inside a field", in_ftp1("<FtpNom>a</FtpNom><FtpUser><b>u</b></FtpUser>"), nullptr},
      {"empty element inside a field", in_ftp1("<FtpNom>a<br/></FtpNom>"), nullptr},
      {"entity declared in the document",
       "<!DOCTYPE Config [<!ENTITY x \"y\">]>" + in_ftp1("<FtpNom>a</FtpNom><FtpUser>&x;</FtpUser>"), nullptr},
      {"entity left to an external document type",
       "<!DOCTYPE Config SYSTEM \"config.dtd\">" + in_ftp1("<FtpNom>a</FtpNom><FtpUser>&x;</FtpUser>"), nullptr},
      {"invalid UTF-8", in_ftp1("<FtpNom>a</FtpNom><FtpUser>\xE9</FtpUser>"), nullptr},
      {"truncated UTF-8 sequence", in_ftp1("<FtpNom>a\xC3</FtpNom>"), nullptr},
      {"second root element", in_ftp1("<FtpNom>a</FtpNom>") + "<Config/>", nullptr},
      {"text after the root", in_ftp1("<FtpNom>a</FtpNom>") + "fin", nullptr},
      {"control character", in_ftp1("<FtpNom>a</FtpNom><FtpUser>\x01</FtpUser>"), nullptr},
      {"reference to NUL", in_ftp1("<FtpNom>a</FtpNom><FtpUser>&#0;</FtpUser>"), nullptr},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure message below, which would otherwise not tell which of
    // the rows failed.
    SCOPED_TRACE(c.name);
    const auto read = read_config_text(c.xml, vault);
    // A std::function made from nullptr converts to false, which marks the rows that must be
    // refused.
    if (c.expected) {
      // Stops the whole test on failure, since *read must not be used without a value; later rows
      // are then not run.
      ASSERT_TRUE(read.has_value()) << read.error();
      Config expected;
      c.expected(expected);
      EXPECT_EQ(*read, expected);
    } else {
      EXPECT_FALSE(read.has_value());
    }
    // load_config from a file agrees, giving the empty Config for a refusal.
    ASSERT_TRUE(write_file(scratch / "Config.xml", c.xml));
    Config expected;
    // For a refused row expected stays empty, so the comparison proves that the value standing
    // before the fault, such as the name "a", was dropped too. The same Config.xml is overwritten
    // for each row.
    if (c.expected) c.expected(expected);
    EXPECT_EQ(load_config(scratch / "Config.xml", vault), expected);
  }
}

TEST_F(ConfigFileTest, LoadGivesTheEmptyConfigForFilesItCannotUseAndCreatesNothing) {
  const std::string valid = in_ftp1("<FtpNom>a</FtpNom>");
  std::filesystem::create_directory(scratch / "folder");
  // A FIFO (where folders can hold one) must not block the window's thread.
  const bool has_fifo = testing::make_fifo(scratch / "fifo");
  // Well-formed apart from its size, since a comment after the root is accepted. With 48 bytes of
  // XML, 7 of comment marks and 1048576 of filler it is 55 bytes over 1 MiB, so only its length
  // can cause the refusal.
  std::string oversized = valid + "<!--" + std::string(1 << 20, 'x') + "-->";
  ASSERT_TRUE(write_file(scratch / "big.xml", oversized));
  // The declaration does not help: the declared encoding is ignored, and a lone E9 byte is invalid
  // UTF-8.
  ASSERT_TRUE(write_file(scratch / "latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                                                   in_ftp1("<FtpNom>\xE9</FtpNom>")));

  for (const char* name : {"missing.xml", "folder", "fifo", "big.xml", "latin1.xml"}) {
    // Where no FIFO could be made the name would just be a missing file, which is already tested.
    // The string_view makes this a comparison of text and not of pointers.
    if (std::string_view(name) == "fifo" && !has_fifo) continue;
    EXPECT_EQ(load_config(scratch / name, vault), Config{}) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch / "missing.xml"));
  EXPECT_FALSE(std::filesystem::exists(vault.key_file())) << "reading must not create a key";
}

// The headless station's reading: a file it cannot use is an error it can
// say, a missing one the empty configuration.
TEST_F(ConfigFileTest, ReadingTellsAMissingFileFromOneItCannotUse) {
  std::filesystem::create_directory(scratch / "folder");
  ASSERT_TRUE(write_file(scratch / "unclosed.xml", "<?xml version=\"1.0\"?>\n<Config>\n  <FTP1>\n"));
  ASSERT_TRUE(write_file(scratch / "valid.xml", in_ftp1("<FtpNom>a</FtpNom>")));

  // read_config_file gives a value for a missing file and an error for an unusable one.
  // load_config returns the empty Config in both cases, so a caller that needs the difference must
  // use the former.
  const auto missing = read_config_file(scratch / "missing.xml", vault);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, Config{});
  for (const char* name : {"folder", "unclosed.xml"}) {
    const auto refused = read_config_file(scratch / name, vault);
    ASSERT_FALSE(refused) << name;
    // A refusal has to carry a text, because that is what the station can report.
    EXPECT_FALSE(refused.error().empty()) << name;
  }
  const auto valid = read_config_file(scratch / "valid.xml", vault);
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->profile1.name, "a");
  EXPECT_EQ(load_config(scratch / "unclosed.xml", vault), Config{}) << "the window still reads it as empty";
}

// ------------------------------------------------------------------ writing

TEST(ConfigGolden, FilesHaveSixtyEightLinesAndNoFinalLineEnd) {
  // Guards the golden files themselves against an editor adding a line end.
  for (const char* name : {"config_full.xml", "config_empty.xml"}) {
    const std::string bytes = read_file_text(data_folder / name);
    // 67 line ends separate 68 lines; the check below, that the last byte is '>', shows that no
    // line end follows the last one.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 67) << name;
    EXPECT_EQ(bytes.back(), '>') << name;
    // A checkout that turned line ends into CR LF would make the byte comparison fail for a reason
    // unrelated to the writer.
    EXPECT_EQ(bytes.rfind("\r"), std::string::npos) << name;
  }
}

TEST_F(ConfigFileTest, WritesTheGoldenFilesByteForByte) {
  // Neither configuration has a password, so no sealed text enters the comparison and the vault
  // has no reason to create its key.
  const std::pair<Config, const char*> cases[] = {{Config{}, "config_empty.xml"}, {full_config(), "config_full.xml"}};
  for (const auto& [config, golden] : cases) {
    const auto xml = config_to_xml(config, vault);
    ASSERT_TRUE(xml.has_value()) << xml.error();
    EXPECT_EQ(*xml, read_file_text(data_folder / golden)) << golden;
  }
  EXPECT_FALSE(std::filesystem::exists(vault.key_file())) << "no password, no key";
}

TEST_F(ConfigFileTest, WritesPasswordsSealedInPlaceOfTheTypedText) {
  Config config = full_config();
  config.profile1.password = "s3cret";
  // Outer spaces and markup characters show that a password is sealed as it stands, neither
  // trimmed nor escaped on the way back.
  config.profile2.password = " a&b<c>\"d\" ";
  config.profile4.password = "\xC3\xA9t\xC3\xA9";
  config.general.y_password = "ypass";
  const auto xml = config_to_xml(config, vault);
  ASSERT_TRUE(xml.has_value()) << xml.error();

  // Each password line holds Base64 that opens to the password; with the
  // element emptied the file is the golden one.
  const std::regex password_line("<(FtpPassw|Ypass)>([A-Za-z0-9+/=]+)</(FtpPassw|Ypass)>");
  std::vector<std::string> opened;
  std::string emptied;
  // Start of the text not yet copied to emptied. Each match copies the stretch before it, adds the
  // empty element in its place and moves this past the match.
  auto from = xml->cbegin();
  // The pattern needs at least one Base64 character, so profile3's empty password element does not
  // match and is copied unchanged with the text around it.
  for (std::sregex_iterator it(xml->begin(), xml->end(), password_line), end; it != end; ++it) {
    emptied.append(from, (*it)[0].first);
    emptied += "<" + (*it)[1].str() + " />";
    from = (*it)[0].second;
    // If the vault cannot open a value, the placeholder goes into the list and makes the
    // comparison below fail instead of ending the loop.
    opened.push_back(vault.unprotect((*it)[2].str()).value_or("(not opened)"));
  }
  // Copies what follows the last password; without it the rebuilt text would end there and never
  // equal the golden file.
  emptied.append(from, xml->cend());
  EXPECT_EQ(emptied, read_file_text(data_folder / "config_full.xml"));
  // Matches come in file order: FTP1, FTP2, FTP4, then General.
  EXPECT_EQ(opened, (std::vector<std::string>{"s3cret", " a&b<c>\"d\" ", "\xC3\xA9t\xC3\xA9", "ypass"}));
  for (const auto& password : opened) EXPECT_EQ(xml->find(password), std::string::npos) << password;

  // And it reads back to the same configuration, passwords exactly as typed.
  const auto read = read_config_text(*xml, vault);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Here " TRUE " is expected back as "TRUE", while the password of profile2 keeps the space at
  // each end.
  EXPECT_EQ(*read, as_read_back(config));
}

TEST_F(ConfigFileTest, NeverWritesWhatItCouldNotReadBack) {
  // Characters XML cannot hold at all, and broken UTF-8, would make the next
  // start refuse the whole file.
  Config config;
  // Holds U+0001, U+001F and U+FFFF, none allowed in XML 1.0, even as references. They are
  // dropped, which leaves "abcd". The literal is split because b, c and d would extend the
  // escapes.
  config.profile1.name = "a\x01" "b\x1F" "c\xEF\xBF\xBF" "d";
  // FF occurs in no UTF-8 sequence. Unlike the characters above it is not dropped but replaced by
  // U+FFFD, the bytes EF BF BD.
  config.profile1.user = "x\xFFy";
  // Nothing is left once the forbidden character is gone, so the field is written in the
  // empty-element form.
  config.profile1.address = "\x02";
  // A tab is a control character that XML allows, and inside the text it is not trimmed either.
  config.profile1.remote_folder = "tab\there";
  const auto xml = config_to_xml(config, vault);
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("<FtpAdress />"), std::string::npos);
  const auto read = read_config_text(*xml, vault);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->profile1.name, "abcd");
  EXPECT_EQ(read->profile1.user, "x\xEF\xBF\xBDy");
  EXPECT_EQ(read->profile1.remote_folder, "tab\there");
}

// Random configurations built from the pieces that are hard to get right:
// markup characters, quotes, entity look-alikes, non-ASCII letters and
// white space at either end.
TEST_F(ConfigFileTest, RandomConfigurationsReadBackAsTheTrimmedOriginals) {
  // Each piece is complete UTF-8, so any joining is valid text and nothing gets replaced.
  // Neighbours can still form new markup look-alikes, such as "&" followed by "a".
  const std::vector<std::string> pieces = {
      "a", "Z", "7", " ", "  ", "\t", "\n", "&", "<", ">", "\"", "'", "&amp;", "&lt;", "]]>", "<!--", "-->",
      "\xC3\xA9", "\xC3\x89", "\xCE\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\xA1", "\xC2\xA0", "/", "=", "Zg==",
  };
  // A fixed seed repeats the same texts on each run with one standard library; the distributions
  // may give other values with another library.
  const unsigned seed = 20240611;
  std::mt19937 random(seed);
  const auto random_text = [&] {
    std::string text;
    // The count is drawn once, from 0 to 6, so empty fields occur as well.
    for (std::size_t n = std::uniform_int_distribution<std::size_t>(0, 6)(random); n > 0; --n) {
      // The upper bound of the distribution is inclusive, hence size() - 1.
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    return text;
  };
  for (int round = 0; round < 100; ++round) {
    Config config;
    for (std::size_t n = 1; n <= profile_count; ++n) {
      FtpProfile& p = profile_by_number(config, n);
      // Passwords take part here, though as_read_back leaves them alone, so their white space at
      // either end must survive the sealing.
      for (std::string* field : {&p.name, &p.active, &p.explicit_tls, &p.address, &p.user, &p.password,
                                 &p.remote_folder, &p.watched_folder, &p.local_image, &p.last_image}) {
        *field = random_text();
      }
    }
    GeneralConfig& g = config.general;
    for (std::string* field : {&g.transparency, &g.app_height, &g.app_width, &g.y_server, &g.y_login, &g.y_password,
                               &g.y_folder, &g.y_video_id, &g.y_check}) {
      *field = random_text();
    }
    const auto xml = config_to_xml(config, vault);
    ASSERT_TRUE(xml.has_value()) << xml.error();
    const auto read = read_config_text(*xml, vault);
    ASSERT_TRUE(read.has_value()) << "seed " << seed << " round " << round << ": " << read.error() << "\n" << *xml;
    ASSERT_EQ(*read, as_read_back(config)) << "seed " << seed << " round " << round << "\n" << *xml;
  }
}

}  // namespace
}  // namespace orbisk
