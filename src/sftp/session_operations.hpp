#pragma once
// The SFTP session's operations (folders, probes, stores, changes, the
// keep-alive, recover() and the goodbye) on a connection that the opening
// has brought as far as a started SFTP channel. What each one sends, and
// how it is bounded and cancelled, is described in sftp_session.hpp.

#include <cstddef>
#include <memory>

#include "sftp/sftp_channel.hpp"
#include "sftp/ssh_link.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::sftp {

// The session on `link`, whose SFTP channel `sftp` has exchanged versions.
// `posix_rename`: the server offers posix-rename@openssh.com.
std::unique_ptr<TransferSession> make_sftp_session(std::unique_ptr<SshLink> link, std::unique_ptr<SftpChannel> sftp,
                                                   bool posix_rename, ProtocolTrace* trace,
                                                   std::size_t profile_number);

}  // namespace orbisk::sftp
