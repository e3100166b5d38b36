/*
 * Performs GET and POST requests on libcurl, one fresh handle per request. http_get loops over
 * fetch_hop, following each redirect itself under a single deadline, while http_post calls it
 * once. Inside a hop, take_header reads the status line and sets a flag in the shared Hop, and
 * take_body uses that flag to pass the body to the sink or drop it. This relies on headers
 * arriving before the body.
 */
#include "web/http_get.hpp"

#include <fmt/format.h>

#include "web/curl_easy.hpp"
#include "web/web_address.hpp"

namespace orbisk::web {
namespace {

using Clock = std::chrono::steady_clock;

// What one hop's callbacks share.
struct Hop {
  TlsPeer peer;
  const BodySink* sink = nullptr;
  bool deliver = false;  // a 2xx answer: its body goes to the sink
  bool sink_stopped = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (!hop->deliver || hop->sink == nullptr) return length;  // a redirect's or an error's body
  if (!(*hop->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
    hop->sink_stopped = true;
    // Returning fewer bytes than were offered is how a write callback tells libcurl to abort;
    // sink_stopped records that this was the sink's choice and not a real write failure.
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
    // In "HTTP/1.1 200 OK" the space is at index 8 and line[9] is '2', so the body is delivered; a
    // 302 has '3' there and is not. An interim 100 answer sets the flag to false, and the final
    // status line that follows sets it again.
    hop->deliver = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '2';
  }
  return size * count;
}

struct HopOutcome {
  long status = 0;
  std::string redirect;  // where a 3xx answer points, resolved; empty otherwise
};

void set_options(CURL* handle, const std::string& address, Hop& hop, curl_slist* headers, const std::string* body) {
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Orbisk");
  if (body != nullptr) {
    // The size is given explicitly because the body may contain zero bytes, at which libcurl would
    // otherwise stop counting. POSTFIELDS also turns the request into a POST and does not copy the
    // data, so the caller's string must outlive the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
}

Expected<HopOutcome, HttpFailure> fetch_hop(const std::string& address, curl_slist* headers, const std::string* body,
                                            std::chrono::milliseconds left, const BodySink* sink,
                                            const std::atomic<bool>* stop) {
  auto host = address_host(address);
  if (!host) return unexpected(HttpFailure{HttpFailure::Kind::refused_address, address + " is not a web address"});
  EasyHandle handle(curl_easy_init());
  if (!handle) return unexpected(HttpFailure{HttpFailure::Kind::network, "out of memory"});
  Hop hop{.peer = {.host = *host, .trust_error = {}}, .sink = sink, .deliver = false, .sink_stopped = false};
  char error_text[CURL_ERROR_SIZE] = {};
  set_common_options(handle.get(), hop.peer, stop, left, error_text);
  set_options(handle.get(), address, hop, headers, body);
  if (const CURLcode code = curl_easy_perform(handle.get()); code != CURLE_OK) {
    HttpFailure failure = transfer_failure(code, error_text, hop.peer);
    // Both conditions count: transfer_failure files any write error under network, and only the
    // flag shows that the sink asked for the end.
    if (code == CURLE_WRITE_ERROR && hop.sink_stopped) failure.kind = HttpFailure::Kind::stopped;
    return unexpected(std::move(failure));
  }
  HopOutcome outcome;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
  if (outcome.status >= 300 && outcome.status < 400) {
    char* next = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &next);
    // The string belongs to the handle and is freed with it, hence the copy. It is null when a 3xx
    // answer names no location; redirect then stays empty and http_get returns that status as the
    // final answer.
    if (next != nullptr) outcome.redirect = next;
  }
  return outcome;
}

Expected<HeaderList, HttpFailure> header_list(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const std::string& line : lines) {
    // The partly built list is freed by its owner on this return. With no lines the list stays
    // null, which libcurl takes as no extra headers.
    if (!append_line(list, line)) return unexpected(HttpFailure{HttpFailure::Kind::network, "out of memory"});
  }
  return list;
}

}  // namespace

Expected<HttpAnswer, HttpFailure> http_get(const HttpGet& request, const BodySink& sink,
                                           const std::atomic<bool>* stop) {
  initialise_curl_once();
  auto headers = header_list(request.headers);
  if (!headers) return unexpected(std::move(headers.error()));
  // One deadline for the whole chain: with a limit of 10000 ms, a first hop that takes 3000 ms
  // leaves 7000 ms for the next.
  const auto ends = Clock::now() + request.limit;
  std::string address = request.address;
  // The first request is not a redirect, hence <=: max_redirects of 5 allows six requests, and a
  // redirect in the sixth answer ends in too_many_redirects. With 0, a single request is made.
  for (int hop = 0; hop <= request.max_redirects; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ends - Clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends here.
    if (left.count() <= 0) return unexpected(HttpFailure{HttpFailure::Kind::timed_out, "time limit reached"});
    auto outcome = fetch_hop(address, headers->get(), nullptr, left, &sink, stop);
    if (!outcome) return unexpected(std::move(outcome.error()));
    if (outcome->redirect.empty()) return HttpAnswer{outcome->status, address};
    address = std::move(outcome->redirect);
  }
  return unexpected(HttpFailure{HttpFailure::Kind::too_many_redirects,
                                fmt::format("more than {} redirects", request.max_redirects)});
}

Expected<long, HttpFailure> http_post(const HttpPost& request, const std::atomic<bool>* stop) {
  initialise_curl_once();
  auto headers = header_list(request.headers);
  if (!headers) return unexpected(std::move(headers.error()));
  // With a null sink, take_body drops even a 2xx body but still reports it as consumed, so the
  // transfer runs to its normal end.
  auto outcome = fetch_hop(request.address, headers->get(), &request.body, request.limit, nullptr, stop);
  if (!outcome) return unexpected(std::move(outcome.error()));
  return outcome->status;
}

}  // namespace orbisk::web
