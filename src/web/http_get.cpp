#include "web/http_get.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "platform/trust_roots.hpp"
#include "web/web_address.hpp"

namespace orbisk::web {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, once, before the first handle.
void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one hop's callbacks share.
struct Hop {
  std::string host;  // the name (or literal address) the certificate must match
  const BodySink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  bool deliver = false;  // a 2xx answer: its body goes to the sink
  bool sink_stopped = false;
  std::string trust_error;
};

// Before each handshake: the name to match, then the system's trust.
CURLcode install_trust(CURL* /*handle*/, void* ssl_context, void* user) {
  auto* hop = static_cast<Hop*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  X509_VERIFY_PARAM* expected = SSL_CTX_get0_param(context);
  std::error_code not_an_address;
  (void)asio::ip::make_address(hop->host, not_an_address);
  const int named = not_an_address ? X509_VERIFY_PARAM_set1_host(expected, hop->host.c_str(), hop->host.size())
                                   : X509_VERIFY_PARAM_set1_ip_asc(expected, hop->host.c_str());
  if (named != 1) {
    hop->trust_error = "cannot check the certificate against " + hop->host;
    return CURLE_SSL_CERTPROBLEM;
  }
  if (auto trusted = platform::use_system_trust(context); !trusted) {
    hop->trust_error = trusted.error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (!hop->deliver) return length;  // a redirect's or an error's body
  if (!(*hop->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
    hop->sink_stopped = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  return length;
}

// The status line arrives before the body: only a 2xx body is wanted.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    hop->deliver = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '2';
  }
  return size * count;
}

int watch_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* hop = static_cast<Hop*>(user);
  return hop->stop != nullptr && hop->stop->load() ? 1 : 0;
}

HttpFailure failure_of(CURLcode code, const char* detail, const Hop& hop) {
  const std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {HttpFailure::Kind::timed_out, text};
    case CURLE_ABORTED_BY_CALLBACK:
      return {HttpFailure::Kind::stopped, text};
    case CURLE_WRITE_ERROR:
      if (hop.sink_stopped) return {HttpFailure::Kind::stopped, text};
      return {HttpFailure::Kind::network, text};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
      return {HttpFailure::Kind::tls, hop.trust_error.empty() ? text : hop.trust_error};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {HttpFailure::Kind::refused_address, text};
    default:
      return {HttpFailure::Kind::network, text};
  }
}

struct HopOutcome {
  long status = 0;
  std::string redirect;  // where a 3xx answer points, resolved; empty otherwise
};

void set_options(CURL* handle, const std::string& address, Hop& hop, curl_slist* headers,
                 std::chrono::milliseconds left, char* error_text) {
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name lookups
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Orbisk");
  // The roots are the system's alone, as for FTPS: no bundle of libcurl's.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_trust);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &hop);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_stop);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &hop);
}

Expected<HopOutcome, HttpFailure> fetch_hop(const std::string& address, curl_slist* headers,
                                            std::chrono::milliseconds left, const BodySink& sink,
                                            const std::atomic<bool>* stop) {
  auto host = address_host(address);
  if (!host) return unexpected(HttpFailure{HttpFailure::Kind::refused_address, address + " is not a web address"});
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) return unexpected(HttpFailure{HttpFailure::Kind::network, "out of memory"});
  Hop hop{.host = *host, .sink = &sink, .stop = stop, .deliver = false, .sink_stopped = false, .trust_error = {}};
  char error_text[CURL_ERROR_SIZE] = {};
  set_options(handle.get(), address, hop, headers, left, error_text);
  if (const CURLcode code = curl_easy_perform(handle.get()); code != CURLE_OK) {
    return unexpected(failure_of(code, error_text, hop));
  }
  HopOutcome outcome;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
  if (outcome.status >= 300 && outcome.status < 400) {
    char* next = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &next);
    if (next != nullptr) outcome.redirect = next;
  }
  return outcome;
}

}  // namespace

Expected<HttpAnswer, HttpFailure> http_get(const HttpGet& request, const BodySink& sink,
                                           const std::atomic<bool>* stop) {
  initialise_curl_once();
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const std::string& header : request.headers) {
    curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
    if (longer == nullptr) return unexpected(HttpFailure{HttpFailure::Kind::network, "out of memory"});
    (void)headers.release();
    headers.reset(longer);
  }
  const auto ends = Clock::now() + request.limit;
  std::string address = request.address;
  for (int hop = 0; hop <= request.max_redirects; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ends - Clock::now());
    if (left.count() <= 0) return unexpected(HttpFailure{HttpFailure::Kind::timed_out, "time limit reached"});
    auto outcome = fetch_hop(address, headers.get(), left, sink, stop);
    if (!outcome) return unexpected(std::move(outcome.error()));
    if (outcome->redirect.empty()) return HttpAnswer{outcome->status, address};
    address = std::move(outcome->redirect);
  }
  return unexpected(HttpFailure{HttpFailure::Kind::too_many_redirects,
                                fmt::format("more than {} redirects", request.max_redirects)});
}

}  // namespace orbisk::web
