// Tests of applying the hub configuration: the file write, the choice between `wg-quick up` and
// `wg syncconf`, the route synchronisation and the error wrapping, with the tools faked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "wireguard/apply.h"
#include "wireguard/apply_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"
#include "wireguard_fake_tools.h"

namespace corvane::wireguard {
namespace {

namespace fs = std::filesystem;
using base::Output;
using base::ProcessRequest;

// A file that cannot be opened reads as "", so a comparison with non-empty text still fails when
// the file is missing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kShowconf = "wg showconf wg0";
constexpr const char* kSync = "bash -c wg syncconf wg0 <(wg-quick strip wg0)";
constexpr const char* kPutBack = "wg syncconf wg0 /dev/stdin";
// What wg0 runs before the apply, as `wg showconf` gives it.
constexpr const char* kRunning = "[Interface]\nPrivateKey = OLD\n\n[Peer]\nPublicKey = KEY-A\n";
constexpr const char* kAddr = "ip -o addr show dev wg0";
constexpr const char* kAllowed = "wg show wg0 allowed-ips";
// A configuration with the address wg0 has.
constexpr const char* kConf = "[Interface]\nAddress = 10.10.0.1/24\n";
constexpr const char* kRoutes4 = "ip -4 route show table main dev wg0";
constexpr const char* kRoutes6 = "ip -6 route show table main dev wg0";

class ApplyTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wg-apply-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    confPath = (dir_ / "wg0.conf").string();
    runTool = tools_.Runner();
  }
  void TearDown() override {
    runTool = saved_runner_;
    confPath = kConfPath;
    fs::remove_all(dir_);
  }
  // A running wg0 whose peers and routes are in line: syncing changes nothing.
  void RunningInterface() {
    tools_.answers = {{"ip link show wg0", ""},
                      {kShowconf, kRunning},
                      {kSync, ""},
                      {kAddr, "7: wg0    inet 10.10.0.1/24 scope global wg0\\       valid_lft\n"},
                      {kAllowed, "KEY-A\t10.10.3.1/32 10.0.3.0/24\n"},
                      {kRoutes4,
                       "10.0.3.0/24 scope link \n10.10.0.0/24 proto kernel scope link src "
                       "10.10.0.1 \n10.10.3.1 scope link \n"},
                      {kRoutes6, ""}};
  }

  fs::path dir_;
  FakeTools tools_;
  // Initialised when the fixture is constructed, before SetUp overwrites runTool.
  ToolRunner saved_runner_ = runTool;
};

TEST_F(ApplyTest, NewFileIsExactly0600AndHoldsTheTextUnchanged) {
  // With an empty mask the file's mode is decided by the code alone. Under a mask of 077 even a
  // creation with 0666 would come out as 0600 and hide a mistake. The mask is restored before the
  // first assertion, which could leave the function early.
  const mode_t old_mask = ::umask(0);
  auto s = WriteConfTo("[Interface]\nPrivateKey = x\n", confPath);
  ::umask(old_mask);
  ASSERT_TRUE(s) << s.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(confPath.c_str(), &st), 0);
  // 07777 takes in the set-user-id, set-group-id and sticky bits, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(confPath), "[Interface]\nPrivateKey = x\n");
  // Nothing but the file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ApplyTest, ExistingFileKeepsModeAndOwnerAndSymlinkIsFollowed) {
  const fs::path real = dir_ / "real.conf";
  { std::ofstream(real) << "old text that is longer than the new one\n"; }
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // Giving the file away needs root; elsewhere the owner stays ours and is checked all the same.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 1234, 5678), 0);
  }
  struct stat before;
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  fs::create_symlink(real, confPath);

  // WriteConf takes no path and writes to confPath, which is the symlink here. The checks on
  // real.conf therefore show that the target was rewritten, and is_symlink that the link was not
  // replaced by a file.
  ASSERT_TRUE(WriteConf("new\n"));
  struct stat after;
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // The old text was longer, so a write without truncation would leave its tail visible here.
  EXPECT_EQ(readFile(real), "new\n");
  EXPECT_TRUE(fs::is_symlink(confPath));
}

TEST_F(ApplyTest, MissingDirectoryFailsBeforeAnyCommand) {
  confPath = (dir_ / "absent" / "wg0.conf").string();
  auto s = Apply("text");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("writing config: ")) << s.error().Message();
  // The system error number survives the "writing config" wrapping. The empty run list below shows
  // that the file is written before any tool is started.
  EXPECT_EQ(s.error().Errno(), ENOENT);
  EXPECT_TRUE(tools_.runs.empty());
}

TEST_F(ApplyTest, AbsentInterfaceIsBroughtUp) {
  // "ip link show wg0" has no answer, so the fake fails it, and that failure is what makes the
  // interface count as absent.
  tools_.answers = {{"wg-quick up wg0", ""}};
  ASSERT_TRUE(Apply("conf\n"));
  EXPECT_EQ(tools_.Lines(), (std::vector<std::string>{"ip link show wg0", "wg-quick up wg0"}));
  EXPECT_EQ(tools_.runs[0].output, Output::kDiscard);
  EXPECT_EQ(tools_.runs[1].output, Output::kPassThrough);
  EXPECT_EQ(readFile(confPath), "conf\n");
}

TEST_F(ApplyTest, RunningInterfaceIsSynchronisedInPlace) {
  RunningInterface();
  auto applied = Apply(kConf);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->left.empty());
  EXPECT_EQ(tools_.Lines(), (std::vector<std::string>{"ip link show wg0", kShowconf, kSync, kAddr,
                                                      kAllowed, kRoutes4, kRoutes6}));
  // The exact command line, given to bash as one argument, output passed through.
  EXPECT_EQ(tools_.runs[2].args,
            (std::vector<std::string>{"-c", "wg syncconf wg0 <(wg-quick strip wg0)"}));
  EXPECT_EQ(tools_.runs[2].output, Output::kPassThrough);
}

TEST_F(ApplyTest, ToolFailuresAreWrapped) {
  struct Case {
    const char* fail;  // the command line made to fail
    bool running;
    const char* message;
  };
  const Case cases[] = {
      {"wg-quick up wg0", false, "wg-quick up: exit status 1"},
      {kShowconf, true, "wg showconf: exit status 1"},
      {kSync, true, "wg syncconf: exit status 1"},
  };
  for (const Case& c : cases) {
    RunningInterface();
    tools_.answers["wg-quick up wg0"] = "";
    if (!c.running) tools_.answers.erase("ip link show wg0");
    tools_.answers.erase(c.fail);
    auto s = Apply(kConf);
    ASSERT_FALSE(s) << c.fail;
    EXPECT_EQ(s.error().Message(), c.message);
    ASSERT_NE(s.error().Cause(), nullptr);
    EXPECT_EQ(tools_.Lines().back(), c.fail);
  }
}

// A step that fails once the peers have changed puts wg0 back as it was: its peers from what
// `wg showconf` gave (on standard input: it holds the private key), the file, and the routes in
// line with those peers. When that fails too, the error says what wg0 was left with.
TEST_F(ApplyTest, AFailureAfterThePeersChangedPutsWg0BackAsItWas) {
  const std::string kOld = "[Interface]\nAddress = 10.10.0.1/24\n# before\n";
  struct Case {
    const char* fail;
    const char* message;
  };
  const Case cases[] = {
      {kAddr, "changing address: ip addr show: exit status 1"},
      {kAllowed, "syncing routes: wg show: exit status 1"},
      {kRoutes6, "syncing routes: ip route show: exit status 1"},
      {"ip -batch -", "syncing routes: ip route: exit status 1"},
  };
  for (const Case& c : cases) {
    RunningInterface();
    tools_.runs.clear();
    { std::ofstream(confPath) << kOld; }
    tools_.answers[kPutBack] = "";
    tools_.answers["ip -batch -"] = "";
    // The step fails the first time only: putting back runs it again.
    std::string fail = c.fail;
    int failures = 0;
    const std::string routed = tools_.answers[kAllowed];
    tools_.answers[kAllowed] = "A\t10.10.5.1/32\n";  // a range without a route
    runTool = [&, inner = tools_.Runner()](const ProcessRequest& r) {
      // The peers put back hold the ranges that have their routes.
      if (FakeTools::Line(r) == kPutBack) tools_.answers[kAllowed] = routed;
      if (FakeTools::Line(r) == fail && failures++ == 0) {
        tools_.runs.push_back(r);
        return base::Result<base::ProcessOutput>(base::Fail("exit status 1"));
      }
      return inner(r);
    };
    auto s = Apply(kConf);
    ASSERT_FALSE(s) << c.fail;
    EXPECT_EQ(s.error().Message(), std::string(c.message) +
                                       "; wg0 and its configuration file were put back as they "
                                       "were");
    auto lines = tools_.Lines();
    auto put = std::ranges::find(lines, std::string(kPutBack));
    ASSERT_NE(put, lines.end()) << c.fail;
    EXPECT_EQ(tools_.runs[put - lines.begin()].input.value_or(""), kRunning);
    EXPECT_EQ(readFile(confPath), kOld);
    // The routes follow the peers put back, as the last step: they are in line again.
    EXPECT_EQ(lines.back(), kRoutes6) << c.fail;
  }

  // Nothing to put back when there was no file: it goes again.
  RunningInterface();
  fs::remove(confPath);
  tools_.answers[kPutBack] = "";
  bool failed = false;
  runTool = [&, inner = tools_.Runner()](const ProcessRequest& r) {
    if (FakeTools::Line(r) == kAllowed && !failed) {
      failed = true;
      return base::Result<base::ProcessOutput>(base::Fail("exit status 1"));
    }
    return inner(r);
  };
  auto gone = Apply(kConf);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(
      gone.error().Message().ends_with("; wg0 and its configuration file were put back "
                                       "as they were"));
  EXPECT_FALSE(fs::exists(confPath));
  runTool = tools_.Runner();

  // Putting back fails as well: the error says at which step, and what wg0 was left with.
  RunningInterface();
  tools_.answers.erase(kAllowed);
  auto s = Apply(kConf);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "syncing routes: wg show: exit status 1; putting wg0 back failed too (wg syncconf: "
            "exit status 1): wg0 has the new peers, some of their ranges perhaps without a route");

  // The peers went back, the routes did not.
  RunningInterface();
  { std::ofstream(confPath) << kOld; }
  tools_.answers[kPutBack] = "";
  tools_.answers.erase(kAllowed);
  s = Apply(kConf);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "syncing routes: wg show: exit status 1; putting wg0 back failed too (syncing routes: "
            "wg show: exit status 1): wg0 has its peers and addresses as before, some of their "
            "ranges perhaps without a route; wg0.conf holds the new configuration");
  EXPECT_EQ(readFile(confPath), kConf);

  // An address the apply added that the kernel would not let go in place (the one wg0 had
  // would go with it) is not claimed to be put back.
  RunningInterface();
  tools_.runs.clear();
  tools_.answers[kPutBack] = "";
  tools_.answers["ip -batch -"] = "";
  bool added = false;
  failed = false;
  runTool = [&, inner = tools_.Runner()](const ProcessRequest& r) {
    if (FakeTools::Line(r) == "ip -batch -") {
      added = true;
      tools_.answers[kAddr] +=
          "7: wg0    inet 10.10.0.7/24 scope global secondary wg0\\       valid_lft\n";
    }
    if (FakeTools::Line(r) == kAllowed && added && !failed) {
      failed = true;
      tools_.runs.push_back(r);
      return base::Result<base::ProcessOutput>(base::Fail("exit status 1"));
    }
    return inner(r);
  };
  s = Apply("[Interface]\nAddress = 10.10.0.1/24, 10.10.0.7/24\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "syncing routes: wg show: exit status 1; putting wg0 back failed too (changing "
            "address: the kernel would hold 10.10.0.1/24 as a secondary address of 10.10.0.7/24 "
            "and drop it along with that): wg0 has its peers as before but not its addresses, "
            "some ranges perhaps without a route; wg0.conf holds the new configuration");
  EXPECT_EQ(std::ranges::count(tools_.Lines(), std::string(kPutBack)), 1);
}

TEST_F(ApplyTest, RoutesFollowThePeersAllowedRanges) {
  struct Case {
    const char* name;
    const char* allowed;
    const char* routes4;
    const char* routes6;
    const char* batch;  // "" when no change is due
  };
  const char* kernel = "10.10.0.0/24 proto kernel scope link src 10.10.0.1 \n";
  // In the IPv6 case the wanted ranges are fd00::5/128 and fd00:1::/64. The bare fd00::5 route
  // already covers the first, the fe80::/64 route belongs to the kernel and stays, and fd00:9::/64
  // has no peer. That leaves one deletion and one addition, with the deletion written first.
  const Case cases[] = {
      {"a new member's ranges get routes", "A\t10.10.3.1/32 10.0.3.0/24\nB\t10.10.4.1/32\n",
       "10.10.3.1 scope link \n10.0.3.0/24 scope link \n", "", "route add 10.10.4.1/32 dev wg0\n"},
      {"a removed member's routes go", "A\t10.10.3.1/32\nB\t(none)\n",
       "10.10.3.1 scope link \n10.10.9.1 scope link \n10.0.9.0/24 scope link \n", "",
       "route del 10.10.9.1/32 dev wg0\nroute del 10.0.9.0/24 dev wg0\n"},
      {"ranges inside the interface's own address need no route", "A\t10.10.0.7/32\n", "", "", ""},
      {"host bits are cleared, duplicates routed once", "A\t10.0.3.9/24\nB\t10.0.3.0/24\n", "", "",
       "route add 10.0.3.0/24 dev wg0\n"},
      {"default ranges and routes are left alone", "A\t0.0.0.0/0 ::/0\n", "default scope link \n",
       "", ""},
      {"IPv6 ranges are handled like IPv4 ones", "A\tfd00::5/128 fd00:1::/64\n", "",
       "fd00::5 metric 1024 pref medium\nfe80::/64 proto kernel metric 256 pref medium\n"
       "fd00:9::/64 metric 1024 pref medium\n",
       "route del fd00:9::/64 dev wg0\nroute add fd00:1::/64 dev wg0\n"},
  };
  for (const Case& c : cases) {
    RunningInterface();
    // Clears the log so that the last run below belongs to this case.
    tools_.runs.clear();
    tools_.answers[kAllowed] = c.allowed;
    tools_.answers[kRoutes4] = std::string(kernel) + c.routes4;
    tools_.answers[kRoutes6] = c.routes6;
    tools_.answers["ip -batch -"] = "";
    ASSERT_TRUE(syncRoutes("wg0")) << c.name;
    const ProcessRequest& last = tools_.runs.back();
    // With nothing to change the IPv6 listing stays the last command: no batch is started, not
    // even an empty one.
    if (*c.batch == '\0') {
      EXPECT_EQ(FakeTools::Line(last), kRoutes6) << c.name;
      continue;
    }
    EXPECT_EQ(FakeTools::Line(last), "ip -batch -") << c.name;
    // The changes go to ip on standard input. A request without input compares as "" and so fails
    // against a batch that is due.
    EXPECT_EQ(last.input.value_or(""), c.batch) << c.name;
    EXPECT_EQ(last.output, Output::kPassThrough) << c.name;
  }
}

TEST_F(ApplyTest, AddressChangedInPlaceBeforeTheRoutesOrLeftAsItWas) {
  // In place: the new address first, then the old one removed, before the routes follow.
  RunningInterface();
  tools_.answers["ip -batch -"] = "";
  auto applied = Apply("[Interface]\nAddress = 10.10.0.1/16\n");
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->left.empty());
  auto lines = tools_.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "ip -batch -");
  EXPECT_EQ(tools_.runs[4].input.value_or(""),
            "address add 10.10.0.1/16 dev wg0\naddress del 10.10.0.1/24 dev wg0\n");
  EXPECT_EQ(lines[5], kAllowed);

  // Where the kernel would not keep it, nothing of the addresses changes and the apply says so.
  RunningInterface();
  tools_.runs.clear();
  applied = Apply("[Interface]\nAddress = 10.10.0.2/24\n");
  ASSERT_TRUE(applied) << applied.error().Message();
  ASSERT_EQ(applied->left.size(), 1u);
  EXPECT_EQ(applied->left[0].setting, "address");
  EXPECT_EQ(applied->left[0].configured, "10.10.0.2/24");
  EXPECT_FALSE(applied->left[0].applied);
  EXPECT_EQ(std::ranges::count(tools_.Lines(), std::string("ip -batch -")), 0);

  RunningInterface();
  tools_.answers.erase("ip -batch -");
  auto failed = Apply("[Interface]\nAddress = 10.20.0.1/24\n");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "changing address: ip address: exit status 1; putting wg0 back failed too"));
}

TEST(WgQuickReasonTest, TheFirstWordsOfAStepSinceTheLastFallback) {
  // wg-quick up with wireguard-go standing in for the kernel module, on a port already taken.
  EXPECT_EQ(wgQuickReason("[#] ip link add wg0 type wireguard\n"
                          "Error: Unknown device type.\n"
                          "[!] Missing WireGuard kernel module. Falling back to slow userspace "
                          "implementation.\n"
                          "[#] wireguard-go wg0\n"
                          "[#] wg setconf wg0 /dev/fd/63\n"
                          "Unable to modify interface: Address already in use\n"
                          "[#] ip link delete dev wg0\n"),
            "Unable to modify interface: Address already in use");
  // As Debian's wireguard-go says it, with its notice framed before the step that failed; and
  // the words of the clean-up after the step that failed.
  EXPECT_EQ(wgQuickReason("[#] ip link add wg0 type wireguard\n"
                          "Error: Unknown device type.\n"
                          "[!] Missing WireGuard kernel module. Falling back to slow userspace "
                          "implementation.\n"
                          "[#] wireguard-go wg0\n"
                          "\u250c\u2500\u2500\u2510\n"
                          "\u2502   Running wireguard-go is not required because this  \u2502\n"
                          "\u2514\u2500\u2500\u2518\n"
                          "[#] wg setconf wg0 /dev/fd/63\n"
                          "Unable to modify interface: Address already in use\n"
                          "Configuration parsing error\n"
                          "[#] ip link delete dev wg0\n"),
            "Unable to modify interface: Address already in use");
  EXPECT_EQ(wgQuickReason("[#] ip -4 address add 10.10.0.1/24 dev wg0\n"
                          "RTNETLINK answers: File exists\n"
                          "[#] ip link delete dev wg0\n"
                          "Cannot find device \"wg0\"\n"),
            "RTNETLINK answers: File exists");
  // No WireGuard at all: nothing recovered from.
  EXPECT_EQ(wgQuickReason("[#] ip link add wg0 type wireguard\nError: Unknown device type.\n"),
            "Error: Unknown device type.");
  EXPECT_EQ(wgQuickReason("wg-quick: `wg0' already exists\n"), "wg-quick: `wg0' already exists");
  EXPECT_EQ(wgQuickReason("[#] ip link add wg0 type wireguard\n"), "");
}

TEST_F(ApplyTest, MissingIpCountsAsAbsentInterface) {
  runTool = saved_runner_;
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved_path = getenv("PATH");
  // The scratch directory contains no programs, so the real runner finds neither ip nor wg-quick.
  setenv("PATH", dir_.c_str(), 1);
  const bool exists = interfaceExists("lo");
  // With `ip` gone the interface counts as absent, so `wg-quick up` is what Apply tries.
  auto s = Apply("conf\n");
  // Restored ahead of the assertions so that an early exit cannot leave later tests with a broken
  // PATH.
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(exists);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "wg-quick up: exec: \"wg-quick\": executable file not found in $PATH");
}

}  // namespace
}  // namespace corvane::wireguard
