#include "transfer/transfer.hpp"

#include <utility>

namespace orbisk {

asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> MemorySource::next_piece() {
  co_return std::exchange(bytes_, {});
}

}  // namespace orbisk
