#pragma once
// The TLS sessions of one control connection that its data connections
// resume. Data connections must resume a session of it: vsftpd, ProFTPD and
// FileZilla Server refuse a protected data connection that does not. What
// servers do with TLS 1.3 tickets differs, and one rule serves them all:
//  - vsftpd's tickets are single-use, but every data connection brings a
//    new one;
//  - ProFTPD accepts the control connection's ticket again and again, and a
//    resumed data connection brings no new ticket.
// So every ticket is kept as it arrives (TLS 1.3 tickets come after a
// handshake, while replies are read, on control and data connections
// alike), and each data connection is offered the newest one not offered
// yet; when none is left, the last one offered again, which a server that
// sends no new ones accepts. A spare one from the control connection (its
// server sends two) keeps a data connection that was cut before its own
// ticket arrived (a stop in the middle of a store) from leaving the next
// one with a used ticket only. A copy is offered: OpenSSL marks a TLS 1.3
// session it has resumed once as not resumable.

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <mutex>

namespace orbisk::ftp {

class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore();

  // Takes over the caller's reference to `session`, which came on `from`.
  void keep(SSL_SESSION* session, const SSL* from);

  // A connection that ends without a proper close (a store abandoned with a
  // reset) makes the server drop its session, and the tickets that came on
  // it with it: they are forgotten. Called while `connection` is alive.
  void forget_from(const SSL* connection);

  // Sets a copy of the session to resume on `ssl`, if there is one.
  void offer_to(SSL* ssl);

 private:
  static constexpr std::size_t max_fresh = 4;
  // New sessions arrive inside OpenSSL's reads, on the control connection
  // and on a data connection's drain alike; the lock keeps the store whole
  // whatever thread such a read completes on.
  std::mutex mutex_;
  struct Fresh {
    SSL_SESSION* session;
    const SSL* from;  // the connection it came on
  };
  std::deque<Fresh> fresh_;  // not offered yet, oldest first
  SSL_SESSION* last_offered_ = nullptr;
};

// Makes `context` a client cache without OpenSSL's own store: every new
// session of a connection made from it goes to `store`.
void keep_sessions_in(SSL_CTX* context, SessionStore& store);
// The context keeps no more sessions: a new-session callback that comes
// late (a data connection still closing) finds nowhere to keep it.
void stop_keeping_sessions(SSL_CTX* context);

}  // namespace orbisk::ftp
