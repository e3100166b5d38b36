/*
 * Ties a TLS connection to the one name or IP address its certificate must match, and tells
 * beforehand whether a name can be checked at all.
 */
#include "ftp/peer_check.hpp"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>
#include <system_error>

namespace orbisk::ftp {

void expect_peer(SSL* ssl, const std::string& server_name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::error_code ec;
  asio::ip::make_address(server_name, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    return;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set1_host(ssl, server_name.c_str());
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
}

bool is_usable_server_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without the cast it would count
    // as a control byte.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace orbisk::ftp
