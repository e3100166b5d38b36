/*
 * Turns a server address and a profile into an open session by switching on the protocol and
 * awaiting the FTP or SFTP opener, whose result or failure is passed on unchanged. The context is
 * taken by value, so its name resolver can be moved into that one opener.
 */
#include "protocols/session_opener.hpp"

#include "ftp/ftp_session.hpp"
#include "platform/ssh_user.hpp"
#include "sftp/sftp_session.hpp"

namespace orbisk {

SshUser system_ssh_user() { return SshUser{platform::user_ssh_folder(), platform::ssh_agent_address()}; }

asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_transfer_session(
    const ServerAddress& address, const FtpProfile& profile, Timings timings, SessionContext context) {
  // (Arguments are named first: GCC 12 destroys some temporaries of a
  // co_await expression twice.)
  switch (address.protocol) {
    case Protocol::ftp:
    case Protocol::ftps_implicit: {
      ftp::Login login{profile.user, profile.password};
      ftp::Destination destination{address.connect_address, address.server_name, ftp::Security::implicit_tls};
      // Implicit TLS is the starting value and stands for ftps_implicit; only ftp replaces it, so
      // the profile's explicit_tls flag has no effect on an implicit address.
      if (address.protocol == Protocol::ftp) {
        destination.security = parse_flag(profile.explicit_tls) ? ftp::Security::explicit_tls : ftp::Security::plain;
      }
      const SessionTrace trace(context.trace, context.profile_number);
      co_return co_await ftp::open_session(std::move(destination), std::move(login), timings,
                                           std::move(context.resolve), context.quirks, trace);
    }
    case Protocol::sftp: {
      sftp::Login login{profile.user, profile.password, context.ssh.folder, context.ssh.agent};
      std::string host = address.host;
      co_return co_await sftp::open_session(std::move(host), address.port, std::move(login), timings,
                                            std::move(context.resolve), context.trace, context.profile_number,
                                            context.files);
    }
  }
  // Reached only when the protocol holds a value that matches no case above, since each case
  // returns.
  co_return unexpected(OpenFailure{OpenFailure::Stage::reach, "unknown protocol"});
}

}  // namespace orbisk
