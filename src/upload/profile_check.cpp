/*
 * Tries a profile's server settings in one session and turns the result into a single French line
 * for the station. check_profile builds a ProfileChecker, whose run opens the connection, enters
 * the folder, has the probe file stored, fetched and removed, then closes the session. The first
 * failure in that order comes back as a CheckFailure, and none means success. check_line later
 * words it from the ProfileCheck alone, so whatever the line needs must be kept there.
 */
#include "upload/profile_check.hpp"

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <utility>

#include "transfer/blocking_work.hpp"
#include "upload/probe_file.hpp"
#include "upload/server_connection.hpp"
#include "web/web_address.hpp"

namespace orbisk {
namespace {

// ----------------------------------------------------------------------------
// The lines: where it failed, and what a station can change about it
// ----------------------------------------------------------------------------

// What went wrong in the opening, and the setting that is most often the cause.
struct OpeningWords {
  OpenFailure::Stage stage;
  std::string_view what;
  std::string_view fix;
};

constexpr OpeningWords opening_words[] = {
    {OpenFailure::Stage::reach, "Serveur inaccessible", "vérifiez FtpAdress et que le serveur est joignable"},
    {OpenFailure::Stage::secure, "Erreur TLS", "vérifiez FtpSecure et le certificat du serveur"},
    {OpenFailure::Stage::host_key, "Clé du serveur refusée",
     "la clé du serveur doit être celle que known_hosts connaît"},
    {OpenFailure::Stage::login, "Login échoué", "vérifiez FtpUser et FtpPassw"},
};

// A stage without a row in the table gets the first row's words, so that row should stay the most
// general one.
const OpeningWords& words_for(OpenFailure::Stage stage) {
  for (const auto& words : opening_words) {
    if (words.stage == stage) return words;
  }
  return opening_words[0];
}

// Worded to follow "dans le" in the failure lines and to stand alone in the OK line: an empty
// folder gives "dossier de connexion", "sstv" gives "dossier sstv".
std::string folder_words(const std::string& remote_folder) {
  return remote_folder.empty() ? std::string("dossier de connexion") : fmt::format("dossier {}", remote_folder);
}

std::string failure_line(std::size_t n, const ProfileCheck& check, const CheckFailure& failure) {
  switch (failure.stage) {
    case CheckStage::connection: {
      const OpeningWords& words = words_for(failure.opening);
      return fmt::format("FTP{}: ÉCHEC à la connexion ({} : {}) : {}", n, words.what, failure.reason, words.fix);
    }
    // The folder is printed as it is, since this stage is only tried when the profile names one.
    case CheckStage::folder:
      return fmt::format("FTP{}: ÉCHEC au dossier {} ({}) : le dossier FtpDossier doit exister sur le serveur", n,
                         check.remote_folder, failure.reason);
    case CheckStage::write:
      return fmt::format("FTP{}: ÉCHEC à l'écriture ({}) : le compte doit pouvoir écrire dans le {}", n,
                         failure.reason, folder_words(check.remote_folder));
    case CheckStage::web:
      return fmt::format("FTP{}: ÉCHEC au site web {} ({}) : UrlWeb doit montrer le dossier distant", n,
                         check.web_address, failure.reason);
    case CheckStage::removal:
      return fmt::format("FTP{}: ÉCHEC à la suppression ({}) : le compte doit pouvoir supprimer et renommer dans le {}",
                         n, failure.reason, folder_words(check.remote_folder));
  }
  // Each CheckStage returns above; this is left for a value outside the enumeration.
  return {};
}

// ----------------------------------------------------------------------------
// The steps
// ----------------------------------------------------------------------------

CheckFailure failed_at(CheckStage stage, std::string reason) {
  // For the stages after the connection: the opening part is a filler, which failure_line reads
  // only for CheckStage::connection.
  return CheckFailure{stage, OpenFailure::Stage::reach, std::move(reason)};
}

class ProfileChecker {
 public:
  ProfileChecker(FtpProfile profile, std::size_t n, MessageSender detail_tx, Timings timings,
                 WorkerServices services)
      : profile_(std::move(profile)), n_(n), detail_tx_(std::move(detail_tx)), timings_(timings),
        services_(std::move(services)), files_(services_.abandon_budget), lookups_(services_.abandon_budget) {}

  // A failed opening returns at once, with no session to close. Once open, the session is closed
  // whatever the steps found, and the result of the close is ignored so that it cannot hide
  // theirs.
  asio::awaitable<std::optional<CheckFailure>> run(const std::string& web_address) {
    auto opened = co_await attempt_connection(slot_, profile_, detail_tx_, n_, timings_,
                                              probe_session_context(services_, lookups_, files_, timings_));
    if (!opened) {
      co_return CheckFailure{CheckStage::connection, opened.error().stage, std::move(opened.error().text)};
    }
    auto failure = co_await steps_in_session(web_address);
    (void)co_await slot_.session->close();
    co_return failure;
  }

 private:
  asio::awaitable<std::optional<CheckFailure>> steps_in_session(const std::string& web_address) {
    if (!profile_.remote_folder.empty()) {
      auto entered = co_await slot_.session->enter_folder(profile_.remote_folder);
      if (!entered) co_return failed_at(CheckStage::folder, std::move(entered.error().text));
    }
    const ProbeFile file = new_probe_file();
    std::optional<std::string> address;
    std::optional<std::string> address_fault;
    if (!web_address.empty()) {
      auto joined = web::joined_address(web_address, file.name);
      if (joined) {
        address = std::move(*joined);
      } else {
        // Kept for later instead of returned here: the probe is still stored and removed without
        // an address, so a write failure is reported ahead of an unusable web address.
        address_fault = std::move(joined.error());
      }
    }
    ProbeOutcome outcome = co_await store_look_and_remove(*slot_.session, file, address, files_, timings_);
    // All the probe's steps have run by now, and the order of these tests decides which failure is
    // named. If the store worked, the look found nothing and the removal was refused, only the web
    // failure is reported. The removal is judged last because its result says little when the
    // store failed.
    if (!outcome.stored) co_return failed_at(CheckStage::write, std::move(outcome.stored.error().text));
    if (address_fault) co_return failed_at(CheckStage::web, std::move(*address_fault));
    // No sighting means that no address was given, which is not a failure.
    if (outcome.sighting && outcome.sighting->outcome != web::PictureSighting::Outcome::visible) {
      co_return failed_at(CheckStage::web, outcome.sighting->reason.empty() ? std::string("interrompu")
                                                                            : std::move(outcome.sighting->reason));
    }
    if (!outcome.removed) co_return failed_at(CheckStage::removal, std::move(outcome.removed.error().text));
    co_return std::nullopt;
  }

  const FtpProfile profile_;
  const std::size_t n_;
  const MessageSender detail_tx_;
  const Timings timings_;
  // Must stay above files_ and lookups_: members are initialised in the order of declaration, and
  // both read their budget from it.
  const WorkerServices services_;
  BlockingWork files_;
  BlockingWork lookups_;
  // Declared last so that it is destroyed first: the session it holds was opened with a context
  // that uses files_ and lookups_.
  ConnectionSlot slot_;
};

}  // namespace

std::string check_line(std::size_t n, const ProfileCheck& check) {
  if (check.failure) return failure_line(n, check, *check.failure);
  const std::string web = check.web_address.empty() ? std::string("site web non vérifié (UrlWeb vide)")
                                                    : fmt::format("site web {}", check.web_address);
  return fmt::format("FTP{}: OK — connexion, {}, écriture et suppression, {}", n, folder_words(check.remote_folder),
                     web);
}

std::string inactive_line(std::size_t n) { return fmt::format("FTP{}: inactif (FtpActif), non vérifié", n); }

asio::awaitable<ProfileCheck> check_profile(FtpProfile profile, ProfileSettings site, std::size_t profile_number,
                                            MessageSender detail_tx, Timings timings, WorkerServices services) {
  // Copies the folder and address before the profile is moved into the checker below.
  ProfileCheck check{profile.remote_folder, site.web_address, std::nullopt};
  // Whatever is thrown becomes a failure in the result, so the caller still has a line to show for
  // this profile.
  try {
    ProfileChecker checker(std::move(profile), profile_number, std::move(detail_tx), timings, std::move(services));
    check.failure = co_await checker.run(site.web_address);
  } catch (const std::exception& fault) {
    check.failure = failed_at(CheckStage::connection, fault.what());
  } catch (...) {
    check.failure = failed_at(CheckStage::connection, "erreur inattendue");
  }
  co_return check;
}

}  // namespace orbisk
