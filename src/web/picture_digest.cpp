/*
 * Counts bytes and hashes them with OpenSSL's SHA-256 as they are added, then hands out both
 * together. The OpenSSL context stays behind a private type, so users of the header need no
 * OpenSSL.
 */
#include "web/picture_digest.hpp"

#include <openssl/evp.h>

#include <new>

namespace orbisk::web {

struct DigestBuilder::Context {
  Context() : digest(EVP_MD_CTX_new()) {
    if (digest == nullptr || EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~Context() { EVP_MD_CTX_free(digest); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  EVP_MD_CTX* digest;
};

DigestBuilder::DigestBuilder() : context_(std::make_unique<Context>()) {}
// Defaulted here because unique_ptr can only destroy Context where it is a complete type.
DigestBuilder::~DigestBuilder() = default;
DigestBuilder::DigestBuilder(DigestBuilder&&) noexcept = default;
DigestBuilder& DigestBuilder::operator=(DigestBuilder&&) noexcept = default;

void DigestBuilder::add(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size());
  size_ += bytes.size();
}

PictureDigest DigestBuilder::finish() {
  PictureDigest result;
  result.size = size_;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->digest, result.sha256.data(), &length);
  // A finalised context takes no more bytes until it is initialised again.
  EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr);
  size_ = 0;
  return result;
}

}  // namespace orbisk::web
