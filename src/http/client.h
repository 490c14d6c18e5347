// HTTP(S) requests through libcurl, which is loaded only when a request is made, so that
// commands that never go on the network do not pay for loading it and OpenSSL.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::http {

// Where an answer's body goes. `begin` runs once, when the body starts (or, for an empty body,
// when the answer is complete); `write` then receives the body chunk by chunk. A failure of
// either stops the transfer.
struct BodySink {
  std::function<base::Status()> begin = [] { return base::Status(); };
  std::function<base::Status(std::string_view)> write;
};

struct Request {
  std::string method = "GET";  // GET, or POST with `body`
  std::string url;
  // The URL as a failure names it, for a URL whose path holds a secret (a token); empty: `url`.
  std::string shown_url{};
  std::vector<std::string> headers{};  // "Name: value" lines, sent as they are
  std::string body{};
  std::chrono::milliseconds timeout{};  // connecting, every redirect and the whole body
  // "sha256//" and the base64 SHA-256 digest of the server's public key (its DER
  // SubjectPublicKeyInfo; see base::IsKeyPin): that key is then trusted without any certificate
  // authority, and a server with another key is left before anything is sent. Empty: the
  // certificate is verified against the system's authorities (or only those in $SSL_CERT_FILE when
  // set).
  std::string pinned_key{};
  bool allow_http = false;       // http:// too; otherwise only https:// is spoken
  bool follow_redirects = true;  // at most 10, of the protocols allowed
  bool read_any_status = false;  // read the body of every answer; otherwise only of a 200
};

// The outcome of a request that got an answer.
struct Response {
  long status = 0;
  base::Status body{};  // for an answer whose body was read: reading it into the sink
};

// Why a request got no answer, for callers that tell their user what to check.
enum class NoAnswer {
  kOther,
  kUnreachable,  // the name did not resolve, or nothing accepted the connection
  kTimeout,
  kCertificate,  // the certificate did not verify against the authorities
  kPinMismatch,  // the server's key is not the pinned one
};

// Sends the request and reads the answer into `sink`. Fails when no answer arrives, with the
// method, the URL (`shown_url` when set) and the reason; `why`, when given, is then set to the kind
// of failure.
base::Result<Response> Send(const Request& request, const BodySink& sink, NoAnswer* why = nullptr);

// Send with the body gathered whole in memory; a body of more than `limit` bytes is a failure.
base::Result<Response> SendSmall(const Request& request, size_t limit, std::string& body,
                                 NoAnswer* why = nullptr);

// GETs `url` over HTTPS, redirects followed, only a 200 answer's body read (see Send).
base::Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout,
                           const BodySink& sink);

// Get with the body gathered whole in memory (see SendSmall).
base::Result<Response> GetSmall(const std::string& url, std::chrono::milliseconds timeout,
                                size_t limit, std::string& body);

}  // namespace corvane::http
