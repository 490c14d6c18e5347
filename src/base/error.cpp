// Error construction and wrapping.
#include "base/error.h"

#include <cstring>

namespace corvane::base {

Error::Error(std::string message, int sys_errno)
    : message_(std::move(message)), errno_(sys_errno) {}

int Error::Errno() const {
  // The outermost nonzero errno wins; Wrap and WithCause leave their own at 0, so the search
  // passes through them to the cause.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

Error Wrap(std::string_view phrase, Error cause) {
  // The cause's message is read here, before the next line moves `cause` away.
  Error e(std::string(phrase) + ": " + cause.Message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error SystemError(std::string_view what, int err) {
  // Copied at once, because a later strerror call may overwrite the buffer.
  std::string message = std::strerror(err);
  if (!what.empty()) message = std::string(what) + ": " + message;
  return Error(std::move(message), err);
}

}  // namespace corvane::base
