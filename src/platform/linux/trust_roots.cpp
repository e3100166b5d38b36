#include "platform/trust_roots.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace orbisk::platform {

// OpenSSL's own verification, with the system's roots from its default
// verify paths; the host name or IP set on each SSL is checked by it too.
Expected<void, std::string> use_system_trust(SSL_CTX* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return unexpected(std::string(text));
  }
  return {};
}

}  // namespace orbisk::platform
