// Tests of the endpoints file: reading `wg show wg0 endpoints`, saving it atomically beside the
// inventory, and handing it to a fresh wg0 with a handshake to each member, the tools faked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "wireguard/endpoints.h"
#include "wireguard/endpoints_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"
#include "wireguard_fake_tools.h"

namespace corvane::wireguard {
namespace {

namespace fs = std::filesystem;

const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
const std::string kC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";
constexpr const char* kShow = "wg show wg0 endpoints";
constexpr const char* kAllowed = "wg show wg0 allowed-ips";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(EndpointsFile, ReadsWgShowAndTheFileAlike) {
  auto read = ParseEndpoints(kA + "\t192.0.2.11:51820\n" + kB + "\t(none)\n" + kC +
                             "\t[2001:db8::5]:4500\n");
  ASSERT_TRUE(read) << read.error().Message();
  const std::vector<Endpoint> want = {{kA, "192.0.2.11:51820"}, {kC, "[2001:db8::5]:4500"}};
  EXPECT_EQ(*read, want);
  EXPECT_EQ(FormatEndpoints(want), kA + "\t192.0.2.11:51820\n" + kC + "\t[2001:db8::5]:4500\n");
  ASSERT_TRUE(ParseEndpoints(FormatEndpoints(want)));
  EXPECT_EQ(*ParseEndpoints(FormatEndpoints(want)), want);
  EXPECT_TRUE(ParseEndpoints("")->empty());
}

TEST(EndpointsFile, RefusesWhatWgWouldNotTake) {
  // The file comes from the other host: each of these would reach `wg set` otherwise.
  for (const std::string& line : std::vector<std::string>{
           kA + "\t192.0.2.11\n",                         // no port
           kA + "\t192.0.2.11:0\n",                       // port 0
           kA + "\t192.0.2.11:65536\n",                   // past the last port
           kA + "\t192.0.2.11:051820\n",                  // leading zero
           kA + "\thub.example.com:51820\n",              // a name, not an address
           kA + "\t2001:db8::5:51820\n",                  // IPv6 without brackets
           kA + "\t[192.0.2.11]:51820\n",                 // IPv4 in brackets
           kA + "\t192.0.2.0/24:51820\n",                 // a range
           std::string("not-a-key\t192.0.2.11:51820\n"),  // no WireGuard key
           kA + "\t192.0.2.11:51820 extra\n",             // a third word
       }) {
    auto read = ParseEndpoints(kB + "\t(none)\n" + line);
    ASSERT_FALSE(read) << line;
    EXPECT_EQ(read.error().Message(), "line 2: not a public key and an endpoint") << line;
  }
}

class EndpointsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wg-endpoints-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / kEndpointsFile).string();
    runTool = tools_.Runner();
    detail::sendProbe = [this](const base::Prefix& p) -> base::Status {
      probes_.push_back(base::FormatPrefix(p));
      if (probes_.back() == unreachable_) return base::Fail("sendto: Network is unreachable");
      return {};
    };
  }
  void TearDown() override {
    runTool = saved_runner_;
    detail::sendProbe = saved_probe_;
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string file_;
  FakeTools tools_;
  std::vector<std::string> probes_;
  std::string unreachable_;
  ToolRunner saved_runner_ = runTool;
  detail::ProbeSender saved_probe_ = detail::sendProbe;
};

TEST_F(EndpointsTest, SaveKeepsAnEndpointWgHasLostAndDropsPeersThatLeft) {
  EXPECT_EQ(EndpointsPath("/var/lib/corvane/mesh.yaml"), "/var/lib/corvane/endpoints");
  tools_.answers[kShow] = kA + "\t192.0.2.11:51820\n" + kB + "\t192.0.2.12:40000\n";
  auto first = SaveEndpoints(file_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->count, 2u);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A: roamed; B: no endpoint since wg0 restarted, keeps its last one; C: new and without one.
  tools_.answers[kShow] = kA + "\t198.51.100.7:1024\n" + kB + "\t(none)\n" + kC + "\t(none)\n";
  auto second = SaveEndpoints(file_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->changed);
  EXPECT_EQ(readFile(file_), kA + "\t198.51.100.7:1024\n" + kB + "\t192.0.2.12:40000\n");

  // Unchanged: the file is not written again (its inode stays), so nothing copies it anew.
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  auto third = SaveEndpoints(file_);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->changed);
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  // B left wg0: it leaves the file too.
  tools_.answers[kShow] = kA + "\t198.51.100.7:1024\n";
  ASSERT_TRUE(SaveEndpoints(file_));
  EXPECT_EQ(readFile(file_), kA + "\t198.51.100.7:1024\n");
}

TEST_F(EndpointsTest, SaveFailuresLeaveTheFileAsItWas) {
  writeFile(file_, kA + "\t192.0.2.11:51820\n");
  auto no_wg0 = SaveEndpoints(file_);
  ASSERT_FALSE(no_wg0);
  EXPECT_EQ(no_wg0.error().Message(), "wg show: exit status 1");
  writeFile(file_, "garbage\n");
  tools_.answers[kShow] = kA + "\t192.0.2.11:51820\n";
  auto bad = SaveEndpoints(file_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "reading endpoints file: line 1: not a public key and an endpoint");
  EXPECT_EQ(readFile(file_), "garbage\n");
}

TEST_F(EndpointsTest, HandOverSetsKnownPeersOnlyThenStartsAHandshakeWithEach) {
  // The file knows A, B and a member (C) that is no longer in wg0; wg0 also holds D, new, with
  // an endpoint of its own already.
  const std::string kD = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDA=";
  writeFile(file_, kA + "\t192.0.2.11:51820\n" + kB + "\t203.0.113.9:4500\n" + kC +
                       "\t192.0.2.13:51820\n");
  const std::string set = "wg set wg0 peer " + kA + " endpoint 192.0.2.11:51820 peer " + kB +
                          " endpoint 203.0.113.9:4500";
  tools_.answers = {
      {kShow, kA + "\t(none)\n" + kB + "\t(none)\n" + kD + "\t192.0.2.14:51820\n" +
                  "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEA=\t(none)\n"},
      {set, ""},
      {kAllowed,
       kA + "\t10.10.1.1/32 10.0.1.0/24\n" + kB + "\t10.0.2.0/24 10.10.2.1/32\n" + kD +
           "\t10.10.100.4/32\nEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEA=\t10.10.100.5/32\n"},
      {"ip -force -batch -",
       "192.0.2.11 dev eth0 src 192.0.2.2 uid 0 \n    cache \n"
       "203.0.113.9 via 192.0.2.254 dev eth0 src 192.0.2.2 uid 0 \n"
       "    cache \n"},
      {"ip -batch -", ""},
  };
  auto done = HandOverEndpoints(file_, "192.0.2.100");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->endpoints, 2u);
  EXPECT_EQ(done->handshakes, 3u);
  EXPECT_EQ(done->warning, "");
  // E has no endpoint anywhere: nothing can reach it.
  EXPECT_EQ(probes_, (std::vector<std::string>{"10.10.1.1/32", "10.10.2.1/32", "10.10.100.4/32"}));
  // The routes name the floating address before anything is sent; C is never added to wg0.
  ASSERT_EQ(tools_.runs.size(), 5u);
  EXPECT_EQ(tools_.runs[1].input, "route get 192.0.2.11\nroute get 203.0.113.9\n");
  EXPECT_EQ(tools_.runs[2].input,
            "route replace 192.0.2.11/32 dev eth0 src 192.0.2.100\n"
            "route replace 203.0.113.9/32 via 192.0.2.254 dev eth0 src 192.0.2.100\n");
  EXPECT_EQ(FakeTools::Line(tools_.runs[3]), set);
}

TEST_F(EndpointsTest, HandOverCarriesOnPastWhatOnlySlowsTheMembers) {
  tools_.answers = {{kShow, kA + "\t(none)\n" + kB + "\t(none)\n"},
                    {"wg set wg0 peer " + kA + " endpoint 192.0.2.11:51820 peer " + kB +
                         " endpoint 192.0.2.12:51820",
                     ""},
                    {kAllowed, kA + "\t10.10.1.1/32\n" + kB + "\t10.10.2.1/32\n"}};
  writeFile(file_, kA + "\t192.0.2.11:51820\n" + kB + "\t192.0.2.12:51820\n");
  unreachable_ = "10.10.1.1/32";
  // The floating address is not this host's (the route lookups fail), and one member cannot
  // be sent to: the rest is done all the same, and both are said.
  auto done = HandOverEndpoints(file_, "192.0.2.100");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->endpoints, 2u);
  EXPECT_EQ(done->handshakes, 1u);
  EXPECT_EQ(done->warning,
            "ip route get: exit status 1; 1 handshakes not started: sendto: Network is "
            "unreachable");

  // No file yet (the primary never saved one): no endpoint to hand over, no source routes, and
  // members known to wg0 by themselves are none here.
  fs::remove(file_);
  tools_.runs.clear();
  probes_.clear();
  done = HandOverEndpoints(file_, "");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->endpoints, 0u);
  EXPECT_EQ(done->handshakes, 0u);
  EXPECT_TRUE(probes_.empty());
}

TEST(EndpointsListings, RoutePathsAndPeerAddresses) {
  const auto paths = detail::routePaths(
      "192.0.2.11 dev eth0 src 192.0.2.2 uid 0 \n    cache \n"
      "2001:db8::5 from :: via fe80::1 dev eth1 proto ra src 2001:db8::2 metric 100 pref "
      "medium\n"
      "garbage line\n");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(base::FormatPrefix(paths[0].host), "192.0.2.11/32");
  EXPECT_EQ(paths[0].path, "dev eth0");
  EXPECT_EQ(base::FormatPrefix(paths[1].host), "2001:db8::5/128");
  EXPECT_EQ(paths[1].path, "via fe80::1 dev eth1");

  const auto peers = detail::peerAddresses(kA + "\t10.0.1.0/24 10.10.1.1/32\n" + kB + "\t(none)\n" +
                                           kC + "\tfd00::/64 fd00::7/128\n");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].public_key, kA);
  EXPECT_EQ(base::FormatPrefix(peers[0].address), "10.10.1.1/32");
  EXPECT_EQ(base::FormatPrefix(peers[1].address), "fd00::7/128");
}

}  // namespace
}  // namespace corvane::wireguard
