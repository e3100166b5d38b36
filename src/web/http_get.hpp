#pragma once
// One HTTP or HTTPS GET (or POST) through libcurl, as a blocking call for a thread of
// its own: bounded in time as a whole (redirects, name lookup and TLS
// included), stoppable from another thread, and with HTTPS trust decided as
// for FTPS (platform::use_system_trust: OpenSSL with the system's roots on
// Linux, the system's chain engine on Windows), the certificate checked
// against the name or address of each server the fetch reaches.
//
// Redirects are followed here, one request per hop, rather than inside
// libcurl: each hop's server name is then known before its handshake, and
// is the name its certificate must match.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace orbisk::web {

// Takes the body's bytes as they arrive; false stops the fetch (a body
// that is already known to differ, or too large).
using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

struct HttpGet {
  std::string address;  // http:// or https://
  std::chrono::milliseconds limit{10'000};
  int max_redirects = 5;
  // Request headers, "Name: value".
  std::vector<std::string> headers;
};

struct HttpAnswer {
  long status = 0;            // of the last hop
  std::string final_address;  // where the last hop was
};

struct HttpFailure {
  enum class Kind {
    timed_out,           // `limit` passed
    stopped,             // the stop flag, or the sink, ended it
    tls,                 // a refused certificate or a failed handshake
    network,             // name lookup, connection, a cut answer
    too_many_redirects,  // more than max_redirects
    refused_address,     // not http(s), or a redirect to somewhere else
  };
  Kind kind = Kind::network;
  std::string text;  // libcurl's words, with OpenSSL's reason for a certificate
};

// A POST of `body` (its Content-Type among the headers), bounded and
// stoppable as a GET, with the same trust. Not redirected: a POST moved
// elsewhere is answered with its 3xx status, as a webhook that moved is a
// setting to mend.
struct HttpPost {
  std::string address;
  std::chrono::milliseconds limit{10'000};
  std::vector<std::string> headers;
  std::string body;
};

// The body of a 2xx answer goes to `sink`; others are answered with their
// status and no body. `stop` (none: never) is read while the fetch runs.
Expected<HttpAnswer, HttpFailure> http_get(const HttpGet& request, const BodySink& sink,
                                           const std::atomic<bool>* stop = nullptr);

// The answer's status (its body is read and dropped).
Expected<long, HttpFailure> http_post(const HttpPost& request, const std::atomic<bool>* stop = nullptr);

}  // namespace orbisk::web
