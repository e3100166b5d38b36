/*
 * Carries TLS sessions from OpenSSL's new-session callback to the connections that will resume
 * them. The callback finds the store through the context's app data, so stop_keeping_sessions must
 * run before the store dies if the context can still be used. Every session held owns one
 * reference, given up when it is dropped, replaced or the store ends.
 */
#include "ftp/tls_session_store.hpp"

#include <algorithm>

namespace orbisk::ftp {
namespace {

int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // Returning 0 leaves the reference with OpenSSL, which frees it.
  if (store == nullptr) return 0;
  store->keep(session, ssl);
  return 1;  // the store holds the reference now
}

}  // namespace

SessionStore::~SessionStore() {
  for (const Fresh& fresh : fresh_) SSL_SESSION_free(fresh.session);
  if (last_offered_ != nullptr) SSL_SESSION_free(last_offered_);
}

void SessionStore::keep(SSL_SESSION* session, const SSL* from) {
  std::lock_guard lock(mutex_);
  fresh_.push_back({session, from});
  // A fifth waiting session pushes out the oldest.
  if (fresh_.size() > max_fresh) {
    SSL_SESSION_free(fresh_.front().session);
    fresh_.pop_front();
  }
}

void SessionStore::forget_from(const SSL* connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(fresh_, [connection](const Fresh& fresh) {
    if (fresh.from != connection) return false;
    SSL_SESSION_free(fresh.session);
    return true;
  });
}

void SessionStore::offer_to(SSL* ssl) {
  std::lock_guard lock(mutex_);
  if (!fresh_.empty()) {
    if (last_offered_ != nullptr) SSL_SESSION_free(last_offered_);
    // The deque's reference moves over to last_offered_, so nothing is freed or counted up here.
    last_offered_ = fresh_.back().session;
    fresh_.pop_back();
  }
  if (last_offered_ == nullptr) return;
  SSL_SESSION* copy = SSL_SESSION_dup(last_offered_);
  if (copy == nullptr) return;
  SSL_set_session(ssl, copy);  // takes its own reference
  SSL_SESSION_free(copy);
}

void keep_sessions_in(SSL_CTX* context, SessionStore& store) {
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_app_data(context, &store);
  SSL_CTX_sess_set_new_cb(context, keep_new_session);
}

void stop_keeping_sessions(SSL_CTX* context) { SSL_CTX_set_app_data(context, nullptr); }

}  // namespace orbisk::ftp
