/*
 * Builds the error texts for refused replies, TLS failures and data connection failures, the last
 * choosing between TLS and socket wording.
 */
#include "ftp/ftp_error.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <fmt/format.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace orbisk::ftp {


Error invalid_response(const Reply& reply) {
  return Error{fmt::format("Invalid response: [{}] {}", reply.code, reply.text)};
}

Error secure_error(std::error_code ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
  }
  return Error{fmt::format("Secure error: {}", text)};
}

Error transfer_error(std::error_code ec, SSL* ssl) {
  // A truncated stream is tested by itself because Asio reports it in a category of its own, so
  // the category test alone would word it as a socket failure.
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated
             ? secure_error(ec, ssl)
             : connection_error(ec);
}

}  // namespace orbisk::ftp
