/*
 * Prepares libcurl handles and translates their results for the HTTP code. set_common_options
 * registers two callbacks: install_trust, run while TLS is being set up, and watch_stop, run as
 * the transfer progresses. Both report back indirectly: the first leaves its reason in the
 * TlsPeer, the second ends the transfer with a code of its own, and transfer_failure turns either
 * into an HttpFailure. The TlsPeer, the stop flag and the error buffer are held by pointer, so
 * they must stay alive until the transfer ends.
 */
#include "web/curl_easy.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>

#include <mutex>

#include "platform/trust_roots.hpp"

namespace orbisk::web {
namespace {

// Before each handshake: the name to match, then the system's trust.
CURLcode install_trust(CURL* /*handle*/, void* ssl_context, void* user) {
  auto* peer = static_cast<TlsPeer*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  X509_VERIFY_PARAM* expected = SSL_CTX_get0_param(context);
  std::error_code not_an_address;
  (void)asio::ip::make_address(peer->host, not_an_address);
  // make_address serves purely as a test here: a literal IP is matched against the certificate's
  // address entries, anything else against its host names.
  const int named = not_an_address ? X509_VERIFY_PARAM_set1_host(expected, peer->host.c_str(), peer->host.size())
                                   : X509_VERIFY_PARAM_set1_ip_asc(expected, peer->host.c_str());
  if (named != 1) {
    // libcurl sees no more than the returned code, so the precise reason travels in the peer,
    // where transfer_failure prefers it to libcurl's text.
    peer->trust_error = "cannot check the certificate against " + peer->host;
    return CURLE_SSL_CERTPROBLEM;
  }
  if (auto trusted = platform::use_system_trust(context); !trusted) {
    peer->trust_error = trusted.error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

int watch_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::atomic<bool>*>(user);
  // A non-zero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which transfer_failure
  // reports as stopped.
  return stop != nullptr && stop->load() ? 1 : 0;
}

}  // namespace

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append_line(HeaderList& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list.get(), line.c_str());
  if (longer == nullptr) return false;
  (void)list.release();
  // For a list that is not empty, curl_slist_append returns the same head it was given. Without
  // the release before it, this reset would free the very list it has just taken over.
  list.reset(longer);
  return true;
}

void set_common_options(CURL* handle, TlsPeer& peer, const std::atomic<bool>* stop, std::chrono::milliseconds limit,
                        char* error_text) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name lookups
  // libcurl reads 0 as no limit at all, so http_get returns a timeout itself rather than pass on a
  // remainder of 0.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  // The roots are the system's alone, as for FTPS: no bundle of libcurl's.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_trust);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &peer);
  // The progress callback is off by default; without this line watch_stop would not be called and
  // the stop flag would go unread.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_stop);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
}

HttpFailure transfer_failure(CURLcode code, const char* detail, const TlsPeer& peer) {
  const std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {HttpFailure::Kind::timed_out, text};
    case CURLE_ABORTED_BY_CALLBACK:
      return {HttpFailure::Kind::stopped, text};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return {HttpFailure::Kind::tls, peer.trust_error.empty() ? text : peer.trust_error};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {HttpFailure::Kind::refused_address, text};
    default:
      // A write error lands here too, including one caused by the sink; fetch_hop then corrects
      // that kind to stopped.
      return {HttpFailure::Kind::network, text};
  }
}

}  // namespace orbisk::web
