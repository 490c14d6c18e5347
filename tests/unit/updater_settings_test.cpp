// Tests of the updater's settings and of the limits its requests keep, against a loopback server
// that accepts connections and never answers. The full request paths are covered by the
// black-box tests against a real HTTPS release server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "loopback_servers.h"
#include "updater/download_internal.h"
#include "updater/updater.h"

namespace corvane::updater {
namespace {

using namespace std::chrono_literals;
using testing::isTimeout;
using testing::StallingServer;

TEST(UpdaterTest, CheckAndDownloadUseTheUpdatersLimits) {
  StallingServer server;
  // The server never answers, so this limit is how long the check takes; 200ms keeps the test
  // short, where the default would hold it for 30 seconds.
  Settings s{.release_base_url = server.Url("/rel"), .check_timeout = 200ms};
  auto info = Updater("1.2.0", s).CheckForUpdate();
  ASSERT_FALSE(info);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with this text.
  EXPECT_EQ(info.error().Message().rfind(
                "checking for updates: GET " + server.Url("/rel/latest.json") + ": ", 0),
            0u)
      << info.error().Message();
  EXPECT_TRUE(isTimeout(info.error().Message())) << info.error().Message();

  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/corvane-http-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string dest = std::string(dir) + "/corvane-update";
  // The limit is passed directly here, since downloadFile takes no Settings.
  auto d = downloadFile(server.Url("/rel/v9/corvane-linux-amd64"), dest, 200ms);
  ASSERT_FALSE(d);
  EXPECT_TRUE(isTimeout(d.error().Message())) << d.error().Message();
  EXPECT_NE(::access(dest.c_str(), F_OK), 0);  // no answer, no file
  ::rmdir(dir);
}

TEST(SettingsTest, DefaultsAndEnvironment) {
  ::unsetenv("CORVANE_RELEASE_URL");
  ::unsetenv("CORVANE_RELEASE_PUBKEY");
  // Read with both variables unset, so this holds the built-in values that the later expectations
  // compare against.
  Settings built = DefaultSettings();
  EXPECT_EQ(built.check_timeout, 30s);
  EXPECT_EQ(built.download_timeout, 300s);
  EXPECT_EQ(built.progress, stdout);
  EXPECT_FALSE(built.release_base_url.ends_with('/'));

  ::setenv("CORVANE_RELEASE_URL", "", 1);
  ::setenv("CORVANE_RELEASE_PUBKEY", "", 1);
  // A variable that is set but empty counts as unset: the built-in value stays in place instead of
  // being replaced by an empty one.
  EXPECT_EQ(DefaultSettings().release_base_url, built.release_base_url);
  EXPECT_EQ(DefaultSettings().release_public_key, built.release_public_key);

  ::setenv("CORVANE_RELEASE_URL", "https://example.test/rel//", 1);
  ::setenv("CORVANE_RELEASE_PUBKEY", "RWQkey", 1);
  // Both trailing slashes are dropped, so a path such as "/latest.json" can be appended without
  // doubling the separator.
  EXPECT_EQ(DefaultSettings().release_base_url, "https://example.test/rel");
  EXPECT_EQ(DefaultSettings().release_public_key, "RWQkey");
  // NewUpdater picks up the environment too, so this has to run before the variables are unset
  // again.
  EXPECT_EQ(NewUpdater("v1.2.0").ReleaseBaseURL(), "https://example.test/rel");
  ::unsetenv("CORVANE_RELEASE_URL");
  ::unsetenv("CORVANE_RELEASE_PUBKEY");
}

TEST(SettingsTest, ExecutableNameNamesThisBuild) {
#if defined(__x86_64__)
  EXPECT_EQ(ExecutableName(), "corvane-linux-amd64");
#else
  // The full name is pinned for x86-64 alone; other architectures are held to the common prefix.
  EXPECT_TRUE(ExecutableName().starts_with("corvane-linux-"));
#endif
}

TEST(SettingsTest, NoReleaseUrl) {
  // Settings built directly, not through DefaultSettings, carry no release URL, and the check
  // reports that as an error under its usual prefix.
  auto info = Updater("1.2.0", Settings{}).CheckForUpdate();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "checking for updates: no release URL configured");
}

}  // namespace
}  // namespace corvane::updater
