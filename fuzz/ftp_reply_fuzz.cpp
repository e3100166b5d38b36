// Fuzzes what a server can send the FTP client: the reply reader (fed in
// chunks of sizes taken from the input, as reads from a socket arrive), the
// PASV tuple reader, and the command line builder with hostile names.
//
// Checked besides memory safety: chunking never changes the outcome, every
// reply's text is valid UTF-8 without control characters and bounded, a
// syntax error is final, and no command line holds a line break except its
// own CRLF at the end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "ftp/ftp_command.hpp"
#include "ftp/ftp_reply.hpp"

namespace {

using orbisk::ftp::Reply;
using orbisk::ftp::ReplyReader;

struct Outcome {
  std::vector<Reply> replies;
  bool syntax_error = false;
};

void check(bool condition) {
  if (!condition) std::abort();
}

Outcome read(std::string_view bytes, std::string_view chunk_sizes) {
  ReplyReader reader;
  Outcome outcome;
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < bytes.size() && !outcome.syntax_error) {
    std::size_t size = bytes.size() - at;
    if (!chunk_sizes.empty()) size = 1 + static_cast<unsigned char>(chunk_sizes[turn++ % chunk_sizes.size()]);
    reader.append(bytes.substr(at, size));
    at += std::min(size, bytes.size() - at);
    for (;;) {
      auto next = reader.next();
      if (!next) {
        outcome.syntax_error = true;
        check(!reader.next());  // stays in error
        break;
      }
      if (!*next) break;
      outcome.replies.push_back(std::move(**next));
    }
  }
  return outcome;
}

void check_reply(const Reply& reply) {
  check(reply.code >= 0 && reply.code <= 999);
  check(orbisk::is_valid_utf8(reply.text));
  // Each byte of the raw text may become a 3-byte replacement character.
  check(reply.text.size() <= 3 * (ReplyReader::max_reply_bytes + ReplyReader::max_line_bytes));
  for (unsigned char c : reply.text) check(c >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first 8 bytes (when present) pick the chunk sizes; the rest is what
  // the server sends.
  const std::size_t split = std::min<std::size_t>(8, size);
  const std::string_view chunk_sizes = input.substr(0, split);
  const std::string_view bytes = input.substr(split);

  const Outcome whole = read(bytes, {});
  const Outcome chunked = read(bytes, chunk_sizes);
  check(whole.syntax_error == chunked.syntax_error);
  check(whole.replies.size() == chunked.replies.size());
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    check(whole.replies[i].code == chunked.replies[i].code);
    check(whole.replies[i].text == chunked.replies[i].text);
    check_reply(whole.replies[i]);
    if (auto port = orbisk::ftp::passive_port(whole.replies[i].text)) check(*port != 0);
  }
  if (auto port = orbisk::ftp::passive_port(bytes)) check(*port != 0);

  if (auto line = orbisk::ftp::command_line("STOR", bytes)) {
    check(line->size() >= 2 && line->ends_with("\r\n"));
    const std::string_view body(line->data(), line->size() - 2);
    check(body.find('\r') == std::string_view::npos && body.find('\n') == std::string_view::npos);
  }
  if (auto parts = orbisk::ftp::split_host_port(bytes)) check(parts->port != 0 && !parts->host.empty());
  return 0;
}
