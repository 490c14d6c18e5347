// HTTPS GET through libcurl, which is loaded only when a request is made, so that commands
// that never go on the network do not pay for loading it and OpenSSL.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::updater {

// Where a 200 answer's body goes. `begin` runs once, when the body starts (or, for an empty
// body, when the answer is complete); `write` then receives the body chunk by chunk. A
// failure of either stops the transfer.
struct BodySink {
  std::function<base::Status()> begin = [] { return base::Status(); };
  std::function<base::Status(std::string_view)> write;
};

// The outcome of a request that got an answer.
struct Response {
  long status = 0;
  base::Status body{};  // for a 200 answer: reading the body into the sink; else success
};

// GETs `url` over HTTPS: certificate verified against the system's authorities (or only those
// in $SSL_CERT_FILE when set), redirects followed (at most 10, HTTPS only), and `timeout`
// covering connecting, every redirect and the whole body. Only a 200 answer's body is read.
// Fails when no answer arrives, with the URL and the reason.
base::Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout,
                           const BodySink& sink);

// GETs a small body whole into memory; a body of more than `limit` bytes is a failure.
base::Result<Response> GetSmall(const std::string& url, std::chrono::milliseconds timeout,
                                size_t limit, std::string& body);

// Whether libcurl can be loaded from `soname` with every function used here; the requests
// load "libcurl.so.4" once. Exposed so that tests can name a library that is not there.
base::Status checkCurl(const char* soname);

}  // namespace corvane::updater
