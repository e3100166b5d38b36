// Records what the integration tests' SFTP servers answer, byte for byte, as
// seeds for the SFTP packet reader's fuzz target (fuzz/sftp_packet_fuzz.cpp):
// the answers a real server gives are where hostile ones start from.
//
//   sftp_answer_recorder <output folder>
//
// For each server (sshd's internal-sftp, ProFTPD's mod_sftp) it logs in with
// the run's client key through libssh2 (not through the client under test,
// whose reader the seeds are for), sends a fixed series of requests one at a
// time, and writes into the folder
//   <server>_session        every byte of the SFTP stream as it arrived
//                           (VERSION first, as a session reads it)
//   <server>_<answer>       each answer alone, one packet
//   <server>_<answer>_cut   two STATUS answers cut short the way early
//                           servers send them, which neither server here
//                           does: without the language tag, and with
//                           neither message nor tag
// The series asks for every kind of answer: VERSION with its extensions,
// HANDLE, STATUS (success, errors, end of file), ATTRS of a folder and a
// file, DATA, NAME (a path and a folder's listing), an extension's reply.
// Needs what the SFTP integration tests need (root, the unpacked servers).

#include <arpa/inet.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "integration/support/sftp_servers.hpp"
#include "sftp/sftp_protocol.hpp"
#include "support/file_contents.hpp"

namespace {

namespace fs = std::filesystem;
namespace sftp = orbisk::sftp;
using orbisk::Expected;
using orbisk::test::write_file;
using orbisk::unexpected;

constexpr long call_limit_ms = 10'000;               // each blocking libssh2 call
constexpr std::size_t longest_answer = 256 * 1024;   // a packet beyond it ends the run
constexpr int reads_per_answer = 1000;               // bound on the reads one answer may take

// Requests the client under test never sends, built here: OPEN for
// reading, READ, FSTAT, OPENDIR, READDIR, REALPATH, MKDIR and extensions
// by name.
class Request {
 public:
  Request(std::uint8_t type, std::uint32_t id) {
    bytes_.resize(4);
    bytes_.push_back(static_cast<char>(type));
    u32(id);
  }
  Request& u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(value >> shift));
    return *this;
  }
  Request& u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value >> 32));
    return u32(static_cast<std::uint32_t>(value));
  }
  Request& string(std::string_view text) {
    u32(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
    return *this;
  }
  std::string done() {
    const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) bytes_[i] = static_cast<char>(length >> (24 - 8 * i));
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

namespace type {
constexpr std::uint8_t open = 3;
constexpr std::uint32_t open_read_flag = 0x01;  // SSH_FXF_READ
constexpr std::uint8_t read = 5;
constexpr std::uint8_t fstat = 8;
constexpr std::uint8_t opendir = 11;
constexpr std::uint8_t readdir = 12;
constexpr std::uint8_t mkdir = 14;
constexpr std::uint8_t realpath = 16;
constexpr std::uint8_t extended = 200;
}  // namespace type

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// `packet` cut to its first `body_length` bytes after the length field,
// with the length that says so.
std::string cut(std::string_view packet, std::uint32_t body_length) {
  std::string shorter(packet.substr(0, 4 + body_length));
  for (std::size_t i = 0; i < 4; ++i) shorter[i] = static_cast<char>(body_length >> (24 - 8 * i));
  return shorter;
}

// One logged-in SFTP channel, blocking, with every call bounded.
class Recorder {
 public:
  ~Recorder() {
    if (channel_ != nullptr) libssh2_channel_free(channel_);
    if (session_ != nullptr) {
      libssh2_session_disconnect(session_, "recorded");
      libssh2_session_free(session_);
    }
    if (socket_ >= 0) ::close(socket_);
  }

  Expected<void, std::string> open(const orbisk::test::SftpTestServer& server) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return unexpected(std::string("cannot connect to the server"));
    }
    session_ = libssh2_session_init();
    if (session_ == nullptr) return unexpected(std::string("libssh2_session_init failed"));
    libssh2_session_set_blocking(session_, 1);
    libssh2_session_set_timeout(session_, call_limit_ms);
    if (libssh2_session_handshake(session_, socket_) != 0) return failure("handshake");
    const std::string public_key = server.client_key().string() + ".pub";
    if (libssh2_userauth_publickey_fromfile(session_, server.user().c_str(), public_key.c_str(),
                                            server.client_key().c_str(), "") != 0) {
      return failure("key login");
    }
    channel_ = libssh2_channel_open_session(session_);
    if (channel_ == nullptr) return failure("session channel");
    if (libssh2_channel_subsystem(channel_, "sftp") != 0) return failure("sftp subsystem");
    return {};
  }

  // Sends one request and returns the one packet that answers it.
  Expected<std::string, std::string> ask(std::string_view request) {
    for (std::size_t at = 0; at < request.size();) {
      const auto sent = libssh2_channel_write(channel_, request.data() + at, request.size() - at);
      if (sent <= 0) return failure("write");
      at += static_cast<std::size_t>(sent);
    }
    std::string packet;
    for (int reads = 0; reads < reads_per_answer; ++reads) {
      if (packet.size() >= 4) {
        const std::size_t length = u32_at(packet, 0);
        if (length > longest_answer) return unexpected(std::string("answer too long"));
        if (packet.size() >= 4 + length) {
          if (packet.size() > 4 + length) return unexpected(std::string("more than one answer to one request"));
          stream_ += packet;
          return packet;
        }
      }
      char buffer[16 * 1024];
      const std::size_t wanted =
          packet.size() < 4 ? 4 - packet.size() : std::min(sizeof buffer, 4 + u32_at(packet, 0) - packet.size());
      const auto count = libssh2_channel_read(channel_, buffer, wanted);
      if (count <= 0) return failure("read");
      packet.append(buffer, static_cast<std::size_t>(count));
    }
    return unexpected(std::string("answer not complete after too many reads"));
  }

  // Every byte received so far, in order.
  const std::string& stream() const { return stream_; }

 private:
  orbisk::Unexpected<std::string> failure(std::string_view what) const {
    char* message = nullptr;
    libssh2_session_last_error(session_, &message, nullptr, 0);
    return unexpected(std::string(what) + ": " + (message != nullptr ? message : "unknown error"));
  }

  int socket_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  std::string stream_;
};

// The handle a HANDLE packet holds.
Expected<std::string, std::string> handle_of(std::string_view packet) {
  if (packet.size() < 13 || static_cast<std::uint8_t>(packet[4]) != static_cast<std::uint8_t>(sftp::PacketType::handle)) {
    return unexpected(std::string("expected a HANDLE answer"));
  }
  const std::size_t length = u32_at(packet, 9);
  if (packet.size() < 13 + length) return unexpected(std::string("HANDLE cut short"));
  return std::string(packet.substr(13, length));
}

Expected<void, std::string> record(orbisk::test::SftpServerKind kind, const fs::path& folder) {
  const std::string prefix(orbisk::test::to_string(kind));
  auto started = orbisk::test::SftpTestServer::start({.kind = kind});
  if (!started) return unexpected(started.error());
  const auto& server = **started;
  // Two files to list beside the one the series writes. The picture has an
  // extended attribute, which ProFTPD gives as an extended pair of its ATTRS.
  const fs::path picture = server.root() / "station.jpg";
  write_file(picture, "\xFF\xD8\xFF");
  const std::string_view attribute = "SSTV 40m";
  if (::setxattr(picture.c_str(), "user.orbisk.station", attribute.data(), attribute.size(), 0) != 0) {
    std::cerr << prefix << ": the picture has no extended attribute (" << std::strerror(errno) << ")\n";
  }
  fs::create_directory(server.root() / "archive");

  Recorder recorder;
  if (auto opened = recorder.open(server); !opened) return unexpected(opened.error() + "\n" + server.output());
  std::uint32_t id = 0;
  auto keep = [&](const std::string& name, std::string_view request) -> Expected<std::string, std::string> {
    auto answer = recorder.ask(request);
    if (!answer) return unexpected(prefix + " " + name + ": " + answer.error() + "\n" + server.output());
    write_file(folder / (prefix + "_" + name), *answer);
    return answer;
  };
#define RECORD(name, request)                        \
  auto name = keep(#name, request);                  \
  if (!name) return unexpected(name.error())

  RECORD(version, sftp::init_packet());
  RECORD(attrs_folder, sftp::stat_packet(++id, "."));
  RECORD(attrs_extended, sftp::stat_packet(++id, "station.jpg"));
  RECORD(status_no_such_file, sftp::lstat_packet(++id, "missing.jpg"));
  RECORD(handle_write, sftp::open_packet(++id, "seed.txt", sftp::open_flag::write | sftp::open_flag::create |
                                                                 sftp::open_flag::truncate));
  auto written = handle_of(*handle_write);
  if (!written) return unexpected(written.error());
  const std::string_view text = "Orbisk seed\n";
  RECORD(status_ok_write, sftp::write_packet(++id, *written, 0,
                                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  RECORD(attrs_file, Request(type::fstat, ++id).string(*written).done());
  RECORD(status_ok_close, sftp::close_packet(++id, *written));
  RECORD(handle_read, Request(type::open, ++id).string("seed.txt").u32(type::open_read_flag).u32(0).done());
  auto reading = handle_of(*handle_read);
  if (!reading) return unexpected(reading.error());
  RECORD(data, Request(type::read, ++id).string(*reading).u64(0).u32(4096).done());
  RECORD(status_eof, Request(type::read, ++id).string(*reading).u64(text.size()).u32(4096).done());
  RECORD(status_ok_close_read, sftp::close_packet(++id, *reading));
  RECORD(name_realpath, Request(type::realpath, ++id).string(".").done());
  RECORD(handle_folder, Request(type::opendir, ++id).string(".").done());
  auto listing = handle_of(*handle_folder);
  if (!listing) return unexpected(listing.error());
  RECORD(name_listing, Request(type::readdir, ++id).string(*listing).done());
  RECORD(status_eof_listing, Request(type::readdir, ++id).string(*listing).done());
  RECORD(status_ok_close_folder, sftp::close_packet(++id, *listing));
  RECORD(status_failure_mkdir, Request(type::mkdir, ++id).string("archive").u32(0).done());
  RECORD(status_rename_onto_existing, sftp::rename_packet(++id, "seed.txt", "station.jpg"));
  RECORD(status_ok_posix_rename, sftp::posix_rename_packet(++id, "seed.txt", "renamed.txt"));
  RECORD(status_ok_remove, sftp::remove_packet(++id, "renamed.txt"));
  RECORD(status_unsupported_extension, Request(type::extended, ++id).string("no-such-extension@example.org").done());
  RECORD(extended_reply_statvfs, Request(type::extended, ++id).string("statvfs@openssh.com").string(".").done());
#undef RECORD
  // type, id, code: 9 bytes; the message and the language tag follow.
  write_file(folder / (prefix + "_status_ok_write_cut"), cut(*status_ok_write, 9));
  const auto& refused = *status_no_such_file;
  write_file(folder / (prefix + "_status_no_such_file_cut"), cut(refused, 9 + 4 + u32_at(refused, 13)));
  write_file(folder / (prefix + "_session"), recorder.stream());
  std::cout << prefix << ": " << recorder.stream().size() << " bytes in " << id + 1 << " answers\n";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <output folder>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    std::cerr << folder << ": " << error.message() << "\n";
    return 1;
  }
  if (libssh2_init(0) != 0) {
    std::cerr << "libssh2_init failed\n";
    return 1;
  }
  int status = 0;
  for (auto kind : orbisk::test::all_sftp_server_kinds()) {
    if (auto reason = orbisk::test::SftpTestServer::unavailable_reason(kind); !reason.empty()) {
      std::cerr << orbisk::test::to_string(kind) << ": " << reason << "\n";
      status = 1;
      continue;
    }
    if (auto recorded = record(kind, folder); !recorded) {
      std::cerr << recorded.error() << "\n";
      status = 1;
    }
  }
  libssh2_exit();
  return status;
}
