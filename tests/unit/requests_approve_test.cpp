// Tests of adding a request's member to the inventory, and of asking whether that would pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "requests/approve.h"

namespace corvane::requests {
namespace {

constexpr const char* kKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

Request venue(std::string name, std::string subnet) {
  return Request{.peer_type = "venue",
                 .name = std::move(name),
                 .location = "L",
                 .guard_type = "omada",
                 .subnet = std::move(subnet),
                 .public_key = kKey};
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
  auto unit = AddMember(m, Request{.peer_type = "quennet", .name = "55", .public_key = kKey});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->address, "10.10.55.1/32");
  EXPECT_EQ(AddMember(m, Request{.peer_type = "router", .name = "r"}).error().Message(),
            "unknown peer type: router");
}

TEST(ApproveTest, CheckApprovalTriesTheAddOnACopy) {
  mesh::Mesh m;
  ASSERT_TRUE(AddMember(m, venue("a", "")));
  const mesh::Mesh before = m;
  EXPECT_TRUE(CheckApproval(m, venue("b", "192.168.40.0/24")));
  auto clash = CheckApproval(m, venue("b", "10.0.1.0/25"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(),
            "adding venue to mesh: LAN 10.0.1.0/25 overlaps the LAN of venue \"a\" (10.0.1.0/24)");
  Request other = venue("a", "");
  other.public_key = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";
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
       {std::pair{venue("b", ""), "10.0.2.0/24"},
        {Request{.peer_type = "quennet", .name = "50", .public_key = kKey}, "10.0.50.0/24"}}) {
    auto refused = CheckApproval(m, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              fmt::format("adding {} to mesh: LAN {} overlaps the LAN of venue \"a\" "
                          "(10.0.0.0/18); free that range first, or deny the request",
                          request.peer_type, range));
  }
}

}  // namespace
}  // namespace corvane::requests
