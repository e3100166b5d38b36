/*
 * Builds and takes apart http and https addresses with libcurl's URL parser. joined_address,
 * cache_busting and address_host all start from parsed, which refuses other schemes; the first two
 * then change the handle and turn it back into text through whole. names_a_folder only looks at
 * characters, so its true does not mean that the address is valid.
 */
#include "web/web_address.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>

namespace orbisk::web {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

Expected<UrlHandle, std::string> parsed(std::string_view address) {
  UrlHandle handle(curl_url());
  if (!handle) return unexpected(std::string("out of memory"));
  const std::string text(address);
  // With no flags, libcurl guesses no scheme: "x.org/sstv/" is refused here instead of being taken
  // for http.
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return unexpected(fmt::format("{} is not a web address ({})", text, curl_url_strerror(code)));
  }
  std::unique_ptr<char, CurlTextFree> scheme;
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0) == CURLUE_OK) scheme.reset(raw);
  const std::string_view name = scheme ? std::string_view(scheme.get()) : std::string_view();
  if (name != "http" && name != "https") return unexpected(fmt::format("{} is not an http:// or https:// address", text));
  return handle;
}

Expected<std::string, std::string> whole(const UrlHandle& handle) {
  char* raw = nullptr;
  if (const CURLUcode code = curl_url_get(handle.get(), CURLUPART_URL, &raw, 0); code != CURLUE_OK) {
    return unexpected(std::string(curl_url_strerror(code)));
  }
  // libcurl allocated this text, so it must go back through curl_free, even if the copy below
  // throws.
  std::unique_ptr<char, CurlTextFree> text(raw);
  return std::string(text.get());
}

}  // namespace

Expected<std::string, std::string> joined_address(std::string_view base, std::string_view name) {
  auto handle = parsed(base);
  if (!handle) return unexpected(handle.error());
  const std::string relative(name);
  // Setting a relative address on a handle that holds one resolves it
  // against that one (RFC 3986), as a browser resolves a link.
  if (const CURLUcode code = curl_url_set(handle->get(), CURLUPART_URL, relative.c_str(), 0); code != CURLUE_OK) {
    return unexpected(std::string(curl_url_strerror(code)));
  }
  return whole(*handle);
}

Expected<std::string, std::string> cache_busting(std::string_view address, std::uint64_t nonce) {
  auto handle = parsed(address);
  if (!handle) return unexpected(handle.error());
  const std::string query = fmt::format("orbisk={}", nonce);
  if (curl_url_set(handle->get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle->get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return unexpected(std::string("out of memory"));
  }
  return whole(*handle);
}

std::optional<std::string> address_host(std::string_view address) {
  auto handle = parsed(address);
  if (!handle) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(handle->get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlTextFree> text(raw);
  std::string host(text.get());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool names_a_folder(std::string_view address) {
  const auto end = address.find_first_of("?#");
  const std::string_view path = address.substr(0, end);
  return !path.empty() && path.back() == '/';
}

}  // namespace orbisk::web
