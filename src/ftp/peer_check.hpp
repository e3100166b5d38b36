#pragma once
// Whom a TLS connection must be talking to: the server name of the profile,
// for the control connection and for every data connection alike. A data
// connection is checked against that name, never against the PASV address.

#include <openssl/ssl.h>

#include <string>

namespace orbisk::ftp {

// Host name or IP check of the peer's certificate, and SNI for names (an IP
// literal is checked as an IP and gets no SNI).
void expect_peer(SSL* ssl, const std::string& server_name);

// A name that can be checked at all: not empty, and no space or control byte.
bool is_usable_server_name(const std::string& name);

}  // namespace orbisk::ftp
