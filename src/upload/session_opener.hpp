#pragma once
// The one place that knows which protocols there are: opens the session the
// profile's address asks for (see server_address.hpp). Everything else in
// the engine works through TransferSession.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "common/expected.hpp"
#include "config/config.hpp"
#include "upload/name_lookup.hpp"
#include "upload/server_address.hpp"
#include "upload/timings.hpp"
#include "upload/transfer.hpp"

namespace orbisk {

asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_transfer_session(
    const ServerAddress& address, const FtpProfile& profile, Timings timings, Resolve resolve, ServerQuirks quirks);

}  // namespace orbisk
