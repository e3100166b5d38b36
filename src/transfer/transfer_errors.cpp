#include "transfer/transfer_errors.hpp"

#include <fmt/format.h>

namespace orbisk {

TransferError connection_error(std::error_code error) { return connection_error(error.message()); }

TransferError connection_error(std::string_view text) {
  return TransferError{fmt::format("Connection error: {}", text)};
}

TransferError invalid_address(std::string_view address) {
  return TransferError{fmt::format("Invalid address: {}", address)};
}

}  // namespace orbisk
