// Tests of adding a request's member to the inventory, and of asking whether that would pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "requests/approve.h"

namespace corvane::requests {
namespace {

constexpr const char* kKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
constexpr const char* kOtherKey = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";

Request venue(std::string name, std::string subnet, std::string key = kKey) {
  return Request{.peer_type = "venue",
                 .name = std::move(name),
                 .location = "L",
                 .guard_type = "omada",
                 .subnet = std::move(subnet),
                 .public_key = std::move(key)};
}

TEST(ApproveTest, AddsTheMemberWithTheRegistrantsKey) {
  mesh::Mesh m;
  auto added = AddMember(m, venue("a", "192.168.40.0/24"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->kind, mesh::Kind::kVenue);
  EXPECT_EQ(added->name, "a");
  EXPECT_EQ(added->address, "10.10.1.1/32");
  EXPECT_EQ(m.venues.at(0).lan, "192.168.40.0/24");
  EXPECT_EQ(m.venues.at(0).public_key, kKey);
  auto unit = AddMember(m, Request{.peer_type = "quennet", .name = "55", .public_key = kOtherKey});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->address, "10.10.55.1/32");
  EXPECT_EQ(AddMember(m, Request{.peer_type = "router", .name = "r"}).error().Message(),
            "unknown peer type: router");
}

TEST(ApproveTest, CheckApprovalTriesTheAddOnACopy) {
  mesh::Mesh m;
  ASSERT_TRUE(AddMember(m, venue("a", "")));
  const mesh::Mesh before = m;
  EXPECT_TRUE(CheckApproval(m, venue("b", "192.168.40.0/24", kOtherKey)));
  auto clash = CheckApproval(m, venue("b", "10.0.1.0/25", kOtherKey));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(),
            "adding venue to mesh: LAN 10.0.1.0/25 overlaps the LAN of venue \"a\" (10.0.1.0/24)");
  Request other = venue("a", "");
  other.public_key = kOtherKey;
  auto dup = CheckApproval(m, other);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "adding venue to mesh: venue \"a\" already exists");
  EXPECT_EQ(m.venues, before.venues);
  // The same name with the registrant's key is the member of an approval cut short between its
  // two saves: approving again completes it.
  EXPECT_TRUE(AddedBefore(m, venue("a", "")));
  EXPECT_TRUE(CheckApproval(m, venue("a", "")));
}

TEST(ApproveTest, ASlotLANThatIsTakenSaysWhatTheOperatorCanDo) {
  // Venue "a" holds by hand the LANs of the next venue slot and of quennet slot 50.
  mesh::Mesh m;
  ASSERT_TRUE(AddMember(m, venue("a", "10.0.0.0/18")));
  for (const auto& [request, range] :
       {std::pair{venue("b", "", kOtherKey), "10.0.2.0/24"},
        {Request{.peer_type = "quennet", .name = "50", .public_key = kOtherKey}, "10.0.50.0/24"}}) {
    auto refused = CheckApproval(m, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              fmt::format("adding {} to mesh: LAN {} overlaps the LAN of venue \"a\" "
                          "(10.0.0.0/18); free that range first, or deny the request",
                          request.peer_type, range));
  }
}

// A registrant may ask only for a private range no wider than /16, unless the operator chose
// the LAN (an invitation); and it may not take a key that the hub or a member holds.
TEST(ApproveTest, ARegistrantsLANAndKeyAreHeldToTheirRules) {
  mesh::Mesh m;
  m.hub.public_key = kOtherKey;
  const std::pair<std::string, std::string> refused[] = {
      {"8.8.8.0/24",
       "LAN 8.8.8.0/24 is not in a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "100.64.0.0/10, fc00::/7)"},
      {"172.16.0.0/12",
       "LAN 172.16.0.0/12 is wider than /16, the widest a registration may ask "
       "for"},
  };
  for (const auto& [subnet, why] : refused) {
    auto s = CheckApproval(m, venue("a", subnet));
    ASSERT_FALSE(s) << subnet;
    EXPECT_EQ(s.error().Message(), "adding venue to mesh: " + why);
  }
  EXPECT_TRUE(CheckApproval(m, venue("a", "172.16.0.0/12"), mesh::LANScope::kOperator));
  EXPECT_TRUE(CheckApproval(m, venue("a", "8.8.8.0/24"), mesh::LANScope::kPublic));

  EXPECT_EQ(AddMember(m, venue("thief", "", kOtherKey)).error().Message(),
            "adding venue to mesh: that public key is already used by the hub");
  ASSERT_TRUE(AddMember(m, venue("a", "")));
  for (std::string kind : {"venue", "quennet", "brimlet"}) {
    Request r{.peer_type = kind,
              .name = "57",
              .location = "L",
              .guard_type = "omada",
              .public_key = kKey};
    EXPECT_EQ(AddMember(m, r).error().Message(),
              "adding " + kind + " to mesh: that public key is already used by venue \"a\"");
  }
  EXPECT_EQ(m.venues.size(), 1u);

  // A request edited by hand is held to the inventory's rules; an invitation's, not yet with a
  // key, is checked without one.
  EXPECT_EQ(AddMember(m, venue("b", "", "x")).error().Message(),
            "adding venue to mesh: invalid public key \"x\": a WireGuard public key is 44 "
            "characters of base64 (32 bytes)");
  Request broken = venue("b\x1b[2J", "");
  broken.public_key = std::string(42, 'D') + "A=";
  EXPECT_EQ(AddMember(m, broken).error().Message(),
            "adding venue to mesh: invalid name \"b\\x1b[2J\": control characters are not allowed");
  EXPECT_EQ(m.venues.size(), 1u);
  EXPECT_TRUE(CheckApproval(m, venue("b", "", "")));
}

// When requests.yaml cannot be saved after mesh.yaml was, mesh.yaml is put back.
TEST(ApproveTest, SaveBothPutsTheInventoryBackWhenTheStoreFails) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/requests_approve_test.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const auto read = [](const std::string& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  mesh::Mesh m;
  ASSERT_TRUE(m.SaveTo(dir + "/mesh.yaml"));
  const std::string before_text = read(dir + "/mesh.yaml");
  auto store = Load(dir + "/requests.yaml");
  ASSERT_TRUE(store);
  store->requests.push_back(Request{
      .id = "req-1", .peer_type = "brimlet", .name = "7", .public_key = kKey, .status = "pending"});
  const std::optional<mesh::Mesh> before = m;
  auto member = AddMember(m, store->requests[0]);
  ASSERT_TRUE(member);
  ASSERT_TRUE(store->Approve("req-1"));
  fs::create_directory(dir + "/requests.yaml");  // a save cannot rename over it
  auto saved = SaveBoth(m, before, *store);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("saving requests: ")) << saved.error().Message();
  EXPECT_EQ(read(dir + "/mesh.yaml"), before_text);

  // Once the store can be saved, both are.
  fs::remove(dir + "/requests.yaml");
  ASSERT_TRUE(SaveBoth(m, before, *store));
  EXPECT_NE(read(dir + "/mesh.yaml").find("id: \"7\""), std::string::npos);
  // Undoing it: the member goes, and so would the inventory be put back again.
  ASSERT_TRUE(RemoveMember(m, *member));
  EXPECT_TRUE(m.brimlet.empty());
  EXPECT_EQ(CutShort(store->requests[0], *member).Message(),
            "request \"req-1\" was cut short while being approved: brimlet \"7\" is in the "
            "inventory; deny with --remove-member to remove it too, or approve the request to "
            "complete it");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::requests
