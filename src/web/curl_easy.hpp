#pragma once
// What every libcurl transfer of this layer shares: the process-wide
// set-up, owning handles, the system's trust for TLS with the certificate
// checked against the server's own name or address, and a stop flag read
// while the transfer runs. Internal to the web layer.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "web/http_get.hpp"

namespace orbisk::web {

// libcurl's process-wide set-up, once, before the first handle.
void initialise_curl_once();

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Appends `line` to `list`; false when memory ran out (the list is kept).
bool append_line(HeaderList& list, const std::string& line);

// The TLS side of one transfer: the name (or literal address) the server's
// certificate must match, and why it was refused when the trust could not
// be set up. Must outlive the transfer.
struct TlsPeer {
  std::string host;
  std::string trust_error;
};

// Sets the options every transfer takes: no signals, the time limit, the
// error text buffer, the system's roots alone (no bundle of libcurl's),
// peer and host checks against `peer`, and the stop flag (none: never
// stopped), read at least once a second by libcurl's progress callback.
void set_common_options(CURL* handle, TlsPeer& peer, const std::atomic<bool>* stop, std::chrono::milliseconds limit,
                        char* error_text);

// The failure a transfer that ended with `code` is, with libcurl's words
// (`detail`, its error buffer, when it says more) or the trust's own.
HttpFailure transfer_failure(CURLcode code, const char* detail, const TlsPeer& peer);

}  // namespace orbisk::web
