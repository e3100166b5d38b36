#include "sftp/sftp_session.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <optional>
#include <utility>

#include "sftp/host_key_check.hpp"
#include "sftp/known_hosts.hpp"
#include "sftp/session_operations.hpp"
#include "sftp/sftp_channel.hpp"
#include "sftp/sftp_protocol.hpp"
#include "sftp/ssh_link.hpp"
#include "sftp/ssh_login.hpp"
#include "transfer/exception_guard.hpp"
#include "transfer/tcp_connect.hpp"
#include "transfer/transfer_errors.hpp"

namespace orbisk::sftp {
namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// What an opening was given, and the connection it has built so far. The
// stages below run in turn on the new session's strand, each one reporting
// the failures of its own stage.
struct Opening {
  std::string host;  // without brackets
  std::uint16_t port = 22;
  Login login;
  Timings timings;
  Resolve resolve;
  ProtocolTrace* trace = nullptr;
  std::size_t profile_number = 0;
  BlockingWork& files;  // known_hosts and the key files, off the runtime's threads
  std::unique_ptr<SshLink> link;

  SessionTrace traced() const { return SessionTrace(trace, profile_number); }
};

// The outcome of an opening, default-constructible for co_spawn.
struct Opened {
  std::unique_ptr<TransferSession> session;
  std::optional<OpenFailure> failure;
};

Opened failed(OpenFailure failure) { return Opened{nullptr, std::move(failure)}; }

OpenFailure reach_failure(std::string text) { return OpenFailure{OpenFailure::Stage::reach, std::move(text)}; }

// Read before connecting: a file that cannot be read fails the opening
// without a word to the server.
awaitable<Expected<std::string, OpenFailure>> read_known_hosts(const Opening& opening,
                                                               const std::filesystem::path& file) {
  auto text = co_await read_small_file(opening.files, file, opening.timings.file_limit);
  if (!text) {
    co_return unexpected(OpenFailure{OpenFailure::Stage::host_key,
                                     fmt::format("Cannot read {}: {}", file.string(), text.error().message())});
  }
  co_return std::move(*text);
}

// The TCP connection, and the libssh2 session on it.
awaitable<std::optional<OpenFailure>> connect(Opening& opening, Strand strand) {
  opening.link = std::make_unique<SshLink>(std::move(strand), opening.timings);
  if (auto connected = co_await opening.link->connect(opening.host, opening.port, opening.resolve); !connected) {
    co_return reach_failure(std::move(connected.error()));
  }
  opening.traced().record(ProtocolTrace::Direction::event,
                       fmt::format("connected to {}", known_hosts_name(opening.host, opening.port)));
  co_return std::nullopt;
}

// SSH's banner and key exchange, asking first for the host key types
// known_hosts records for this server. No banner: what answered is no SSH
// server (reach); a banner and then a failure: the key exchange (secure).
awaitable<std::optional<OpenFailure>> exchange_keys(Opening& opening, const KnownHosts& known) {
  SshLink& link = *opening.link;
  auto* session = link.session();
  const auto sock = link.socket_handle();
  libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY,
                              known.preferred_algorithms(known_hosts_name(opening.host, opening.port)).c_str());
  auto shaken = co_await link.drive([session, sock] { return libssh2_session_handshake(session, sock); },
                                    Clock::now() + opening.timings.reply_limit);
  const char* banner = libssh2_session_banner_get(session);
  if (!shaken || *shaken != 0) {
    const std::string why = shaken ? link.last_error() : shaken.error().message();
    if (banner == nullptr) co_return reach_failure(connection_error(why).text);
    co_return OpenFailure{OpenFailure::Stage::secure, fmt::format("Secure error: {}", why)};
  }
  opening.traced().record(ProtocolTrace::Direction::received,
                          fmt::format("server {}", banner != nullptr ? banner : "?"));
  co_return std::nullopt;
}

awaitable<std::optional<OpenFailure>> authenticate(Opening& opening) {
  auto logged_in = co_await log_in(*opening.link, opening.login, opening.files, opening.timings.file_limit);
  if (!logged_in) co_return OpenFailure{OpenFailure::Stage::login, std::move(logged_in.error())};
  opening.traced().record(ProtocolTrace::Direction::event,
                       fmt::format("logged in as {} with {}", opening.login.user, *logged_in));
  co_return std::nullopt;
}

// A session channel running the "sftp" subsystem, by `deadline`.
awaitable<Expected<LIBSSH2_CHANNEL*, OpenFailure>> open_subsystem(SshLink& link, Clock::time_point deadline) {
  auto* session = link.session();
  LIBSSH2_CHANNEL* channel = nullptr;
  auto opened = co_await link.drive(
      [&]() -> long {
        channel = libssh2_channel_open_session(session);
        return channel != nullptr ? 0 : libssh2_session_last_errno(session);
      },
      deadline);
  if (!opened || *opened != 0) {
    co_return unexpected(reach_failure(
        connection_error(fmt::format("no session channel: {}", opened ? link.last_error() : opened.error().message()))
            .text));
  }
  // The server's error output, if it ever writes some, is thrown away
  // rather than left to fill the channel's window.
  libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  auto subsystem = co_await link.drive([channel] { return libssh2_channel_subsystem(channel, "sftp"); }, deadline);
  if (!subsystem || *subsystem != 0) {
    co_return unexpected(reach_failure(connection_error(fmt::format(
        "the server refused SFTP: {}", subsystem ? link.last_error() : subsystem.error().message())).text));
  }
  co_return channel;
}

// The SFTP channel: its subsystem, then INIT and the server's VERSION, which
// must be 3. The session is made on it.
awaitable<Opened> open_sftp_channel(Opening& opening) {
  const auto deadline = Clock::now() + opening.timings.reply_limit;
  auto channel = co_await open_subsystem(*opening.link, deadline);
  if (!channel) co_return failed(std::move(channel.error()));
  auto sftp = std::make_unique<SftpChannel>(*opening.link, *channel, opening.trace, opening.profile_number);
  auto version = co_await sftp->start(deadline);
  if (!version) {
    co_return failed(reach_failure(version.error() == std::errc::bad_message
                                       ? std::string("Response contains an invalid syntax")
                                       : connection_error(version.error()).text));
  }
  if (version->version != protocol_version) {
    co_return failed(reach_failure(
        connection_error(fmt::format("the server speaks SFTP version {}, not 3", version->version)).text));
  }
  const bool posix_rename = version->extensions.count(posix_rename_extension) != 0;
  co_return Opened{make_sftp_session(std::move(opening.link), std::move(sftp), posix_rename, opening.trace,
                                     opening.profile_number),
                   std::nullopt};
}

// The stages in order: known_hosts read, connection, key exchange, host
// key, login, SFTP channel.
awaitable<Opened> open_in_stages(Opening& opening, Strand strand) {
  const auto known_hosts_file = opening.login.ssh_folder / "known_hosts";
  auto known_text = co_await read_known_hosts(opening, known_hosts_file);
  if (!known_text) co_return failed(std::move(known_text.error()));
  if (auto failure = co_await connect(opening, std::move(strand))) co_return failed(std::move(*failure));
  const KnownHosts known(opening.link->session(), *known_text);
  if (auto failure = co_await exchange_keys(opening, known)) co_return failed(std::move(*failure));
  const CheckedServer server{opening.host, opening.port, opening.login.user, known_hosts_file};
  if (auto failure = check_host_key(opening.link->session(), known, server, opening.traced())) {
    co_return failed(std::move(*failure));
  }
  if (auto failure = co_await authenticate(opening)) co_return failed(std::move(*failure));
  co_return co_await open_sftp_channel(opening);
}

awaitable<Opened> open_on_strand(Strand strand, std::string host, std::uint16_t port, Login login, Timings timings,
                                 Resolve resolve, ProtocolTrace* trace, std::size_t profile_number,
                                 BlockingWork* given_files) {
  std::optional<BlockingWork> own_files;
  if (given_files == nullptr) own_files.emplace();
  std::optional<BlockingWork> own_lookups;
  resolve = resolve_or_own(std::move(resolve), own_lookups, timings.connect_limit);
  Opening opening{without_brackets(std::move(host)),
                  port,
                  std::move(login),
                  timings,
                  std::move(resolve),
                  trace,
                  profile_number,
                  given_files != nullptr ? *given_files : *own_files,
                  nullptr};
  co_return co_await open_in_stages(opening, std::move(strand));
}

}  // namespace

awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_session(
    std::string host, std::uint16_t port, Login login, Timings timings, Resolve resolve, ProtocolTrace* trace,
    std::size_t profile_number, BlockingWork* files) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto opened = co_await caught(asio::co_spawn(strand,
                                               open_on_strand(strand, std::move(host), port, std::move(login), timings,
                                                              std::move(resolve), trace, profile_number, files),
                                               asio::use_awaitable));
  if (!opened) co_return unexpected(reach_failure(std::move(opened.error().error.text)));
  if (opened->failure) co_return unexpected(std::move(*opened->failure));
  co_return std::move(opened->session);
}

}  // namespace orbisk::sftp
