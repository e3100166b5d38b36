#pragma once
// How each kind of test server is started: what it needs on this machine,
// the account it logs in, and its configuration files and command line,
// written into the server's scratch folder. FtpTestServer (ftp_servers.hpp)
// owns the process; this only prepares it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "integration/support/ftp_servers.hpp"

namespace orbisk::test {

// Where one server lives: decided once, kept across restarts.
struct ServerSite {
  FtpServerOptions options;  // with a CA whenever options.security is TLS
  std::filesystem::path scratch;
  std::filesystem::path root;
  std::uint16_t port = 0;
  std::uint16_t passive_low = 0;
  std::uint16_t passive_high = 0;
};

// Who logs in, and which local account the sessions run as (and so must own
// the FTP root); no account for pyftpdlib, which runs as the test does.
struct ServerAccount {
  std::string user;
  std::string password;
  std::optional<uid_t> session_uid;
  std::optional<gid_t> session_gid;
};

struct LaunchPlan {
  std::vector<std::string> argv;
  std::vector<std::string> environment;     // "NAME=value", for the server only
  std::vector<std::filesystem::path> logs;  // the server's own logs, for output()
};

// Empty when `kind` can run here; otherwise why not.
std::string launch_unavailable_reason(FtpServerKind kind);

Expected<ServerAccount, std::string> server_account(FtpServerKind kind);

// Writes the server's configuration (and its user database) into
// site.scratch and returns how to start it.
Expected<LaunchPlan, std::string> prepare_launch(const ServerSite& site, const ServerAccount& account);

}  // namespace orbisk::test
