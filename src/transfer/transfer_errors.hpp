#pragma once
// The texts of the failures every protocol shares. Each is what the journal
// shows inside the parentheses of its line, so they stay exactly as they
// are: stations and their support read them.

#include <string_view>
#include <system_error>

#include "transfer/transfer.hpp"

namespace orbisk {

// "Connection error: {the system's text}".
TransferError connection_error(std::error_code error);
// "Connection error: {text}", for a failure that has no error code (an
// exception's own words, a library that could not start).
TransferError connection_error(std::string_view text);
// "Invalid address: {address}": the name has no address to connect to.
TransferError invalid_address(std::string_view address);

}  // namespace orbisk
