#pragma once
// The settings tab's "Tester": whether what goes into the profile's remote
// folder shows at its web address, before any capture is published. A
// session of its own (the connection lines as a worker says them) stores a
// small file under a name of its own ("orbisk-essai-{n}.txt") in the remote
// folder, fetches it at the web address, removes it and says goodbye; the
// outcome is said with the web check's lines, for that file's address:
// "FTP{n}: [SUCCÈS] Image visible sur {address}" or
// "FTP{n}: [ERREUR] Image absente du site ({address} : {reason})", the
// reason being the server's when the file could not even be stored.
//
// Every step is bounded by the profile's timings; nothing in the rolling
// set, the station folder or the watched folder is touched, and the file
// is removed whatever the fetch found.

#include <asio/awaitable.hpp>
#include <cstddef>

#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/message_channel.hpp"
#include "transfer/timings.hpp"
#include "upload/profile_worker.hpp"

namespace orbisk {

asio::awaitable<void> probe_site(MessageSender ui_tx, FtpProfile profile, ProfileSettings site,
                                 std::size_t profile_number, Timings timings = {}, WorkerServices services = {});

}  // namespace orbisk
