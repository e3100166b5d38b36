#pragma once
// The operating system's trusted root certificates for TLS peer checks.

#include <openssl/types.h>

#include <string>

#include "common/expected.hpp"

namespace orbisk::platform {

// Puts the system's trusted roots into `context`'s trust store: OpenSSL's
// default verify paths on Linux (the system bundle; SSL_CERT_FILE and
// SSL_CERT_DIR point it elsewhere), the certificates of the current user's
// "ROOT" store on Windows (which includes the machine's). Only trust is
// added here: peer verification and the host name check are the caller's,
// and nothing here accepts an invalid certificate.
Expected<void, std::string> load_trusted_roots(SSL_CTX* context);

}  // namespace orbisk::platform
