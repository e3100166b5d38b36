#pragma once
// Who decides whether a TLS peer's certificate is trusted: the operating
// system's own rules, applied to OpenSSL's handshakes.

#include <openssl/types.h>

#include <string>

#include "common/expected.hpp"

namespace orbisk::platform {

// Makes every handshake of `context` check the peer's certificate chain the
// way this system checks it:
//  - Linux: OpenSSL's own verification against the default verify paths (the
//    system bundle; SSL_CERT_FILE and SSL_CERT_DIR point it elsewhere).
//  - Windows: the system's chain engine, given the peer's certificate and the
//    intermediates the server sent, under the SSL server policy; it reaches
//    the user's and the machine's trusted roots, including the roots Windows
//    fetches the first time a chain needs them.
//
// The caller sets SSL_VERIFY_PEER, and on each SSL the name the certificate
// must match: SSL_set1_host for a host name, X509_VERIFY_PARAM_set1_ip_asc
// for a literal IP address (checked against the certificate's IP addresses).
// On Windows a peer checked with neither is refused. A refused chain ends
// the handshake, and SSL_get_verify_result names the reason with OpenSSL's
// X509_V_ERR_* codes on both systems ("certificate has expired", "hostname
// mismatch", "unable to get local issuer certificate", ...). Nothing here
// accepts a certificate that fails.
Expected<void, std::string> use_system_trust(SSL_CTX* context);

}  // namespace orbisk::platform
