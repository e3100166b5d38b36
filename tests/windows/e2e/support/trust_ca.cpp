// orbisk_trust_ca.exe CA.pem: adds a test run's CA to the current user's ROOT
// store, the trust the Windows program's TLS verification starts from, in
// the Wine prefix the run made for itself. The end-to-end scripts under Wine
// call it before starting the program against a TLS test server.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/file_contents.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orbisk_trust_ca CA.pem\n");
    return 2;
  }
  const std::string pem = orbisk::test::read_file_text(argv[1]);
  std::vector<BYTE> der(pem.size());
  DWORD der_size = static_cast<DWORD>(der.size());
  if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                           der.data(), &der_size, nullptr, nullptr)) {
    std::fprintf(stderr, "orbisk_trust_ca: %s is no PEM certificate\n", argv[1]);
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!store) {
    std::fprintf(stderr, "orbisk_trust_ca: the ROOT store does not open\n");
    return 1;
  }
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), der_size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "orbisk_trust_ca: the CA was not added to the ROOT store\n");
    return 1;
  }
  return 0;
}
