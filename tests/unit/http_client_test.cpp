// Tests of the HTTP client's limits and refusals, against loopback servers. The requests that
// get answers are covered by the black-box tests against a real HTTPS release server and the
// registration API.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/client.h"
#include "http/client_internal.h"
#include "loopback_servers.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::freePort;
using testing::isTimeout;
using testing::StallingServer;

// Checks how HTTP requests fail: on a stalled server, a closed port, a plain HTTP address and a
// libcurl that cannot be loaded. GetSmall and SendSmall return an error whose text starts with the
// method and address, and SendSmall also reports the kind of failure through its last argument.
// Everything runs against loopback, with short limits where a stall is expected.
TEST(HttpTest, StalledServerTripsTheOverallLimit) {
  StallingServer server;
  std::string body;
  auto r = GetSmall(server.Url("/latest.json"), 300ms, 1024, body);
  ASSERT_FALSE(r);
  // A search with rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().Message().rfind("GET " + server.Url("/latest.json") + ": ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(isTimeout(r.error().Message())) << r.error().Message();
}

TEST(HttpTest, FailuresNameTheMethodTheUrlAndTheirKind) {
  StallingServer server;
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  struct Case {
    Request request;
    NoAnswer why;
  };
  const Case cases[] = {
      {{.url = "https://" + closed + "/x", .timeout = 5s}, NoAnswer::kUnreachable},
      {{.method = "POST",
        .url = "http://" + closed + "/x",
        .body = "{}",
        .timeout = 5s,
        .allow_http = true},
       NoAnswer::kUnreachable},
      {{.url = server.Url("/x"),
        .timeout = 200ms,
        .pinned_key = "sha256//" + std::string(43, 'A') + "="},
       NoAnswer::kTimeout},
      // A URL that holds a secret is named as the caller shows it.
      {{.url = "https://" + closed + "/t/SECRET/x",
        .shown_url = "https://" + closed + "/t/…/x",
        .timeout = 5s},
       NoAnswer::kUnreachable},
  };
  for (const Case& c : cases) {
    std::string body;
    // No case expects this starting value, so a call that fails to set the kind fails the test.
    NoAnswer why = NoAnswer::kOther;
    auto r = SendSmall(c.request, 1024, body, &why);
    ASSERT_FALSE(r) << c.request.url;
    const std::string& shown = c.request.shown_url.empty() ? c.request.url : c.request.shown_url;
    EXPECT_EQ(r.error().Message().rfind(c.request.method + " " + shown + ": ", 0), 0u)
        << r.error().Message();
    // The secret must be absent from the whole message, including any text after the prefix that
    // comes from the transport.
    EXPECT_EQ(r.error().Message().find("SECRET"), std::string::npos) << r.error().Message();
    EXPECT_EQ(why, c.why) << r.error().Message();
  }
}

// This request does not set allow_http. The port has no listener, so looking for the words about
// support shows that the scheme was refused, not that a connection failed.
TEST(HttpTest, OnlyHttpsIsSpoken) {
  std::string body;
  auto r =
      GetSmall("http://127.0.0.1:" + std::to_string(freePort()) + "/latest.json", 5s, 1024, body);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("http"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("not supported"), std::string::npos) << r.error().Message();
}

// The library name is a parameter so that a failed load can be provoked; the last check needs the
// real libcurl on the machine.
TEST(HttpTest, MissingLibcurlIsAClearError) {
  auto s = checkCurl("libcurl-corvane-absent.so.4");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("cannot load libcurl (Debian package libcurl4): ", 0), 0u)
      << s.error().Message();
  EXPECT_TRUE(checkCurl("libcurl.so.4"));
}

}  // namespace
}  // namespace corvane::http
