// Errors as values: a message plus an optional cause that stays inspectable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::base {

class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0);

  // The full message, outermost context first ("saving mesh: writing file: No space left").
  const std::string& Message() const { return message_; }
  // The wrapped cause, or nullptr for an innermost error.
  const Error* Cause() const { return cause_.get(); }
  // The errno carried anywhere down the chain, or 0.
  int Errno() const;

  friend Error Wrap(std::string_view phrase, Error cause);
  friend Error WithCause(std::string message, Error cause);

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "phrase: <cause's message>", keeping the cause attached.
Error Wrap(std::string_view phrase, Error cause);

// An error whose message is given whole (the cause's message placed in it by the caller, as a
// "%w" in the middle of a format), keeping `cause` attached.
Error WithCause(std::string message, Error cause);

// An error for a failed system call: "<what>: <strerror(err)>" with errno kept.
Error SystemError(std::string_view what, int err);

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace corvane::base
