// Tests of the HTTP server over loopback with raw sockets: keep-alive, HEAD, the size limits,
// malformed requests, the per-phase deadlines against dripping clients, and listen errors;
// then the same over TLS, the handshake deadline, and loading the certificate and key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/libssl_internal.h"
#include "api/server.h"
#include "api/tls.h"
#include "base/json.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

// Drives a real HttpServer on loopback with blocking sockets and checks the bytes that come back.
// The fixture sets up routes and tight limits, runs Serve on its own thread, then stops the server
// and joins the thread at teardown. The plain and TLS clients share one receive loop and differ in
// how bytes are sent and read. That loop alone notices a close, so a test has to receive before it
// asks whether the connection was closed.
class Client {
 public:
  // Connects to the port on 127.0.0.1, from the loopback address `from`.
  explicit Client(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, from, &addr.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was still zero at the bind above, so the kernel chose the source port while `from`
    // fixed the source address the server sees. The same struct now becomes the destination, so
    // these lines must stay after the bind.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  virtual bool Send(std::string_view data) {
    // True only when the whole buffer was taken. MSG_NOSIGNAL makes a write to a closed connection
    // return an error instead of killing the test process with SIGPIPE.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `until` appears, the peer closes, or 10 seconds pass.
  std::string Receive(std::string_view until = "") {
    std::string got;
    // With an empty `until` there is no text to stop at, so the loop collects everything up to the
    // close.
    while (until.empty() || got.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      // The ten seconds start again for each wait. Running out leaves `closed_` false, so a server
      // that merely stays silent is told apart from one that hung up.
      if (::poll(&p, 1, 10'000) <= 0) break;
      char buf[4096];
      ssize_t n = read(buf, sizeof buf);
      // An orderly end and a reset both count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  bool Closed() const { return closed_; }

 protected:
  // The one step of Receive that TlsClient replaces, so that waiting and close detection stay the
  // same for both.
  virtual ssize_t read(char* buf, size_t size) { return ::recv(fd_, buf, size, 0); }

  int fd_ = -1;

 private:
  bool connected_ = false;
  bool closed_ = false;
};

// Holds the router, the limits and the serving thread for one test. A test may change `limits_` or
// add routes before it starts the server; tests that need proxies or periodic tasks build the
// server themselves in the same members, so that TearDown still ends it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /hello/{who}", [](Response& w, const Request& r) {
      w.SetHeader("Content-Type", "text/plain");
      w.body = "hello " + std::string(r.PathValue("who")) + "\n";
    });
    router_.Handle(
        "POST /echo",
        [](Response& w, const Request& r) {
          w.SetHeader("Content-Type", "application/octet-stream");
          w.body = r.body;
        },
        Blocking::kYes);
    // The idle time is five times the header and body deadlines, so a test can tell which of them
    // ended a connection. The sizes are small enough to exceed with short literals: 65 body bytes
    // or a 2000-byte header.
    limits_.idle_timeout = 2s;
    limits_.header_timeout = 400ms;
    limits_.body_timeout = 400ms;
    limits_.max_header_bytes = 1024;
    limits_.max_body_bytes = 64;
  }
  // Starts the server, over TLS when `cert` and `key` name PEM files.
  void start(const std::string& cert = "", const std::string& key = "") {
    // Built here and not in SetUp because the limits are passed to the constructor, after the test
    // has adjusted them.
    server_ = std::make_unique<HttpServer>(router_, limits_);
    if (!cert.empty()) {
      ASSERT_TRUE(server_->UseTls(cert, key).has_value());
    }
    // Port 0 lets the system pick a free port. Listening happens before the thread starts, so the
    // port is known and an address error is reported here.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    // The thread writes `result_` and TearDown reads it only after the join, so it needs no lock.
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  void TearDown() override {
    // Stop must come before the join, which otherwise waits for a Serve that has no reason to
    // return. The null checks cover a test that never made a server.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    if (server_) {
      EXPECT_TRUE(result_.has_value());
    }
  }
  uint16_t port() const { return server_->Port(); }

  Router router_;
  Limits limits_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  base::Status result_;
};

TEST_F(ServerTest, KeepAliveHeadAndPathValues) {
  start();
  Client c(port());
  ASSERT_TRUE(c.Connected());
  // "%6f" is the letter o, so the path value is "world" and the query is no part of it. The body
  // "hello world\n" has 12 bytes, the length checked below.
  ASSERT_TRUE(c.Send("GET /hello/w%6frld?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.Receive("hello world\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 12\r\n"), std::string::npos);

  ASSERT_TRUE(c.Send("HEAD /hello/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.Receive("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // The length is that of the body a GET would get, "hello x\n" with 8 bytes, though none is sent.
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // Sent on the same connection, this also proves that HEAD had no body: stray bytes would come
  // before the next status line and fail the check on its start.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
  std::string echo = c.Receive("abcd");
  EXPECT_TRUE(echo.starts_with("HTTP/1.1 200 OK\r\n")) << echo;
  EXPECT_FALSE(c.Closed());
}

// Handlers see the client's address, an IPv4 client of a dual-stack listener as plain IPv4:
// what the API counts failed attempts by.
TEST_F(ServerTest, HandlersSeeTheClientsAddress) {
  // The brackets frame the address: ">" tells Receive that it is complete, and "<" right after the
  // blank line shows that nothing precedes it.
  router_.Handle("GET /whoami",
                 [](Response& w, const Request& r) { w.body = "<" + r.remote + ">"; });
  server_ = std::make_unique<HttpServer>(router_, limits_);
  // No host is given, so the listener is the dual-stack one, where an IPv4 client's address
  // arrives in its IPv6-mapped form. The test wants it back as plain 127.0.0.1.
  ASSERT_TRUE(server_->Listen(":0").has_value());
  thread_ = std::thread([this] { result_ = server_->Serve(); });
  Client c(port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.Receive(">");
  EXPECT_TRUE(got.ends_with("\r\n\r\n<127.0.0.1>")) << got;
}

// Behind a trusted proxy the client is the nearest hop of X-Forwarded-For that is not a
// trusted proxy itself; anyone else's X-Forwarded-For is ignored.
TEST_F(ServerTest, TrustedProxiesNameTheClient) {
  router_.Handle("GET /whoami",
                 [](Response& w, const Request& r) { w.body = "<" + r.remote + ">"; });
  server_ = std::make_unique<HttpServer>(router_, limits_);
  // Proxies are named before listening, so the first connection is already judged by them.
  server_->TrustProxies({*base::ParsePrefix("127.0.0.1/32"), *base::ParsePrefix("10.0.0.0/8")});
  ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
  thread_ = std::thread([this] { result_ = server_->Serve(); });
  const struct {
    const char* from;
    const char* headers;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
      {"127.0.0.1", "x-forwarded-for: 198.51.100.1, 203.0.113.7\r\n", "203.0.113.7"},
      {"127.0.0.1", "X-Forwarded-For: 203.0.113.7, 10.1.1.1\r\n", "203.0.113.7"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.7\r\n",
       "203.0.113.7"},
      {"127.0.0.1", "X-Forwarded-For: not-an-address, 203.0.113.7\r\n", "203.0.113.7"},
      {"127.0.0.1", "X-Forwarded-For: 203.0.113.7, not-an-address\r\n", "127.0.0.1"},
      {"127.0.0.1", "X-Forwarded-For: 10.2.2.2, 10.1.1.1\r\n", "10.2.2.2"},
      {"127.0.0.1", "X-Forwarded-For: [2001:db8::7]\r\n", "2001:db8::7"},
      {"127.0.0.1", "X-Forwarded-For: ::ffff:203.0.113.7\r\n", "203.0.113.7"},
      {"127.0.0.1", "X-Forwarded-For: fe80::7%1\r\n", "fe80::7"},
      {"127.0.0.2", "X-Forwarded-For: 203.0.113.7\r\n", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    Client client(port(), c.from);
    ASSERT_TRUE(
        client.Send(std::string("GET /whoami HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\n"));
    std::string got = client.Receive(">");
    EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n<") + c.client + ">")) << c.headers << got;
  }
}

// Past the connections a network may hold, or past the total, a new connection is closed at
// once; other networks are served, and a closed connection makes room again.
TEST_F(ServerTest, ConnectionsAreCappedPerNetworkAndInAll) {
  limits_.max_connections_per_network = 3;
  limits_.max_connections = 5;
  start();
  // A full answer proves that the server has accepted and counted the connection before the next
  // one is opened. The client stays open afterwards and goes on using its slot.
  const auto served = [&](Client& c) {
    if (!c.Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    return c.Receive("hello x\n").find("200 OK") != std::string::npos;
  };
  const auto refused = [&](const char* from) {
    Client c(port(), from);
    c.Receive();
    return c.Closed();
  };
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port(), "127.0.0.1"));
    ASSERT_TRUE(served(*held.back()));
  }
  EXPECT_TRUE(refused("127.0.0.1"));
  EXPECT_TRUE(refused("127.0.0.99"));  // the same /24
  held.push_back(std::make_unique<Client>(port(), "127.0.1.1"));
  ASSERT_TRUE(served(*held.back()));
  held.push_back(std::make_unique<Client>(port(), "127.0.2.1"));
  ASSERT_TRUE(served(*held.back()));
  EXPECT_TRUE(refused("127.0.3.1"));                   // five open in all
  for (const auto& c : held) EXPECT_TRUE(served(*c));  // those held are still served
  held.erase(held.begin());
  bool room = false;
  // The server learns of the closed connection on its own thread, some time after the erase, so
  // the attempt is repeated up to 100 times, 20 ms apart.
  for (int i = 0; i < 100 && !room; ++i) {
    Client c(port(), "127.0.3.1");
    room = served(c);
    if (!room) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(room);
}

// A trusted proxy carries many clients: it is held to the total only.
TEST_F(ServerTest, ATrustedProxyIsHeldToTheTotalOnly) {
  limits_.max_connections_per_network = 2;
  limits_.max_connections = 4;
  server_ = std::make_unique<HttpServer>(router_, limits_);
  server_->TrustProxies({*base::ParsePrefix("127.0.0.1/32")});
  ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
  thread_ = std::thread([this] { result_ = server_->Serve(); });
  std::vector<std::unique_ptr<Client>> held;
  // With a limit of 2 per network, the third of these would be turned away if the proxy were
  // counted like other clients. All four fit the total.
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(port(), "127.0.0.1"));
    ASSERT_TRUE(held.back()->Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(held.back()->Receive("hello x\n").find("200 OK"), std::string::npos) << i;
  }
  Client fifth(port(), "127.0.0.1");
  fifth.Receive();
  EXPECT_TRUE(fifth.Closed());
}

TEST_F(ServerTest, TasksRunWhenServingStartsAndThenEveryPeriod) {
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> runs = 0;
  server_ = std::make_unique<HttpServer>(router_, limits_);
  server_->Every(20ms, [&] { ++runs; });
  ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
  // Listening alone must not run a task; the first run belongs to Serve.
  EXPECT_EQ(runs, 0);
  thread_ = std::thread([this] { result_ = server_->Serve(); });
  // Waits up to 500 times 10 ms, about 5 seconds, but leaves as soon as three runs are seen. Three
  // show that the task repeats after its first run.
  for (int i = 0; i < 500 && runs < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(runs, 3);
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  start();
  // Each size is just past its limit or well beyond it. The first request announces 65 bytes and
  // sends none, so the announcement alone must be refused. The chunked one gives no total; its
  // chunk size 41 is hexadecimal for 65, so the limit has to hold while the body is decoded. The
  // last string has an explicit length because it contains zero bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" +
           std::string(65, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /hello/x HTTP/1.1\r\nHost: x\r\nX-Flood: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, status] : cases) {
    Client c(port());
    ASSERT_TRUE(c.Send(request));
    // Reads to the close, since each of these errors must also end the connection.
    std::string got = c.Receive();
    EXPECT_TRUE(got.starts_with(status)) << got;
    EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("{\"error\":"), std::string::npos) << got;
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(ServerTest, DrippingClientsAreCutOffAndOthersServed) {
  start();
  // Each client sends a byte every 50 ms: far within any per-read timeout, yet the header
  // (or body) never completes within its deadline.
  const std::string header_drip =
      "GET /hello/x HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  const std::string body_drip = std::string(64, 'b');
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(port()));
  Client header(port()), body(port());
  // The headers go out whole, so that only the body is slow on this connection.
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n"));
  bool header_cut = false, body_cut = false;
  for (size_t i = 0; i < header_drip.size() && !(header_cut && body_cut); ++i) {
    // A send can still succeed just after the server has closed, because the kernel accepts the
    // byte before the reset arrives. The cut therefore shows a step or so late, and once seen, no
    // more is sent.
    header_cut = header_cut || !header.Send(header_drip.substr(i, 1));
    body_cut = body_cut || i >= body_drip.size() || !body.Send(body_drip.substr(i, 1));
    std::this_thread::sleep_for(50ms);
    if (i == 10) {
      // Others are answered while forty idle and two slow clients hang on.
      Client other(port());
      ASSERT_TRUE(other.Send("GET /hello/other HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(other.Receive("hello other\n").find("200 OK"), std::string::npos);
    }
  }
  EXPECT_TRUE(header_cut) << "a header dripped for " << header_drip.size() * 50 << " ms";
  EXPECT_TRUE(body_cut) << "a body dripped for " << body_drip.size() * 50 << " ms";
  // Failed sends do not set the closed flag; only reading does.
  header.Receive();
  EXPECT_TRUE(header.Closed());
}

TEST_F(ServerTest, ListenErrors) {
  start();
  HttpServer second(router_, limits_);
  // The fixture's own running server occupies this port.
  const std::string busy = "127.0.0.1:" + std::to_string(port());
  auto in_use = second.Listen(busy);
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error().Message(), "listen tcp " + busy + ": bind: address already in use");

  // The address shows up twice in each message: once for the listen call and once for the parsing
  // that failed. An IPv6 host needs brackets, as "[::1]:0" below has.
  const std::pair<std::string, std::string> bad[] = {
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const auto& [address, message] : bad) {
    HttpServer s(router_, limits_);
    auto r = s.Listen(address);
    ASSERT_FALSE(r.has_value()) << address;
    EXPECT_EQ(r.error().Message(), message);
  }
  HttpServer v6(router_, limits_);
  auto r = v6.Listen("[::1]:0");
  // A machine without an IPv6 loopback address cannot bind it. That failure is accepted, since it
  // still shows that the address was parsed.
  EXPECT_TRUE(r.has_value() || r.error().Message().find("cannot assign") != std::string::npos)
      << r.error().Message();
}

// PEM text of a fresh P-256 key and a self-signed certificate for it, valid for an hour.
struct Pem {
  std::string cert;
  std::string key;
};

// Takes over the BIO and frees it. The text is copied first because `data` points into memory that
// the BIO owns.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

Pem selfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // The name belongs to the certificate, so it is edited in place and not freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer makes the certificate self-signed, which lets a client trust it
  // directly as its own root. Signing comes last because the signature covers all fields set
  // before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  Pem pem;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  pem.cert = bioText(out);
  // bioText freed the first BIO, so the key needs a new one.
  out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  pem.key = bioText(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// A client speaking TLS over the raw socket; it trusts only `trusted` (PEM) unless that is
// empty, and offers no more than `max_version` (0: any).
class TlsClient : public Client {
 public:
  // The base class has already connected the socket; this adds the handshake on top. A failed
  // handshake is recorded rather than asserted, because some tests expect it.
  TlsClient(uint16_t port, const std::string& trusted, int max_version = 0) : Client(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (max_version != 0) {
      // At its default security level a recent OpenSSL will not offer TLS 1.0 or 1.1 at all.
      // Lowering it on the client makes sure that a refusal comes from the server.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
    }
    if (!trusted.empty()) {
      BIO* in = BIO_new_mem_buf(trusted.data(), static_cast<int>(trusted.size()));
      X509* ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      // The store keeps its own reference, so this one must be released.
      X509_free(ca);
      BIO_free(in);
      // Without this a client finishes the handshake whatever certificate it is shown.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    timeval ten{10, 0};
    // Receive polls the raw socket, but readable bytes may be only part of a TLS record, and
    // SSL_read would then block for the rest. The socket timeout bounds that wait, and the
    // handshake too.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    handshaken_ = Connected() && SSL_connect(ssl_) == 1;
    // OpenSSL keeps errors in a queue per thread. Entries left by an expected failure could be
    // mistaken for the result of a later call on this thread.
    ERR_clear_error();
  }
  ~TlsClient() override {
    // Runs before the base destructor closes the socket. SSL_set_fd does not hand over the
    // descriptor, so it is closed once.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Handshaken() const { return handshaken_; }
  std::string Version() const { return SSL_get_version(ssl_); }
  bool Send(std::string_view data) override {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }

 protected:
  ssize_t read(char* buf, size_t size) override {
    // Zero or a negative value means no more data to Receive, which then marks the connection
    // closed.
    int n = SSL_read(ssl_, buf, static_cast<int>(size));
    ERR_clear_error();
    return n;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

class TlsServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    pem_ = selfSigned();
    cert_ = write("cert.pem", pem_.cert);
    key_ = write("key.pem", pem_.key);
  }
  void TearDown() override {
    // The server is stopped before its certificate and key files are deleted.
    ServerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read at once.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
  Pem pem_;
  std::string cert_, key_;
};

TEST_F(TlsServerTest, ServesRequestsOverTls) {
  start(cert_, key_);
  // The server's self-signed certificate is the only root given, so a finished handshake shows
  // that the server presented this one.
  TlsClient c(port(), pem_.cert);
  ASSERT_TRUE(c.Handshaken());
  EXPECT_TRUE(c.Version() == "TLSv1.3" || c.Version() == "TLSv1.2") << c.Version();
  ASSERT_TRUE(c.Send("GET /hello/w%6frld HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.Receive("hello world\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
  std::string echo = c.Receive("abcd");
  EXPECT_TRUE(echo.starts_with("HTTP/1.1 200 OK\r\n")) << echo;
  EXPECT_FALSE(c.Closed());

  // Protocols older than TLS 1.2 are refused, whatever the client offers.
  for (int old : {TLS1_VERSION, TLS1_1_VERSION}) {
    // The client's highest version is the old one and its lowest is TLS 1.0, so the two sides
    // share no version.
    TlsClient legacy(port(), pem_.cert, old);
    EXPECT_FALSE(legacy.Handshaken()) << legacy.Version();
  }
  // Plain HTTP to the TLS port gets no HTTP answer.
  Client plain(port());
  ASSERT_TRUE(plain.Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The server may send a TLS alert before closing, so the check is for the absence of an HTTP
  // answer, not for silence.
  EXPECT_EQ(plain.Receive().find("HTTP/1.1"), std::string::npos);
  EXPECT_TRUE(plain.Closed());
}

TEST_F(TlsServerTest, LimitsHoldOverTls) {
  start(cert_, key_);
  const std::pair<std::string, std::string> cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /hello/x HTTP/1.1\r\nHost: x\r\nX-Flood: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, status] : cases) {
    // A new client for each case, because the error answer ends the connection.
    TlsClient c(port(), pem_.cert);
    ASSERT_TRUE(c.Handshaken());
    ASSERT_TRUE(c.Send(request));
    std::string got = c.Receive();
    EXPECT_TRUE(got.starts_with(status)) << got;
    EXPECT_NE(got.find("{\"error\":"), std::string::npos) << got;
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(TlsServerTest, UnfinishedHandshakesAreCutOffAndOthersServed) {
  start(cert_, key_);
  // Silent clients, and one that sends the first bytes of a ClientHello and stops.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(std::make_unique<Client>(port()));
  stalled.push_back(std::make_unique<Client>(port()));
  // The length is explicit because the fifth byte is zero and would end a C string after four.
  ASSERT_TRUE(stalled.back()->Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  TlsClient other(port(), pem_.cert);
  ASSERT_TRUE(other.Handshaken());
  ASSERT_TRUE(other.Send("GET /hello/other HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.Receive("hello other\n").find("200 OK"), std::string::npos);
  // The header deadline (400 ms) ends them, long before the idle time (2 s) would.
  for (auto& c : stalled) {
    // An empty result means that the server hung up without sending even an alert.
    EXPECT_EQ(c->Receive(), "");
    EXPECT_TRUE(c->Closed());
  }
}

TEST_F(TlsServerTest, CertificateAndKeyErrors) {
  const Pem other = selfSigned();
  std::string encrypted;
  {
    BIO* in = BIO_new_mem_buf(pem_.key.data(), static_cast<int>(pem_.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    char pass[] = "passphrase";
    // The 10 is the length of the passphrase without its terminating zero.
    PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_128_cbc(), pass, 10, nullptr, nullptr);
    encrypted = bioText(out);
    EVP_PKEY_free(key);
    BIO_free(in);
  }
  const std::string missing = (dir_ / "none.pem").string();
  const std::string garbage = write("garbage.pem", "not a certificate\n");
  // The PEM frame is well formed but its content is no certificate, so loading gets past the
  // search for a PEM block and fails one step later.
  const std::string broken =
      write("broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGRlcg==\n-----END CERTIFICATE-----\n");
  const std::string other_key = write("other.key", other.key);
  const std::string enc_key = write("enc.key", encrypted);
  const std::string dir = dir_.string();
  // Each pair breaks one file and keeps the other good, so the message must name the broken one.
  // Swapped files count as well: a key has no certificate block, and a certificate has no key
  // block. The mismatched key is valid by itself and fails only against the certificate.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{missing, key_}, "loading TLS certificate " + missing + ": No such file or directory"},
      {{dir, key_}, "loading TLS certificate " + dir + ": Is a directory"},
      {{garbage, key_}, "loading TLS certificate " + garbage + ": no PEM certificate found"},
      {{key_, key_}, "loading TLS certificate " + key_ + ": no PEM certificate found"},
      {{broken, key_}, "loading TLS certificate " + broken + ": invalid certificate: "},
      {{cert_, missing}, "loading TLS key " + missing + ": No such file or directory"},
      {{cert_, garbage}, "loading TLS key " + garbage + ": no PEM private key found"},
      {{cert_, cert_}, "loading TLS key " + cert_ + ": no PEM private key found"},
      {{cert_, other_key},
       "loading TLS key " + other_key + ": private key does not match certificate " + cert_},
      {{cert_, enc_key},
       "loading TLS key " + enc_key +
           ": the private key is encrypted (a passphrase cannot be given)"},
  };
  for (const auto& [files, message] : cases) {
    HttpServer s(router_, limits_);
    auto r = s.UseTls(files.first, files.second);
    ASSERT_FALSE(r.has_value()) << files.first << " " << files.second;
    // Only the start is compared, because the invalid certificate's message goes on with a reason
    // from the library.
    EXPECT_TRUE(r.error().Message().starts_with(message)) << r.error().Message();
    // No message may quote key material from the file.
    EXPECT_EQ(r.error().Message().find("PRIVATE KEY"), std::string::npos);
  }
  // The key belongs to the first certificate. The second is unrelated, and the file must still
  // load.
  const std::string chain = write("chain.pem", pem_.cert + other.cert);
  HttpServer s(router_, limits_);
  EXPECT_TRUE(s.UseTls(chain, key_).has_value());
}

// The pin of a certificate's key as curl's documentation computes it with the openssl tool.
std::string opensslPin(const std::string& cert) {
  const std::string line = "openssl x509 -in '" + cert +
                           "' -pubkey -noout | openssl pkey -pubin -outform der | "
                           "openssl dgst -sha256 -binary | base64";
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (out.ends_with('\n')) out.pop_back();
  // The tool's trailing newline is removed above, so the text can be compared directly with a
  // computed pin.
  return "sha256//" + out;
}

TEST_F(TlsServerTest, CertificateKeyPinIsThatOfTheFirstCertificate) {
  const std::string other = write("other.pem", selfSigned().cert);
  const std::string chain = write("chain.pem", pem_.cert + selfSigned().cert);
  auto pin = CertificateKeyPin(cert_);
  ASSERT_TRUE(pin.has_value()) << pin.error().Message();
  EXPECT_EQ(*pin, opensslPin(cert_));
  // value_or turns a failure into an empty string, which shows up as a plain mismatch.
  EXPECT_EQ(CertificateKeyPin(chain).value_or(""), *pin);
  EXPECT_EQ(CertificateKeyPin(other).value_or(""), opensslPin(other));
  // Guards the comparison itself: if the openssl tool printed nothing, both pins would be the bare
  // "sha256//" and the checks would mean little.
  EXPECT_NE(opensslPin(other), *pin);
  auto bad = CertificateKeyPin(key_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "reading TLS certificate " + key_ + ": no PEM certificate found");
}

TEST(LibsslTest, MissingLibraryIsAClearError) {
  auto s = CheckLibssl("libssl-corvane-absent.so.3");
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix comes from the system's loader.
  EXPECT_EQ(s.error().Message().rfind("cannot load libssl (Debian package libssl3): ", 0), 0u)
      << s.error().Message();
  EXPECT_NE(s.error().Message().find("libssl-corvane-absent.so.3"), std::string::npos);
  // A library without OpenSSL's functions is named with the one missing.
  auto wrong = CheckLibssl("libc.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message().rfind("cannot use libssl from libc.so.6: ", 0), 0u)
      << wrong.error().Message();
  // The failed attempts before must not stick: the real library still has to pass the check and
  // load.
  EXPECT_TRUE(CheckLibssl("libssl.so.3"));
  EXPECT_TRUE(LoadLibssl());
}

}  // namespace
}  // namespace corvane::api
