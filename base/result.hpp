// Errors as values, shared by every layer. An operation returns its result
// together with an Error; the caller decides. Nothing is thrown across layers.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace base {

// What went wrong, coarse enough for a caller to branch on.
enum class ErrKind {
  none,
  encode,      // a message could not be encoded
  decode,      // bytes are not a valid message
  request,     // a request could not be built (bad URL)
  send,        // connecting, TLS, redirects, time limit before headers
  status,      // an HTTP status other than the one asked for
  read,        // the body stream failed before its end
  timeout,     // a deadline passed
  io,          // a socket operation failed
  closed,      // the object was already closed
  notStarted,  // a listener was shut down before it opened
  tooLarge,    // a message exceeds what the transport can carry
  refused,     // the operation is not allowed in this state
};

struct Error {
  ErrKind kind = ErrKind::none;
  std::string text;

  Error() = default;
  Error(ErrKind k, std::string t) : kind(k), text(std::move(t)) {}

  explicit operator bool() const noexcept { return kind != ErrKind::none; }
};

// A value or an error, never both, never neither (for a failed Result the
// value is empty; for a successful one the error is none).
template <class T>
struct [[nodiscard]] Result {
  std::optional<T> value;
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const noexcept { return value.has_value(); }
};

}  // namespace base
