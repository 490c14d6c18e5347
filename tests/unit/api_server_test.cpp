// Tests of the HTTP server over loopback with raw sockets: keep-alive, HEAD, the size limits,
// malformed requests, the per-phase deadlines against dripping clients, and listen errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/server.h"
#include "base/json.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `until` appears, the peer closes, or 10 seconds pass.
  std::string Receive(std::string_view until = "") {
    std::string got;
    while (until.empty() || got.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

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
    limits_.idle_timeout = 2s;
    limits_.header_timeout = 400ms;
    limits_.body_timeout = 400ms;
    limits_.max_header_bytes = 1024;
    limits_.max_body_bytes = 64;
  }
  void start() {
    server_ = std::make_unique<HttpServer>(router_, limits_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  void TearDown() override {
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
  ASSERT_TRUE(c.Send("GET /hello/w%6frld?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.Receive("hello world\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 12\r\n"), std::string::npos);

  ASSERT_TRUE(c.Send("HEAD /hello/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.Receive("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
  std::string echo = c.Receive("abcd");
  EXPECT_TRUE(echo.starts_with("HTTP/1.1 200 OK\r\n")) << echo;
  EXPECT_FALSE(c.Closed());
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  start();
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
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n"));
  bool header_cut = false, body_cut = false;
  for (size_t i = 0; i < header_drip.size() && !(header_cut && body_cut); ++i) {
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
  header.Receive();
  EXPECT_TRUE(header.Closed());
}

TEST_F(ServerTest, ListenErrors) {
  start();
  HttpServer second(router_, limits_);
  const std::string busy = "127.0.0.1:" + std::to_string(port());
  auto in_use = second.Listen(busy);
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error().Message(), "listen tcp " + busy + ": bind: address already in use");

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
  EXPECT_TRUE(r.has_value() || r.error().Message().find("cannot assign") != std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace corvane::api
