/*
 * A function returns either a plain value or the result of unexpected(), and both convert
 * implicitly to Expected, so one return type carries both outcomes. The caller tests has_value()
 * or the bool conversion first and only then reads value() or error(), since asking for the wrong
 * side breaks their precondition. The void form stores nothing but the error.
 */
#pragma once
// A small stand-in for C++23's std::expected: a value or an error, never an
// exception. Used wherever an operation can fail in an expected way (network,
// files, channels) so callers must look at the outcome.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orbisk {

template <typename E>
struct Unexpected {
  E error;
};

// The wrapper keeps an error distinct from a value even when both have the same type, as in
// Expected<std::string, std::string>.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  // Moves the value out but leaves state_ on the value side, so has_value() stays true afterwards.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!has_value()); return std::get<1>(state_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Success is an empty error_, so a default-constructed object, as from return {}, counts as
// success.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> failure) : error_(std::move(failure.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace orbisk
