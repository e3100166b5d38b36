#pragma once
// The FTP client's failure value: the exact text the journal shows inside
// its parentheses (see ftp_client.hpp for the forms it takes).

#include <string>

#include "common/expected.hpp"

namespace orbisk::ftp {

struct Error {
  std::string text;
};

using Result = Expected<void, Error>;

}  // namespace orbisk::ftp
