#include "platform/trust_roots.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

// After OpenSSL: wincrypt.h defines X509_NAME and others as macros that
// would break OpenSSL's declarations.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // for dwUrlRetrievalTimeout
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>  // SECURITY_FLAG_IGNORE_REVOCATION

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbisk::platform {
namespace {

// Windows fetches what a chain lacks (an intermediate the server did not
// send, a root this computer never needed before) while it builds the chain,
// and each download gives up after this long. The check runs inside the
// handshake, on the thread that drives it, so this also bounds how long that
// thread can wait on the network.
constexpr DWORD download_limit_ms = 15'000;

// Revocation is looked up in what Windows already holds (lists and answers
// fetched for any program on this computer) and never fetched: a station
// whose network cannot reach a CA's revocation server is not refused, and a
// certificate known to be revoked still is.
constexpr DWORD chain_flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// What the chain engine found that refuses a chain, first reason first, with
// OpenSSL's code for it. Windows's SSL policy refuses each of these itself,
// save a revocation (the policy is told to ignore revocation, so that "not
// known" passes; "revoked" is refused here). Checking them here as well
// keeps a lax policy from passing a chain: Wine 8's passes one that stops
// short of any trusted root (an unknown CA whose server sends only its own
// certificate).
struct ChainFault {
  DWORD status;
  int reason;
};
constexpr std::array chain_faults = {
    ChainFault{CERT_TRUST_IS_PARTIAL_CHAIN, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    ChainFault{CERT_TRUST_IS_UNTRUSTED_ROOT, X509_V_ERR_CERT_UNTRUSTED},
    ChainFault{CERT_TRUST_IS_EXPLICIT_DISTRUST, X509_V_ERR_CERT_REJECTED},
    ChainFault{CERT_TRUST_IS_REVOKED, X509_V_ERR_CERT_REVOKED},
    ChainFault{CERT_TRUST_IS_NOT_SIGNATURE_VALID, X509_V_ERR_CERT_SIGNATURE_FAILURE},
    ChainFault{CERT_TRUST_IS_NOT_TIME_VALID, X509_V_ERR_CERT_HAS_EXPIRED},  // or not yet valid: see below
    ChainFault{CERT_TRUST_IS_NOT_VALID_FOR_USAGE, X509_V_ERR_INVALID_PURPOSE},
    ChainFault{CERT_TRUST_INVALID_BASIC_CONSTRAINTS, X509_V_ERR_INVALID_CA},
};

// The SSL policy's verdicts, with OpenSSL's code for each.
struct PolicyFault {
  HRESULT error;
  int reason;
};
constexpr std::array policy_faults = {
    PolicyFault{CERT_E_CN_NO_MATCH, X509_V_ERR_HOSTNAME_MISMATCH},
    PolicyFault{CERT_E_CHAINING, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    PolicyFault{CERT_E_UNTRUSTEDROOT, X509_V_ERR_CERT_UNTRUSTED},
    PolicyFault{CERT_E_UNTRUSTEDTESTROOT, X509_V_ERR_CERT_UNTRUSTED},
    PolicyFault{CERT_E_UNTRUSTEDCA, X509_V_ERR_CERT_UNTRUSTED},
    PolicyFault{TRUST_E_EXPLICIT_DISTRUST, X509_V_ERR_CERT_REJECTED},
    PolicyFault{CERT_E_EXPIRED, X509_V_ERR_CERT_HAS_EXPIRED},
    PolicyFault{CERT_E_WRONG_USAGE, X509_V_ERR_INVALID_PURPOSE},
    PolicyFault{CERT_E_PURPOSE, X509_V_ERR_INVALID_PURPOSE},
    PolicyFault{CERT_E_REVOKED, X509_V_ERR_CERT_REVOKED},
    PolicyFault{CRYPT_E_REVOKED, X509_V_ERR_CERT_REVOKED},
    PolicyFault{TRUST_E_CERT_SIGNATURE, X509_V_ERR_CERT_SIGNATURE_FAILURE},
    PolicyFault{TRUST_E_BASIC_CONSTRAINTS, X509_V_ERR_INVALID_CA},
    PolicyFault{CERT_E_ROLE, X509_V_ERR_INVALID_CA},
};

// An expired certificate and one not valid yet share the chain engine's
// status; the dates of the first certificate outside its validity tell them
// apart.
int time_fault(const CERT_SIMPLE_CHAIN& chain) {
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const CERT_CHAIN_ELEMENT& element = *chain.rgpElement[i];
    if ((element.TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) == 0) continue;
    if (CertVerifyTimeValidity(nullptr, element.pCertContext->pCertInfo) < 0) return X509_V_ERR_CERT_NOT_YET_VALID;
    break;
  }
  return X509_V_ERR_CERT_HAS_EXPIRED;
}

int chain_fault(const CERT_CHAIN_CONTEXT& chain) {
  for (const ChainFault& fault : chain_faults) {
    if ((chain.TrustStatus.dwErrorStatus & fault.status) == 0) continue;
    if (fault.status == CERT_TRUST_IS_NOT_TIME_VALID && chain.cChain > 0) return time_fault(*chain.rgpChain[0]);
    return fault.reason;
  }
  return X509_V_OK;
}

int policy_fault(DWORD error) {
  for (const PolicyFault& fault : policy_faults) {
    if (error == static_cast<DWORD>(fault.error)) return fault.reason;
  }
  return X509_V_ERR_UNSPECIFIED;
}

// The peer's certificate in a memory store that also holds every other
// certificate the server sent: the chain engine takes its intermediates
// from there.
struct PeerCertificates {
  Store sent;
  Certificate leaf;
};

bool add_to_store(HCERTSTORE store, X509* certificate, const CERT_CONTEXT** added) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return false;
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != size) return false;
  return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, added) != 0;
}

std::optional<PeerCertificates> peer_certificates(X509* leaf, STACK_OF(X509) * sent) {
  PeerCertificates peer;
  peer.sent.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!peer.sent) return std::nullopt;
  const CERT_CONTEXT* leaf_context = nullptr;
  if (!add_to_store(peer.sent.get(), leaf, &leaf_context)) return std::nullopt;
  peer.leaf.reset(leaf_context);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    // One the chain engine cannot read only leaves it a candidate fewer.
    (void)add_to_store(peer.sent.get(), sk_X509_value(sent, i), nullptr);
  }
  return peer;
}

// X509_V_OK when the chain engine builds a chain from `peer` to a trusted
// root and the SSL server policy accepts it for `server_name` (no name
// check when it is empty), or OpenSSL's code for the reason it does not.
int windows_verdict(const PeerCertificates& peer, const std::wstring& server_name) {
  LPSTR server_use[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA request{};
  request.cbSize = sizeof request;
  request.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  request.RequestedUsage.Usage.cUsageIdentifier = 1;
  request.RequestedUsage.Usage.rgpszUsageIdentifier = server_use;
  request.dwUrlRetrievalTimeout = download_limit_ms;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  // The current user's chain engine: the user's roots and the machine's.
  if (!CertGetCertificateChain(nullptr, peer.leaf.get(), nullptr, peer.sent.get(), &request, chain_flags, nullptr,
                               &built)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  const Chain chain(built);

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
  server.cbSize = sizeof server;
  server.dwAuthType = AUTHTYPE_SERVER;
  server.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION;
  server.pwszServerName = server_name.empty() ? nullptr : const_cast<wchar_t*>(server_name.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &server;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  // The chain's own fault names the reason best when there is one (an
  // untrusted chain is usually also refused for its name).
  if (const int fault = chain_fault(*chain); fault != X509_V_OK) return fault;
  return status.dwError == 0 ? X509_V_OK : policy_fault(status.dwError);
}

std::optional<std::wstring> utf16(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The whole check of one handshake's peer, against the name or IP address
// the caller set on the SSL (copied into the verification's parameters).
int peer_verdict(X509_STORE_CTX* verification) {
  X509* leaf = X509_STORE_CTX_get0_cert(verification);
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;
  const auto peer = peer_certificates(leaf, X509_STORE_CTX_get0_untrusted(verification));
  if (!peer) return X509_V_ERR_UNSPECIFIED;

  X509_VERIFY_PARAM* expected = X509_STORE_CTX_get0_param(verification);
  // An IP address: the SSL policy matches names only (Wine 8's refuses a
  // certificate's IP address entries), so the chain is checked without a
  // name and the address against the certificate's IP entries by OpenSSL,
  // as on Linux.
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(expected); ip != nullptr) {
    const std::string address(ip);
    OPENSSL_free(ip);
    if (const int verdict = windows_verdict(*peer, std::wstring()); verdict != X509_V_OK) return verdict;
    return X509_check_ip_asc(leaf, address.c_str(), 0) == 1 ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  const char* host = X509_VERIFY_PARAM_get0_host(expected, 0);
  // Without a name to match, any certificate of a trusted chain would pass.
  if (host == nullptr) return X509_V_ERR_HOSTNAME_MISMATCH;
  const auto server_name = utf16(host);
  if (!server_name || server_name->empty()) return X509_V_ERR_HOSTNAME_MISMATCH;
  return windows_verdict(*peer, *server_name);
}

// In place of OpenSSL's own chain verification: the verdict goes back to
// OpenSSL as the verification's error, which ends the handshake when it is
// not X509_V_OK and which SSL_get_verify_result gives afterwards.
int verify_with_windows(X509_STORE_CTX* verification, void* /*unused*/) {
  // OpenSSL calls made here leave entries in the thread's error queue (asking
  // for an IP address when a host name was set is one); the handshake reads
  // that queue for its own failure, so they are dropped again.
  ERR_set_mark();
  const int verdict = peer_verdict(verification);
  ERR_pop_to_mark();
  X509_STORE_CTX_set_error(verification, verdict);
  return verdict == X509_V_OK ? 1 : 0;
}

}  // namespace

Expected<void, std::string> use_system_trust(SSL_CTX* context) {
  SSL_CTX_set_cert_verify_callback(context, verify_with_windows, nullptr);
  return {};
}

}  // namespace orbisk::platform
