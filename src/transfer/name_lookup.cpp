#include "transfer/name_lookup.hpp"

#include <asio/io_context.hpp>

#include <utility>

namespace orbisk {

LookUp system_look_up() {
  return [](const std::string& host, std::uint16_t port) -> Expected<Endpoints, std::error_code> {
    // The synchronous resolver calls getaddrinfo on this very thread.
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    std::error_code error;
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service, error);
    if (error) return unexpected(error);
    Endpoints endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
  };
}

Resolve resolve_through(BlockingWork& work, LookUp look_up, std::chrono::milliseconds limit) {
  return [&work, look_up = std::move(look_up), limit](std::string host,
                                                      std::uint16_t port) -> asio::awaitable<Expected<Endpoints, std::error_code>> {
    // (Named first: GCC 12 destroys some temporaries of a co_await
    // expression twice.)
    auto call = [look_up, host = std::move(host), port] { return look_up(host, port); };
    auto looked_up = co_await work.run(std::move(call), limit);
    if (!looked_up) co_return unexpected(std::make_error_code(std::errc::timed_out));
    co_return std::move(*looked_up);
  };
}

}  // namespace orbisk
