#include "transfer/tcp_connect.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>

#include "common/deadline.hpp"
#include "transfer/transfer_errors.hpp"

namespace orbisk {

using asio::ip::tcp;

std::string address_text(std::string_view host, std::uint16_t port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                   : fmt::format("{}:{}", host, port);
}

std::string without_brackets(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Resolve resolve_or_own(Resolve resolve, std::optional<BlockingWork>& own, std::chrono::milliseconds limit) {
  if (resolve) return resolve;
  own.emplace();
  return resolve_through(*own, system_look_up(), limit);
}

asio::awaitable<TransferResult> connect_tcp(tcp::socket& socket, const std::string& host, std::uint16_t port,
                                            std::string_view shown, const Resolve& resolve,
                                            std::chrono::milliseconds limit) {
  auto resolved = co_await resolve(host, port);
  if (!resolved && resolved.error() == std::errc::timed_out) {
    co_return unexpected(connection_error(asio::error::timed_out));
  }
  if (!resolved || resolved->empty()) co_return unexpected(invalid_address(shown));

  std::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : *resolved) {
    std::error_code ignored;
    socket.close(ignored);
    last = co_await within(deadline_after(limit), socket.async_connect(endpoint, as_values));
    if (!last) break;
  }
  if (last) co_return unexpected(connection_error(last));

  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return TransferResult{};
}

}  // namespace orbisk
