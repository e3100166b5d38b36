/*
 * Sends one message to one recipient over SMTP in a single libcurl transfer, blocking until it
 * ends. smtp_send turns away other schemes, takes the host out of the address, sets the options,
 * then lets libcurl pull the message through give_message. The reader, the recipient list and the
 * error buffer are locals that libcurl reaches by pointer, so they must stay alive until
 * curl_easy_perform returns.
 */
#include "web/smtp_send.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "web/curl_easy.hpp"

namespace orbisk::web {
namespace {

// The message, handed to libcurl piece by piece.
struct MessageReader {
  const std::string* text = nullptr;
  std::size_t offset = 0;
};

// The server's name (or literal address, without brackets) in an smtp://
// or smtps:// address: what its certificate must match.
std::optional<std::string> mail_server_host(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::string host(raw);
  curl_free(raw);
  // "[::1]" becomes "::1"; a name without brackets is left as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::size_t give_message(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<MessageReader*>(user);
  // For a message of 100 bytes and a buffer of 64, the calls return 64, then 36, then 0, and that
  // 0 tells libcurl the upload is over.
  const std::size_t length = std::min(size * count, reader->text->size() - reader->offset);
  std::memcpy(buffer, reader->text->data() + reader->offset, length);
  reader->offset += length;
  return length;
}

}  // namespace

Expected<void, HttpFailure> smtp_send(const SmtpMail& mail, const std::atomic<bool>* stop) {
  initialise_curl_once();
  // The scheme is checked here because mail_server_host parses with CURLU_NON_SUPPORT_SCHEME,
  // which lets through schemes that have nothing to do with mail.
  const bool implicit_tls = starts_with_ignoring_case(mail.server, "smtps://");
  if (!implicit_tls && !starts_with_ignoring_case(mail.server, "smtp://")) {
    return unexpected(HttpFailure{HttpFailure::Kind::refused_address, "not an smtp:// or smtps:// address"});
  }
  auto host = mail_server_host(mail.server);
  if (!host) return unexpected(HttpFailure{HttpFailure::Kind::refused_address, "not an smtp:// or smtps:// address"});
  EasyHandle handle(curl_easy_init());
  HeaderList recipients;
  if (!handle || !append_line(recipients, "<" + mail.recipient + ">")) {
    return unexpected(HttpFailure{HttpFailure::Kind::network, "out of memory"});
  }
  // Filled from the same address that CURLOPT_URL gets below, so the host checked is the host
  // connected to.
  TlsPeer peer{.host = *host, .trust_error = {}};
  MessageReader reader{.text = &mail.message, .offset = 0};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  set_common_options(curl, peer, stop, mail.limit, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, mail.server.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // STARTTLS or nothing: never the login or the message in clear.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!mail.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, mail.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, mail.password.c_str());
  }
  const std::string from = "<" + mail.from + ">";
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Announced ahead so that libcurl can tell the size to a server that supports the SIZE
  // extension.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.message.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, give_message);
  curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    return unexpected(transfer_failure(code, error_text, peer));
  }
  return {};
}

}  // namespace orbisk::web
