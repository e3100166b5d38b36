#pragma once
// The FTP client's failure value (a TransferError: the exact text the
// journal shows inside its parentheses; see ftp_client.hpp for the forms it
// takes), and the makers of the texts that more than one part of the client
// gives.

#include <string>
#include <system_error>

#include "common/expected.hpp"
#include "ftp/ftp_reply.hpp"
#include "transfer/transfer.hpp"
#include "transfer/transfer_errors.hpp"

struct ssl_st;

namespace orbisk::ftp {

using Error = TransferError;
using Result = TransferResult;

// Why a connection could not be opened, and whether TLS failed (implicit
// FTPS secures the connection before its welcome).
struct OpeningFailure {
  Error error;
  bool securing = false;
};

// "Invalid response: [{code}] {text}".
Error invalid_response(const Reply& reply);
// OpenSSL's words for a TLS failure, with the certificate check's own reason
// when that is what failed ("certificate verify failed: hostname mismatch").
Error secure_error(std::error_code ec, ssl_st* ssl);
// A data connection's failure: a TLS one or a socket one.
Error transfer_error(std::error_code ec, ssl_st* ssl);

}  // namespace orbisk::ftp
