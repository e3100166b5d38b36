#pragma once
// Errors are values everywhere in the protocols; what still throws (a
// cancellation at a wait, an allocation that fails) is turned into one here,
// at the edge of every operation and of every opening.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "common/expected.hpp"
#include "transfer/transfer_errors.hpp"

namespace orbisk {

// An exception that escaped an operation: its words as the session's error
// ("Connection error: ..."), and whether it was a cancellation, which stops
// an operation between two of its steps and so leaves the dialogue whole.
struct Escaped {
  TransferError error;
  bool aborted = false;
};

// What `body` gives, or what it threw.
template <typename T>
asio::awaitable<Expected<T, Escaped>> caught(asio::awaitable<T> body) {
  try {
    co_return co_await std::move(body);
  } catch (const std::system_error& e) {
    co_return unexpected(Escaped{connection_error(e.what()), e.code() == asio::error::operation_aborted});
  } catch (const std::exception& e) {
    co_return unexpected(Escaped{connection_error(e.what()), false});
  }
}

// Whether an operation may start on a session. Answers still owed by an
// interrupted operation would be read as this one's: without a recover()
// first, the session is given up (`lose()` is called) instead. The error the
// operation ends with when it may not start; none when it may.
template <typename Lose>
std::optional<TransferError> refusal_to_start(bool answers_owed, bool lost, Lose&& lose) {
  if (answers_owed && !lost) {
    lose();
    lost = true;
  }
  if (lost) return connection_error(asio::error::not_connected);
  return std::nullopt;
}

}  // namespace orbisk
