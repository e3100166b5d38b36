#include "platform/trust_roots.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace orbisk::platform {

Expected<void, std::string> load_trusted_roots(SSL_CTX* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return unexpected(std::string(text));
  }
  return {};
}

}  // namespace orbisk::platform
