// The system's OpenSSL (libssl.so.3 and the libcrypto.so.3 it brings), loaded only by the
// process that serves HTTPS. The OpenSSL functions this module and Boost.Asio's TLS stream call
// are defined here as small forwarders to the loaded library, so that no other command maps,
// relocates or initialises OpenSSL.
#pragma once

#include "base/error.h"

namespace corvane::api {

// Loads libssl.so.3 and binds every OpenSSL function used, once per process; later calls give
// the first outcome. Fails with "cannot load libssl (Debian package libssl3): REASON" when the
// library is not there, or "cannot use libssl from libssl.so.3: REASON" when it lacks one of
// the functions. A forwarder called before a successful load loads the library itself, and
// ends the process with that message if it cannot.
base::Status LoadLibssl();

// Whether libssl can be loaded from `soname` with every function used here, without binding
// it. Exposed so that tests can name a library that is not there.
base::Status CheckLibssl(const char* soname);

}  // namespace corvane::api
