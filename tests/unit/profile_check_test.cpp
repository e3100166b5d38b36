/*
 * Checks the French lines that report on upload profiles and the exit status of the station check
 * that prints them. The first test formats hand-made results directly. The fixture's tests write a
 * Config.xml, pass run_station_check a checker played by a lambda, then read back two temporary
 * streams, one for the results and one for the details. Config.xml is found through the current
 * directory, which the fixture changes for the whole process, so these tests cannot run side by
 * side in one process.
 */
#include "upload/profile_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/station_check.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

TEST(ProfileCheckLine, SaysWhatWorkedOrWhereItFailedWithTheFix) {
  const ProfileCheck good{"sstv", "https://station.example.org/sstv/", std::nullopt};
  // The opening stage shows in the line only when the failing stage is the connection: login gives
  // "Login échoué" and its own advice. For the other stages the cases pass reach as a filler, and
  // "Serveur inaccessible" does not appear.
  const auto failing = [](CheckStage stage, OpenFailure::Stage opening, std::string reason) {
    return ProfileCheck{"sstv", "https://station.example.org/sstv/", CheckFailure{stage, opening, std::move(reason)}};
  };
  using Opening = OpenFailure::Stage;
  struct Case {
    std::size_t n;
    ProfileCheck check;
    std::string line;
  };
  const Case cases[] = {
      {1, good, "FTP1: OK — connexion, dossier sstv, écriture et suppression, site web https://station.example.org/sstv/"},
      {2, ProfileCheck{"", "", std::nullopt},
       "FTP2: OK — connexion, dossier de connexion, écriture et suppression, site web non vérifié (UrlWeb vide)"},
      {3, failing(CheckStage::connection, Opening::reach, "Connection refused"),
       "FTP3: ÉCHEC à la connexion (Serveur inaccessible : Connection refused) : vérifiez FtpAdress et que le serveur "
       "est joignable"},
      {4, failing(CheckStage::connection, Opening::secure, "certificate verify failed"),
       "FTP4: ÉCHEC à la connexion (Erreur TLS : certificate verify failed) : vérifiez FtpSecure et le certificat du "
       "serveur"},
      {1, failing(CheckStage::connection, Opening::host_key, "key mismatch"),
       "FTP1: ÉCHEC à la connexion (Clé du serveur refusée : key mismatch) : la clé du serveur doit être celle que "
       "known_hosts connaît"},
      {2, failing(CheckStage::connection, Opening::login, "530 Login incorrect."),
       "FTP2: ÉCHEC à la connexion (Login échoué : 530 Login incorrect.) : vérifiez FtpUser et FtpPassw"},
      {3, failing(CheckStage::folder, Opening::reach, "550 No such file or directory."),
       "FTP3: ÉCHEC au dossier sstv (550 No such file or directory.) : le dossier FtpDossier doit exister sur le "
       "serveur"},
      {4, failing(CheckStage::write, Opening::reach, "550 Permission denied."),
       "FTP4: ÉCHEC à l'écriture (550 Permission denied.) : le compte doit pouvoir écrire dans le dossier sstv"},
      {1, failing(CheckStage::web, Opening::reach, "HTTP 404"),
       "FTP1: ÉCHEC au site web https://station.example.org/sstv/ (HTTP 404) : UrlWeb doit montrer le dossier "
       "distant"},
      {2, failing(CheckStage::removal, Opening::reach, "suppression refusée par le serveur"),
       "FTP2: ÉCHEC à la suppression (suppression refusée par le serveur) : le compte doit pouvoir supprimer et "
       "renommer dans le dossier sstv"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_line(c.n, c.check), c.line);
  EXPECT_EQ(inactive_line(3), "FTP3: inactif (FtpActif), non vérifié");
}

// The check of the station folder with the profiles' checks played by the
// test: they answer in the reverse order of their start, from a thread of
// their own, as checks side by side on the runtime may.
class StationCheck : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no Config.xml gets written into the
  // folder the tests were started from.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::current_path(scratch_.path());
  }
  // Runs before the members are destroyed, so the process has left the scratch folder by the time
  // scratch_ goes, and the next fixture records the original folder again.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // The folder carries the profile's number, d2 for FTP2, which lets the checker see that the plan
  // it receives was built from the right record.
  static std::string profile(int n, bool active) {
    return "<FTP" + std::to_string(n) + "><FtpActif>" + (active ? "True" : "False") + "</FtpActif><FtpDossier>d" +
           std::to_string(n) + "</FtpDossier></FTP" + std::to_string(n) + ">";
  }

  // Runs the check with profiles `active` (1 to 4) active, `failing` failing
  // at the write; the lines written in `lines`.
  int run(const std::vector<std::size_t>& active, const std::vector<std::size_t>& failing) {
    std::string config = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Config>";
    // All four profiles are written, so an "inactif" line comes from FtpActif being False and not
    // from an absent element.
    for (int n = 1; n <= 4; ++n) {
      config += profile(n, std::find(active.begin(), active.end(), static_cast<std::size_t>(n)) != active.end());
    }
    config += "</Config>\n";
    EXPECT_TRUE(test::write_file("Config.xml", config));

    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::function<void(ProfileCheck)>>> started;
    std::thread answering;
    const ProfileChecker checker = [&](MessageSender detail_tx, WorkerPlan plan, std::size_t n,
                                       std::function<void(ProfileCheck)> done) {
      (void)detail_tx.send(Log{"FTP" + std::to_string(n) + ": connecting"});
      EXPECT_EQ(plan.profile.remote_folder, "d" + std::to_string(n)) << "the profile's own record";
      std::lock_guard lock(mutex);
      started.emplace_back(n, std::move(done));
      // Nothing answers until the last active profile has started: with {1, 2, 4} the third start
      // releases the answers, in the order 4, 2, 1. A station check that waited for one profile
      // before starting the next would hang here.
      if (started.size() < active.size()) return;
      // The thread reads started without the mutex. That holds because no start is expected after
      // the last active one, and creating the thread orders the earlier insertions before its
      // reads.
      answering = std::thread([&started, &failing] {
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
          ProfileCheck found{"d" + std::to_string(it->first), "", std::nullopt};
          if (std::find(failing.begin(), failing.end(), it->first) != failing.end()) {
            found.failure = CheckFailure{CheckStage::write, OpenFailure::Stage::reach, "550 no"};
          }
          it->second(std::move(found));
        }
      });
    };
    std::FILE* out = std::tmpfile();
    std::FILE* details = std::tmpfile();
    const int status = run_station_check(checker, CheckOutput{out, details});
    // With no active profile no thread is started, hence the test for joinable. Otherwise the join
    // must come before the return: the thread holds started and failing by reference, and
    // destroying a joinable std::thread ends the process.
    if (answering.joinable()) answering.join();
    lines = read_all(out);
    detail_lines = read_all(details);
    std::fclose(out);
    std::fclose(details);
    return status;
  }

  static std::string read_all(std::FILE* file) {
    // A stream just written to needs a repositioning before it may be read; the rewind gives that
    // as well as the start of the text.
    std::rewind(file);
    std::string text;
    // An int, not a char: the bytes of the accented letters come back as positive values and stay
    // distinct from EOF.
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

  std::string lines;
  std::string detail_lines;

 private:
  // Taken when the fixture is constructed, before SetUp changes the folder; reading it any later
  // would record the scratch folder.
  std::filesystem::path previous_ = std::filesystem::current_path();
  testing::ScratchDir scratch_{"orbisk-check"};
};

TEST_F(StationCheck, PrintsOneLinePerProfileInProfileOrderAndPassesOnlyWhenAllDid) {
  EXPECT_EQ(run({1, 2, 4}, {2}), 1);
  EXPECT_EQ(lines,
            "FTP1: OK — connexion, dossier d1, écriture et suppression, site web non vérifié (UrlWeb vide)\n"
            "FTP2: ÉCHEC à l'écriture (550 no) : le compte doit pouvoir écrire dans le dossier d2\n"
            "FTP3: inactif (FtpActif), non vérifié\n"
            "FTP4: OK — connexion, dossier d4, écriture et suppression, site web non vérifié (UrlWeb vide)\n");
  // Details are sent when a profile starts, not when it answers, so they stand in starting order
  // although the answers come in reverse.
  EXPECT_EQ(detail_lines, "détail : FTP1: connecting\ndétail : FTP2: connecting\ndétail : FTP4: connecting\n");

  // Inactive profiles do not count as failures: one active profile that passes is enough for
  // status 0.
  EXPECT_EQ(run({3}, {}), 0);
  EXPECT_NE(lines.find("FTP3: OK — connexion, dossier d3"), std::string::npos) << lines;
}

TEST_F(StationCheck, NoActiveProfileChecksNothingAndFails) {
  EXPECT_EQ(run({}, {}), 1);
  EXPECT_EQ(lines,
            "FTP1: inactif (FtpActif), non vérifié\nFTP2: inactif (FtpActif), non vérifié\n"
            "FTP3: inactif (FtpActif), non vérifié\nFTP4: inactif (FtpActif), non vérifié\n"
            "Aucun profil actif (FtpActif) : rien n'a été vérifié\n");
}

TEST_F(StationCheck, ARefusedConfigIsSaidAndNothingIsChecked) {
  ASSERT_TRUE(test::write_file("Config.xml", std::string_view("<Config><FTP1>")));
  bool checked = false;
  std::FILE* out = std::tmpfile();
  std::FILE* details = std::tmpfile();
  const int status = run_station_check(
      [&](MessageSender, WorkerPlan, std::size_t, std::function<void(ProfileCheck)> done) {
        // Answering all the same lets a check started by mistake finish, so the test fails on the
        // flag instead of waiting forever.
        checked = true;
        done({});
      },
      CheckOutput{out, details});
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(checked);
  EXPECT_EQ(read_all(out), "");
  // rfind from position 0 gives 0 only for a prefix, which leaves the parser's own reason after
  // the bracket free to vary.
  EXPECT_EQ(read_all(details).rfind("[ERREUR] Lecture de Config.xml échouée (", 0), 0u);
  std::fclose(out);
  std::fclose(details);
}

}  // namespace
}  // namespace orbisk
