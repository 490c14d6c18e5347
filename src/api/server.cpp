// The router and the HTTP/1.1 server (Boost.Beast over Asio, optionally over TLS). Every
// connection is served asynchronously, so idle and slow clients cost a socket, not a thread;
// each phase of a request runs against a deadline of its own that no trickle of bytes can
// extend, and each network may hold only so many connections. One session template serves both
// plain TCP and TLS streams.
#include "api/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "api/limiter.h"
#include "api/tls.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace corvane::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

// Borrows the characters without copying, so the result is good only as long as the Beast message
// it came from.
std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The segments of an absolute path, each percent-decoded; nullopt for a path that is not
// absolute or holds a malformed escape.
std::optional<std::vector<std::string>> splitPath(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> segments;
  size_t start = 1;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view raw = path.substr(start, end == std::string_view::npos ? end : end - start);
    std::string segment;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        segment += raw[i];
        continue;
      }
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = base::HexDigitValue(raw[i + 1]), lo = base::HexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      segment += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    segments.push_back(std::move(segment));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

// The address as a one-address range; an IPv4 address mapped into IPv6 as plain IPv4.
base::Prefix asPrefix(net::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  base::Prefix p;
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
  } else {
    p.v6 = true;
    p.bytes = a.to_v6().to_bytes();
  }
  p.bits = p.MaxBits();
  return p;
}

bool within(const std::vector<base::Prefix>& ranges, const base::Prefix& address) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const base::Prefix& r) { return base::Contains(r, address); });
}

// One hop of X-Forwarded-For: an IPv4 or IPv6 address, the latter perhaps in brackets.
std::optional<net::ip::address> parseHop(std::string_view hop) {
  hop = base::TrimSpace(hop);
  if (hop.size() > 2 && hop.front() == '[' && hop.back() == ']')
    hop = hop.substr(1, hop.size() - 2);
  error_code ec;
  net::ip::address a = net::ip::make_address(std::string(hop), ec);
  if (ec) return std::nullopt;
  return a;
}

Response jsonError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = base::EncodeJsonObject({{"error", message}});
  return r;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

// Names are compared exactly. Find never stores an empty value, so after a match an empty result
// means the route has no parameter of that name.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [key, v] : headers) {
    if (base::EqualFoldASCII(key, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// Expects "METHOD /path" with one blank between. The path is cut as splitPath cuts a request's,
// including the empty segment after a trailing slash, because Find compares the two lists position
// by position. Pattern segments are not percent-decoded.
void Router::Handle(std::string_view pattern, HandlerFunc handler, Blocking blocking) {
  size_t blank = pattern.find(' ');
  Route route{.method = std::string(pattern.substr(0, blank)),
              .segments = {},
              .handler = std::move(handler),
              .blocking = blocking};
  std::string_view path = pattern.substr(blank + 1);
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    route.segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  routes_.push_back(std::move(route));
}

// Tries routes in the order they were added and takes the first whose path and method both fit.
// Routes whose path fits but whose method does not are remembered, which tells a 405 from a 404.
// The request's path_values are set only on a match, and the handler pointer refers into routes_,
// so the router must outlive its use.
Router::Match Router::Find(Request& request) const {
  auto segments = splitPath(request.path);
  std::vector<std::string> allowed;
  if (segments) {
    for (const Route& route : routes_) {
      if (route.segments.size() != segments->size()) continue;
      Headers values;
      bool fits = true;
      for (size_t i = 0; i < segments->size() && fits; ++i) {
        const std::string& want = route.segments[i];
        const std::string& got = (*segments)[i];
        // A parameter needs at least one character between the braces; a bare "{}" is compared
        // literally.
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
          // An empty segment does not fill a parameter, so "/a/" does not fit "/a/{b}".
          fits = !got.empty();
          values.emplace_back(want.substr(1, want.size() - 2), got);
        } else {
          fits = want == got;
        }
      }
      if (!fits) continue;
      // A GET route also answers HEAD; the session later leaves out the body.
      if (request.method == route.method || (request.method == "HEAD" && route.method == "GET")) {
        request.path_values = std::move(values);
        return Match{.handler = &route.handler, .blocking = route.blocking, .response = {}};
      }
      // Gathers the Allow header: a path with a GET and a POST route, asked with PUT, answers
      // "GET, HEAD, POST".
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
    }
  }
  // A malformed path ends here too, since without segments no route was tried.
  if (allowed.empty()) return Match{.response = jsonError(404, "not found")};
  Match match{.response = jsonError(405, "method not allowed")};
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  match.response.SetHeader("Allow", allow);
  return match;
}

// Runs the handler on the calling thread whatever its Blocking setting, and lets its exceptions
// through, unlike Session::run.
Response Router::Serve(Request& request) const {
  Match match = Find(request);
  if (match.handler == nullptr) return std::move(match.response);
  Response response;
  (*match.handler)(response, request);
  return response;
}

struct HttpServer::Impl {
  Impl(const Router& r, Limits l)
      : router(r),
        limits(l),
        io_threads(l.io_threads > 0
                       ? l.io_threads
                       : std::max(1, static_cast<int>(std::thread::hardware_concurrency()))),
        ioc(io_threads),
        workers(static_cast<size_t>(std::max(1, l.blocking_threads))),
        acceptor(ioc),
        retry(ioc) {}

  void accept();
  // Counts a new connection from `peer` against its network and the total; false, counting
  // nothing, when either is full.
  bool admit(const base::Prefix& peer, std::string& network);
  void release(const std::string& network);

  const Router& router;
  Limits limits;
  int io_threads;
  std::string address;
  std::unique_ptr<net::ssl::context> tls;  // null: plain HTTP
  std::vector<base::Prefix> trusted;       // proxies whose X-Forwarded-For names the client
  std::mutex conn_mu;                      // guards the counts below
  std::unordered_map<std::string, uint32_t> per_network;  // open connections by network key
  uint32_t open = 0;
  uint32_t max_open = 0;  // the total allowed, set by Listen below the descriptor limit
  std::chrono::steady_clock::time_point refusal_logged{};
  // HttpServer::Every's tasks, each run on the workers and then timed anew, so that the runs of
  // one never overlap.
  struct Task {
    net::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void()> run;
  };
  void schedule(Task& t, std::chrono::milliseconds delay);
  net::io_context ioc;
  net::thread_pool workers;  // declared after ioc: joined before it goes away
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::vector<std::unique_ptr<Task>> tasks;  // after ioc, whose timers they hold
  std::mutex mu;
  base::Status result;  // the accept failure that ended Serve
};

namespace {

// The system's reason in the style of its error texts elsewhere: lower-case first letter.
std::string reason(const error_code& ec) {
  // Turns "Address already in use" into "address already in use", so that it reads well after a
  // prefix; an empty text is left alone.
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Errors of accept that pass: the listener stays good and the next accept may succeed.
bool temporary(const error_code& ec) {
  // ENFILE and EPROTO are compared by number because Asio has no named constants for them.
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec == net::error::interrupted || ec == net::error::try_again;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection's place in the counts of HttpServer::Impl, given back when the session ends.
class Slot {
 public:
  Slot(HttpServer::Impl& server, std::string network)
      : server_(&server), network_(std::move(network)) {}
  Slot(Slot&& other) noexcept
      : server_(std::exchange(other.server_, nullptr)), network_(std::move(other.network_)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (server_ != nullptr) server_->release(network_);
  }

 private:
  HttpServer::Impl* server_;
  std::string network_;
};

// The client a request comes from: the connection's peer unless that is a trusted proxy, then
// the hops of X-Forwarded-For read from the right (the end the nearest proxy wrote) up to the
// first that is not a trusted proxy itself. A hop that is not an address ends the walk at the
// last trusted one, which is all that can be vouched for.
template <typename Fields>
net::ip::address clientOf(const net::ip::address& peer, const std::vector<base::Prefix>& trusted,
                          const Fields& fields) {
  if (trusted.empty() || !within(trusted, asPrefix(peer))) return peer;
  std::vector<std::string_view> hops;
  for (auto [it, end] = fields.equal_range("X-Forwarded-For"); it != end; ++it) {
    std::string_view value = view(it->value());
    for (size_t comma; (comma = value.find(',')) != std::string_view::npos;) {
      hops.push_back(value.substr(0, comma));
      value.remove_prefix(comma + 1);
    }
    hops.push_back(value);
  }
  net::ip::address client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend() && within(trusted, asPrefix(client)); ++hop) {
    auto parsed = parseHop(*hop);
    if (!parsed) break;
    client = *parsed;
  }
  return client;
}

// One connection: Stream is beast::tcp_stream for HTTP or TlsStream for HTTPS.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  // Selects the TLS steps with if constexpr, since a plain tcp_stream has no handshake or shutdown
  // to compile against.
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  using std::enable_shared_from_this<Session>::shared_from_this;

 public:
  template <typename... TlsContext>
  Session(tcp::socket&& socket, net::ip::address peer, Slot slot, HttpServer::Impl& server,
          TlsContext&... context)
      : stream_(std::move(socket), context...),
        peer_(std::move(peer)),
        slot_(std::move(slot)),
        server_(server),
        limits_(server.limits),
        buffer_(limits_.max_header_bytes + limits_.max_body_bytes + 64 * 1024) {}

  // Enters the connection's strand, on which every later handler that touches the stream runs, so
  // the members need no lock. It cannot be done in the constructor, where shared_from_this does
  // not work yet.
  void Start() {
    if constexpr (kTls) {
      net::dispatch(stream_.get_executor(),
                    beast::bind_front_handler(&Session::handshake, shared_from_this()));
    } else {
      net::dispatch(stream_.get_executor(),
                    beast::bind_front_handler(&Session::awaitRequest, shared_from_this()));
    }
  }

 private:
  // The TCP connection under the stream, which carries the deadlines.
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  // The handshake counts as part of the first request's header: a client that connects and
  // never finishes it is cut off at the header deadline.
  void handshake() {
    tcp().expires_after(limits_.header_timeout);
    stream_.async_handshake(net::ssl::stream_base::server,
                            [self = shared_from_this()](error_code ec) {
                              if (ec) return self->closeNow();
                              self->awaitRequest();
                            });
  }

  // Keep-alive: the next request's first byte must come within the idle time.
  void awaitRequest() {
    // A Beast parser reads one message only, so each request gets a new one, and its limits must
    // be set before any byte is parsed.
    parser_.emplace();
    parser_->header_limit(limits_.max_header_bytes);
    parser_->body_limit(limits_.max_body_bytes);
    // Bytes of a pipelined request may have come in with the previous one. Waiting for the socket
    // then could stall until the idle deadline although the request is already here.
    if (buffer_.size() > 0) return readHeader();
    tcp().expires_after(limits_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            beast::bind_front_handler(&Session::onFirstBytes, shared_from_this()));
  }

  void onFirstBytes(error_code ec, size_t n) {
    if (ec) return closeNow();
    // Moves the n bytes into the readable part of the buffer, where the parser will find them.
    buffer_.commit(n);
    readHeader();
  }

  // One deadline for the whole header, however slowly its bytes arrive.
  void readHeader() {
    // Replaces the idle deadline. It is set once for the composed read, so the many small reads
    // inside it do not extend it.
    tcp().expires_after(limits_.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(error_code ec, size_t) {
    if (ec) return readFailed(ec);
    const auto& message = parser_->get();
    version_ = message.version();
    head_ = message.method() == http::verb::head;
    if (auto length = parser_->content_length(); length && *length > limits_.max_body_bytes) {
      return answerError(413, "request body too large");
    }
    if (parser_->is_done()) return dispatch();
    if (base::EqualFoldASCII(view(message[http::field::expect]), "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      tcp().expires_after(limits_.write_timeout);
      http::async_write(stream_, *go_on, [self = shared_from_this(), go_on](error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // One deadline for the whole body.
  void readBody() {
    tcp().expires_after(limits_.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(error_code ec, size_t) {
    if (ec) return readFailed(ec);
    dispatch();
  }

  void readFailed(const error_code& ec) {
    if (ec == http::error::header_limit) return answerError(431, "request header too large");
    if (ec == http::error::body_limit) return answerError(413, "request body too large");
    // Beast's parse errors share one category, recognised by its address. Two members of it are
    // not bad syntax: end_of_stream is a close between requests and partial_message a close in the
    // middle of one; both just end the connection.
    bool malformed = &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return answerError(400, "bad request");
    closeNow();  // timed out, reset, or the client went away
  }

  void dispatch() {
    auto message = parser_->release();
    keep_alive_ = message.keep_alive();
    Request request;
    request.method = std::string(view(message.method_string()));
    std::string_view target = view(message.target());
    request.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : message) {
      request.headers.emplace_back(view(field.name_string()), view(field.value()));
    }
    request.remote = asText(clientOf(peer_, server_.trusted, message));
    request.body = std::move(message.body());

    Router::Match match = server_.router.Find(request);
    if (match.handler == nullptr) return write(std::move(match.response));
    if (match.blocking == Blocking::kNo) return write(run(*match.handler, request));
    net::post(server_.workers, [self = shared_from_this(), handler = match.handler,
                                request = std::move(request)]() {
      Response response = run(*handler, request);
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    });
  }

  // An address as text; an IPv4 client of a dual-stack listener as plain IPv4, and a link-local
  // one without its zone ("fe80::1", not "fe80::1%eth0"), so that it is counted with its /64
  // rather than as a source of its own for every address a neighbour makes up.
  static std::string asText(net::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    } else if (a.is_v6()) {
      net::ip::address_v6 v6 = a.to_v6();
      v6.scope_id(0);
      a = v6;
    }
    return a.to_string();
  }

  // Whatever the handler had filled in before throwing is dropped for a plain 500, and the
  // exception does not escape into the pool or io thread.
  static Response run(const HandlerFunc& handler, const Request& request) {
    Response response;
    try {
      handler(response, request);
    } catch (const std::exception&) {
      return jsonError(500, "internal error");
    }
    return response;
  }

  void answerError(int status, std::string_view message) {
    // The rest of the refused request may still be unread, and on a kept connection it would be
    // parsed as the next request.
    close_after_ = true;
    write(jsonError(status, message));
  }

  void write(Response r) {
    // The response is a member because async_write uses it until onWrite is called. The version is
    // set before keep_alive below, which writes a different Connection header for HTTP/1.0 than
    // for 1.1.
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(r.status));
    for (const auto& [name, value] : r.headers) response_.set(name, value);
    if (head_) {
      // HEAD reports the length of the body a GET would have sent, but sends none; prepare_payload
      // would count the empty body instead.
      response_.set(http::field::content_length, std::to_string(r.body.size()));
    } else {
      response_.body() = std::move(r.body);
      response_.prepare_payload();
    }
    response_.keep_alive(keep_alive_ && !close_after_);
    tcp().expires_after(limits_.write_timeout);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(error_code ec, size_t) {
    if (ec) return closeNow();
    if (!response_.keep_alive()) return closeGently();
    awaitRequest();
  }

  // After an early answer the client may still be sending: stop writing, then read and drop
  // what comes for a moment, so that closing does not reset the connection before the client
  // has read the answer. Over TLS, close_notify is sent first and the client's awaited.
  void closeGently() {
    // One deadline of two seconds covers the TLS shutdown and all of drain, which never renews it.
    tcp().expires_after(std::chrono::seconds(2));
    if constexpr (kTls) {
      // The outcome is ignored: the TCP side is closed down the same way whether or not the client
      // answered.
      stream_.async_shutdown([self = shared_from_this()](error_code) { self->stopSending(); });
    } else {
      stopSending();
    }
  }

  void stopSending() {
    error_code ignored;
    // Closes only the sending half, so the client sees the end of the answer while its own bytes
    // can still be read.
    tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  // Reads and drops raw bytes (TLS records too) until the client closes or the deadline passes.
  void drain() {
    // Drops the last round's bytes, so the buffer does not grow while draining.
    buffer_.clear();
    tcp().async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            self->drained_ += n;
                            // Bounds what a client can make the server read: 64 full reads of 16
                            // KiB reach 1 MiB exactly, and the next byte ends it.
                            if (ec || self->drained_ > 1024 * 1024) return self->closeNow();
                            self->drain();
                          });
  }

  // Starts no new operation, so the session is freed once the current handler lets go of it.
  void closeNow() {
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().close();
  }

  Stream stream_;
  const net::ip::address peer_;
  Slot slot_;
  HttpServer::Impl& server_;
  // Must stay above buffer_, whose maximum size is computed from it.
  const Limits& limits_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  // HTTP/1.1, used for an error answer sent before any header was parsed.
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = false;
  bool close_after_ = false;
  size_t drained_ = 0;
};

}  // namespace

void HttpServer::Impl::schedule(Task& t, std::chrono::milliseconds delay) {
  t.timer.expires_after(delay);
  t.timer.async_wait([this, &t](error_code ec) {
    if (ec) return;
    net::post(workers, [this, &t] {
      t.run();
      schedule(t, t.period);
    });
  });
}

// Proxies are trusted to hold many connections; everyone else shares with its network.
bool HttpServer::Impl::admit(const base::Prefix& peer, std::string& network) {
  const bool proxy = within(trusted, peer);
  if (!proxy) {
    network = NetworkKey(peer);
  }
  std::lock_guard lock(conn_mu);
  const bool full = open >= max_open;
  if (!full && (proxy || per_network[network] < limits.max_connections_per_network)) {
    ++open;
    if (!proxy) ++per_network[network];
    return true;
  }
  // Said at most once a minute: a flood of connections must not become a flood of log lines.
  const auto now = std::chrono::steady_clock::now();
  if (refusal_logged == std::chrono::steady_clock::time_point() ||
      now - refusal_logged >= std::chrono::minutes(1)) {
    refusal_logged = now;
    if (full) {
      base::Logf("closing new connections: {} open in all", open);
    } else {
      base::Logf("closing new connections from {}: {} open from that network",
                 base::FormatPrefix(NetworkOf(peer)), per_network[network]);
    }
  }
  network.clear();
  return false;
}

void HttpServer::Impl::release(const std::string& network) {
  std::lock_guard lock(conn_mu);
  --open;
  if (network.empty()) return;
  auto count = per_network.find(network);
  if (--count->second == 0) per_network.erase(count);
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (!ec) {
      error_code ignored;
      const tcp::endpoint peer = socket.remote_endpoint(ignored);
      std::string network;
      if (ignored || !admit(asPrefix(peer.address()), network)) {
        socket.close(ignored);  // at once: the descriptor is what the flood is after
        return accept();
      }
      Slot slot(*this, std::move(network));
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        std::make_shared<Session<TlsStream>>(std::move(socket), peer.address(), std::move(slot),
                                             *this, *tls)
            ->Start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(std::move(socket), peer.address(),
                                                     std::move(slot), *this)
            ->Start();
      }
      return accept();
    }
    if (ec == net::error::operation_aborted) return;
    if (temporary(ec)) {
      // Out of descriptors or memory: wait a moment rather than spin.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code) { accept(); });
      return;
    }
    std::lock_guard lock(mu);
    result = base::Fail(fmt::format("accept tcp {}: {}", address, reason(ec)));
    ioc.stop();
  });
}

HttpServer::HttpServer(const Router& router, Limits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

HttpServer::~HttpServer() {
  // The order matters: stopping ioc ends the source of new jobs, stopping the pool drops queued
  // ones, and join waits for those running, which still use ioc to post their answers. Serve must
  // have returned before this.
  impl_->ioc.stop();
  impl_->workers.stop();
  impl_->workers.join();
}

// Call it before Serve, because the accept handler reads tls without a lock. On failure the former
// setting stays.
base::Status HttpServer::UseTls(const std::string& cert_file, const std::string& key_file) {
  auto context = LoadServerTls(cert_file, key_file);
  if (!context) return base::Fail(context.error());
  impl_->tls = std::move(*context);
  return {};
}

void HttpServer::TrustProxies(std::vector<base::Prefix> proxies) {
  impl_->trusted = std::move(proxies);
}

base::Status HttpServer::Listen(const std::string& address) {
  impl_->address = address;
  auto fail = [&](std::string_view op, const std::string& why) {
    return base::Fail(fmt::format("listen tcp {}: {}{}", address, op, why));
  };
  std::string host, port;
  if (address.empty()) {
    port = "80";
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      return fail("", fmt::format("address {}: missing port in address", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.starts_with('[')) {
      if (!host.ends_with(']'))
        return fail("", fmt::format("address {}: missing ']' in address", address));
      host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of(":[]") != std::string::npos) {
      return fail("", fmt::format("address {}: too many colons in address", address));
    }
    if (port.empty()) port = "0";
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // Without a host, listen on the IPv6 wildcard, which also takes IPv4 where the system allows.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0)
    return fail("", fmt::format("lookup {}: {}", host.empty() ? port : host, gai_strerror(rc)));
  tcp::endpoint endpoint;
  endpoint.resize(found->ai_addrlen);
  std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);

  // Go-style servers raise the soft descriptor limit; idle clients each hold one. Connections
  // stop short of it, so that the files, the listener and the handlers always find one.
  constexpr rlim_t kReserved = 128;
  rlim_t descriptors = kReserved * 2;
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
      getrlimit(RLIMIT_NOFILE, &lim);
    }
    descriptors = std::max(lim.rlim_cur, descriptors);
  }
  impl_->max_open = static_cast<uint32_t>(
      std::min<rlim_t>(impl_->limits.max_connections, descriptors - kReserved));

  tcp::acceptor& acceptor = impl_->acceptor;
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty() && endpoint.protocol() == tcp::v6()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: ", reason(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: ", reason(ec));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", reason(ec));
  return {};
}

// Gives 0 when the acceptor is not open, since the failed query returns an empty endpoint.
uint16_t HttpServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::Every(std::chrono::milliseconds period, std::function<void()> task) {
  auto& t = *impl_->tasks.emplace_back(std::make_unique<Impl::Task>(Impl::Task{
      .timer = net::steady_timer(impl_->ioc), .period = period, .run = std::move(task)}));
  impl_->schedule(t, std::chrono::milliseconds(0));
}

// Blocks until Stop or a final accept error. The first accept is queued before run(), which would
// return at once without work. The calling thread is one of the io threads, so 4 of them means 3
// started here. ioc is never restarted, so a server serves only once.
base::Status HttpServer::Serve() {
  impl_->accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < impl_->io_threads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return impl_->result;
}

// May be called from another thread and does not wait. Open connections are not finished; their
// pending handlers are dropped when ioc is destroyed.
void HttpServer::Stop() { impl_->ioc.stop(); }

}  // namespace corvane::api
