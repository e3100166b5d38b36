#pragma once
// `orbisk --check`'s look at one active profile, for setting a station up
// and for support: everything the worker will need of the server, tried
// once in order, and the first step that fails named with the station's
// fix for it:
//   connection  connect, secure, log in (the worker's own attempt and lines)
//   folder      enter the remote folder: here a refusal fails, where the
//               worker carries on in the login folder
//   write       store the probe file (probe_file.hpp)
//   web         with a web address, fetch the probe there
//   removal     remove the probe, as the rolling set's turn will need
// then goodbye. Each step is bounded by the timings, the fetch by the web
// check's limit; nothing in the station folder or the rolling set changes,
// and the probe is removed whatever happened once it was stored.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/message_channel.hpp"
#include "transfer/timings.hpp"
#include "transfer/transfer.hpp"
#include "upload/profile_worker.hpp"

namespace orbisk {

enum class CheckStage { connection, folder, write, web, removal };

struct CheckFailure {
  CheckStage stage = CheckStage::connection;
  // Connection only: which part of the opening failed.
  OpenFailure::Stage opening = OpenFailure::Stage::reach;
  std::string reason;  // the client's or the web check's words
};

struct ProfileCheck {
  std::string remote_folder;  // the profile's; empty: the login folder
  std::string web_address;    // the profile's UrlWeb; empty: not looked at
  std::optional<CheckFailure> failure;  // none: every step worked
};

// The check's one line for profile `n`:
//   "FTP1: OK — connexion, dossier sstv, écriture, site web https://…/sstv/"
//   "FTP2: ÉCHEC à la connexion (Login échoué : 530 …) : vérifiez FtpUser et FtpPassw"
// and likewise for each other stage (see the table in profile_check.cpp).
std::string check_line(std::size_t n, const ProfileCheck& check);

// "FTP{n}: inactif (FtpActif), non vérifié"
std::string inactive_line(std::size_t n);

// Runs the steps above for `profile`; the connection's journal lines go to
// `detail_tx`. Never throws.
asio::awaitable<ProfileCheck> check_profile(FtpProfile profile, ProfileSettings site, std::size_t profile_number,
                                            MessageSender detail_tx, Timings timings = {},
                                            WorkerServices services = {});

}  // namespace orbisk
