// Tests of the HTTPS client's limits and the updater's settings, against a loopback server that
// accepts connections and never answers. The full request paths are covered by the black-box
// tests against a real HTTPS release server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "updater/download.h"
#include "updater/http.h"
#include "updater/updater.h"

namespace corvane::updater {
namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and holds them open without a word until destroyed.
class StallingServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
  // The thread starts last, once fd_ and port_ are set. The checks are EXPECT because gtest's
  // ASSERT macros cannot be used in a constructor.
  StallingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Polling for at most 20 ms at a time lets the loop notice stop_ soon; a thread blocked in
      // accept would leave the destructor waiting in join.
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) held_.push_back(::accept(fd_, nullptr, nullptr));
      }
    });
  }
  // The order matters: the thread must have ended before the descriptors are closed, or it could
  // poll a closed one. After join, held_ can be read without a lock.
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  // The scheme is https, so a client connects and then waits in the TLS handshake for an answer
  // that does not come.
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while the server thread reads it.
  std::atomic<bool> stop_ = false;
  std::vector<int> held_;
  std::thread thread_;
};

// An unused loopback port: bound, then closed.
int freePort() {
  // Binding to port 0 makes the kernel choose the port. The socket never listens, so it accepts no
  // connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// libcurl words a timeout by the stage it stopped in: "Operation timed out after 300
// milliseconds ...", "Connection timed out after ...", "SSL connection timeout".
bool isTimeout(const std::string& message) {
  // The first two wordings share "timed out after "; the TLS one gives no duration and is matched
  // at the end of the message.
  return message.find("timed out after ") != std::string::npos ||
         message.ends_with("SSL connection timeout");
}

TEST(HttpTest, StalledServerTripsTheOverallLimit) {
  StallingServer server;
  std::string body;
  auto r = GetSmall(server.Url("/latest.json"), 300ms, 1024, body);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test: the error opens
  // with the method and the full URL.
  EXPECT_EQ(r.error().Message().rfind("GET " + server.Url("/latest.json") + ": ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(isTimeout(r.error().Message())) << r.error().Message();
}

TEST(HttpTest, CheckAndDownloadUseTheUpdatersLimits) {
  StallingServer server;
  // The updater appends /latest.json to the base URL, and its error puts "checking for updates: "
  // before the client's own message.
  Settings s{.release_base_url = server.Url("/rel"), .check_timeout = 200ms};
  auto info = Updater("1.2.0", s).CheckForUpdate();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message().rfind(
                "checking for updates: GET " + server.Url("/rel/latest.json") + ": ", 0),
            0u)
      << info.error().Message();
  EXPECT_TRUE(isTimeout(info.error().Message())) << info.error().Message();

  char dir[] = "/tmp/corvane-http-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string dest = std::string(dir) + "/corvane-update";
  // The download gets its limit as an argument, separate from check_timeout.
  auto d = downloadFile(server.Url("/rel/v9/corvane-linux-amd64"), dest, 200ms);
  ASSERT_FALSE(d);
  EXPECT_TRUE(isTimeout(d.error().Message())) << d.error().Message();
  EXPECT_NE(::access(dest.c_str(), F_OK), 0);  // no answer, no file
  ::rmdir(dir);
}

TEST(HttpTest, RefusedConnectionNamesTheUrl) {
  // Nothing listens on the port, so the connection should be refused at once, well before the 5 s
  // limit.
  std::string url = "https://127.0.0.1:" + std::to_string(freePort()) + "/latest.json";
  std::string body;
  auto r = GetSmall(url, 5s, 1024, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("GET " + url + ": ", 0), 0u) << r.error().Message();
}

TEST(HttpTest, OnlyHttpsIsSpoken) {
  std::string body;
  // Had plain HTTP been tried, this port would have given a refused connection; "not supported"
  // shows that the scheme itself was rejected.
  auto r =
      GetSmall("http://127.0.0.1:" + std::to_string(freePort()) + "/latest.json", 5s, 1024, body);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("http"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("not supported"), std::string::npos) << r.error().Message();
}

TEST(HttpTest, MissingLibcurlIsAClearError) {
  // The library name is a parameter, so a missing libcurl can be tried on a machine that has it.
  // The last check does need libcurl.so.4 installed.
  auto s = checkCurl("libcurl-corvane-absent.so.4");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("cannot load libcurl (Debian package libcurl4): ", 0), 0u)
      << s.error().Message();
  EXPECT_TRUE(checkCurl("libcurl.so.4"));
}

TEST(SettingsTest, DefaultsAndEnvironment) {
  ::unsetenv("CORVANE_RELEASE_URL");
  ::unsetenv("CORVANE_RELEASE_PUBKEY");
  // Both variables are cleared first, so these are the built-in values even if the caller's
  // environment sets them.
  Settings built = DefaultSettings();
  EXPECT_EQ(built.check_timeout, 30s);
  EXPECT_EQ(built.download_timeout, 300s);
  EXPECT_EQ(built.progress, stdout);
  EXPECT_FALSE(built.release_base_url.ends_with('/'));

  ::setenv("CORVANE_RELEASE_URL", "", 1);
  ::setenv("CORVANE_RELEASE_PUBKEY", "", 1);
  // A variable that is set but empty counts as unset and does not blank the built-in value.
  EXPECT_EQ(DefaultSettings().release_base_url, built.release_base_url);
  EXPECT_EQ(DefaultSettings().release_public_key, built.release_public_key);

  ::setenv("CORVANE_RELEASE_URL", "https://example.test/rel//", 1);
  ::setenv("CORVANE_RELEASE_PUBKEY", "RWQkey", 1);
  // All trailing slashes are removed, "rel//" becoming "rel", so appending "/latest.json" gives a
  // single slash.
  EXPECT_EQ(DefaultSettings().release_base_url, "https://example.test/rel");
  EXPECT_EQ(DefaultSettings().release_public_key, "RWQkey");
  EXPECT_EQ(NewUpdater("v1.2.0").ReleaseBaseURL(), "https://example.test/rel");
  ::unsetenv("CORVANE_RELEASE_URL");
  ::unsetenv("CORVANE_RELEASE_PUBKEY");
}

TEST(SettingsTest, ExecutableNameNamesThisBuild) {
#if defined(__x86_64__)
  // The exact name is checked only on x86-64; other builds check just the prefix before the
  // architecture.
  EXPECT_EQ(ExecutableName(), "corvane-linux-amd64");
#else
  EXPECT_TRUE(ExecutableName().starts_with("corvane-linux-"));
#endif
}

TEST(SettingsTest, NoReleaseUrl) {
  // Default settings have no release URL, and the check reports that as a configuration error, not
  // as a failed GET.
  auto info = Updater("1.2.0", Settings{}).CheckForUpdate();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "checking for updates: no release URL configured");
}

}  // namespace
}  // namespace corvane::updater
