/*
 * Turns a parsed address and a profile into an open session, choosing the client and its security
 * from the address's protocol.
 */
#include "upload/session_opener.hpp"

#include "ftp/ftp_session.hpp"

namespace orbisk {

asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_transfer_session(
    const ServerAddress& address, const FtpProfile& profile, Timings timings, Resolve resolve, ServerQuirks quirks) {
  // (Arguments are named first: GCC 12 destroys some temporaries of a
  // co_await expression twice.)
  ftp::Login login{profile.FtpUser, profile.FtpPassw};
  switch (address.protocol) {
    case Protocol::ftp:
    case Protocol::ftps_implicit: {
      ftp::Destination destination{address.connect_address, address.server_name, ftp::Security::implicit_tls};
      // The profile's flag counts only for a plain FTP address; an implicit FTPS one keeps
      // implicit_tls whatever the flag says.
      if (address.protocol == Protocol::ftp) {
        destination.security = parse_flag(profile.FtpSecure) ? ftp::Security::explicit_tls : ftp::Security::plain;
      }
      co_return co_await ftp::open_session(std::move(destination), std::move(login), timings, std::move(resolve),
                                           quirks);
    }
    case Protocol::sftp:
      break;
  }
  // Reached for SFTP without any connection being tried; the reach stage makes it read as an
  // unreachable server in the journal.
  co_return unexpected(OpenFailure{OpenFailure::Stage::reach, "SFTP is not part of this build"});
}

}  // namespace orbisk
