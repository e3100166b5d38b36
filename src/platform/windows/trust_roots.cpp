#include "platform/trust_roots.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

// After OpenSSL: wincrypt.h defines X509_NAME and others as macros that
// would break OpenSSL's declarations.
#include <windows.h>
#include <wincrypt.h>

#include <memory>

namespace orbisk::platform {
namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};

}  // namespace

// Windows keeps no bundle file for OpenSSL: its roots live in certificate
// stores. "ROOT" opened for the current user also lists the machine's roots
// (and those Windows fetched on demand so far; a root never used on this
// computer may be missing, which only shows as a refused certificate).
Expected<void, std::string> load_trusted_roots(SSL_CTX* context) {
  std::unique_ptr<void, StoreCloser> store(CertOpenSystemStoreW(0, L"ROOT"));
  if (!store) return unexpected(std::string("the ROOT certificate store cannot be opened"));
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  int added = 0;
  const CERT_CONTEXT* certificate = nullptr;
  while ((certificate = CertEnumCertificatesInStore(store.get(), certificate)) != nullptr) {
    const unsigned char* der = certificate->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (parsed == nullptr) continue;  // a certificate OpenSSL cannot read is one it cannot trust either
    if (X509_STORE_add_cert(trusted, parsed) == 1) ++added;  // a duplicate is refused, harmlessly
    X509_free(parsed);
  }
  if (added == 0) return unexpected(std::string("the ROOT certificate store holds no usable certificate"));
  return {};
}

}  // namespace orbisk::platform
