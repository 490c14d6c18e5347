// The HTTP side of the API: requests and responses as plain values, a router of method and
// path patterns with {name} segments, and a server over HTTP or HTTPS that enforces time and
// size limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"

namespace corvane::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // the target without its query
  Headers headers;     // in the order received
  std::string body;
  Headers path_values;  // the {name} segments of the matched route, decoded
  // The client's IP address ("127.0.0.1", "::1"; IPv4 also when mapped): the connection's, or
  // the one a trusted proxy it comes from names in X-Forwarded-For.
  std::string remote{};

  // The first value of the header `name`, matched without regard to letter case.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The value of the path segment {name} of the matched route; empty when there is none.
  std::string_view PathValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Sets the header `name`, replacing an earlier value.
  void SetHeader(std::string_view name, std::string_view value);
};

using HandlerFunc = std::function<void(Response&, const Request&)>;

// Whether a handler may wait on files or locks; such handlers run apart from the threads that
// read and write connections, so that they never hold up other clients.
enum class Blocking { kNo, kYes };

class Router {
 public:
  // Adds a route: `pattern` is a method, a blank and a path whose segments are literal or
  // "{name}", matching exactly one non-empty segment. A GET route also serves HEAD.
  void Handle(std::string_view pattern, HandlerFunc handler, Blocking blocking = Blocking::kNo);

  struct Match {
    const HandlerFunc* handler = nullptr;  // null: `response` is the router's own answer
    Blocking blocking = Blocking::kNo;
    Response response;
  };
  // Finds the route for `request` and fills its path values; without one, answers 404 (no
  // route has the path) or 405 with an Allow header (routes have the path, not the method).
  Match Find(Request& request) const;

  // Finds the route and runs it, or returns the router's own answer.
  Response Serve(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HandlerFunc handler;
    Blocking blocking;
  };
  std::vector<Route> routes_;
};

// What the server allows a client: every request must arrive whole within these times,
// however it is dripped in, and a network may hold only so many connections.
struct Limits {
  std::chrono::milliseconds idle_timeout{60'000};    // waiting for a request's first byte
  std::chrono::milliseconds header_timeout{10'000};  // first byte to the end of the header
  std::chrono::milliseconds body_timeout{30'000};    // end of the header to the end of the body
  std::chrono::milliseconds write_timeout{30'000};   // writing one response
  uint32_t max_header_bytes = 32 * 1024;             // larger: 431
  uint64_t max_body_bytes = 64 * 1024;               // larger: 413
  int io_threads = 0;                                // 0: one per processor
  int blocking_threads = 16;  // for Blocking::kYes handlers; waiting registrations share a save
  // Open connections at most, from one network (an IPv4 /24, an IPv6 /64; trusted proxies are
  // not held to it) and in all; past either a new connection is closed at once. The total
  // stays below the descriptor limit, with room left for the files the handlers open.
  uint32_t max_connections_per_network = 128;
  uint32_t max_connections = 8192;
};

class HttpServer {
 public:
  explicit HttpServer(const Router& router, Limits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves HTTPS rather than plain HTTP with the certificate chain and private key of these PEM
  // files (see LoadServerTls); the TLS handshake falls under the header deadline. Call before
  // Serve; on failure the server stays as it was.
  base::Status UseTls(const std::string& cert_file, const std::string& key_file);
  // Trusts the proxies at these addresses (or in these ranges) to name the client: a request
  // that comes from one is taken to come from the address its X-Forwarded-For header gives,
  // the nearest one that is not itself a trusted proxy. Call before Serve.
  void TrustProxies(std::vector<base::Prefix> proxies);
  // Listens on TCP at `address`: host, colon, port; an empty host (or an empty address,
  // which means port 80) listens on every local address; an IPv6 host stands in brackets.
  // Fails with the system's reason, as "listen tcp ADDRESS: bind: address already in use".
  base::Status Listen(const std::string& address);
  // The port listened on.
  uint16_t Port() const;
  // Runs `task` apart from the connections, as a Blocking::kYes handler runs, once serving
  // starts and then every `period` until it ends. Call before Serve.
  void Every(std::chrono::milliseconds period, std::function<void()> task);
  // Serves connections until accepting fails, which is returned, or Stop is called.
  base::Status Serve();
  // Ends Serve; callable from any thread.
  void Stop();

  struct Impl;  // the listener, the threads and the connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::api
