// Tests of the route rules: one LAN against an inventory, the slot-made LANs of the adds, and
// the whole inventory at once.
#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/routes.h"

namespace corvane::mesh {
namespace {

// Venue "a" in slot 1 with its slot LAN, venue "b" with a LAN of its own, an IPv6 venue, the
// quennet unit "50", and a brimlet unit whose address was moved out of the tunnel network by hand.
Mesh inventory() {
  Mesh m;
  m.hub.address = "10.10.0.1/24";
  EXPECT_TRUE(m.AddVenue("a", "A", "omada", ""));
  EXPECT_TRUE(m.AddVenue("b", "B", "omada", "192.168.40.0/24"));
  EXPECT_TRUE(m.AddVenue("v6", "V6", "linuxvm", "2001:db8:1::/48"));
  EXPECT_TRUE(m.AddQuennet("50"));
  EXPECT_TRUE(m.AddBrimlet("7"));
  m.brimlet.push_back({"x", "192.168.99.7/32", ""});
  return m;
}

TEST(RoutesTest, OneCheckForEveryLAN) {
  const Mesh m = inventory();
  const std::pair<std::string, std::string> cases[] = {
      {"172.16.0.0/16", ""},
      {"10.0.2.0/24", ""},
      {"192.168.41.0/24", ""},
      {"2001:db8:2::/48", ""},
      {"notacidr",
       "LAN \"notacidr\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)"},
      {"", "LAN \"\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)"},
      {"10.0.1.0",
       "LAN \"10.0.1.0\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)"},
      {"10.0.1.5/24", "LAN 10.0.1.5/24 has host bits set; did you mean 10.0.1.0/24?"},
      {"2001:db8:2::1/48", "LAN 2001:db8:2::1/48 has host bits set; did you mean 2001:db8:2::/48?"},
      {"0.0.0.0/0", "LAN 0.0.0.0/0 is the whole internet, never a member's LAN"},
      {"::/0", "LAN ::/0 is the whole internet, never a member's LAN"},
      {"10.9.8.7/0", "LAN 10.9.8.7/0 is the whole internet, never a member's LAN"},
      {"10.10.0.0/16", "LAN 10.10.0.0/16 overlaps the tunnel network 10.10.0.0/16"},
      {"10.10.5.0/24", "LAN 10.10.5.0/24 overlaps the tunnel network 10.10.0.0/16"},
      {"10.0.0.0/8", "LAN 10.0.0.0/8 overlaps the tunnel network 10.10.0.0/16"},
      {"10.0.1.0/24", "LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)"},
      {"10.0.1.128/25", "LAN 10.0.1.128/25 overlaps the LAN of venue \"a\" (10.0.1.0/24)"},
      {"192.168.0.0/16", "LAN 192.168.0.0/16 overlaps the LAN of venue \"b\" (192.168.40.0/24)"},
      {"2001:db8::/32", "LAN 2001:db8::/32 overlaps the LAN of venue \"v6\" (2001:db8:1::/48)"},
      {"10.0.50.0/24", "LAN 10.0.50.0/24 overlaps the LAN of quennet \"50\" (10.0.50.0/24)"},
      {"192.168.99.0/24",
       "LAN 192.168.99.0/24 overlaps the tunnel address of brimlet \"x\" (192.168.99.7/32)"},
  };
  for (const auto& [lan, want] : cases) {
    auto s = CheckNewLAN(m, Kind::kVenue, lan);
    EXPECT_EQ(s ? "" : s.error().Message(), want) << lan;
  }
}

TEST(RoutesTest, AChangedLANLeavesTheMemberItselfOut) {
  const Mesh m = inventory();
  const MemberRef a = *FindMember(m, Kind::kVenue, "a");
  EXPECT_EQ(a, (MemberRef{Kind::kVenue, 0}));
  EXPECT_TRUE(CheckChangedLAN(m, a, "10.0.1.0/24"));
  EXPECT_TRUE(CheckChangedLAN(m, a, "10.0.1.0/25"));
  auto s = CheckChangedLAN(m, a, "192.168.40.0/24");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "LAN 192.168.40.0/24 overlaps the LAN of venue \"b\" (192.168.40.0/24)");
  // Another venue's check still counts "a".
  EXPECT_FALSE(CheckChangedLAN(m, *FindMember(m, Kind::kVenue, "b"), "10.0.1.0/24"));
  EXPECT_FALSE(FindMember(m, Kind::kQuennet, "a"));
  EXPECT_EQ(FindMember(m, Kind::kBrimlet, "x"), (MemberRef{Kind::kBrimlet, 1}));
}

TEST(RoutesTest, AddsRefuseALANThatBreaksTheRulesAndChangeNothing) {
  Mesh m = inventory();
  const Mesh before = m;
  auto v = m.AddVenue("c", "C", "omada", "10.0.1.0/24");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)");
  EXPECT_FALSE(m.AddVenue("c", "C", "omada", "0.0.0.0/0"));
  EXPECT_FALSE(m.AddVenue("c", "C", "omada", "notacidr"));
  EXPECT_EQ(m.venues, before.venues);
  // The duplicate name is still reported first.
  EXPECT_EQ(m.AddVenue("a", "A", "omada", "bad").error().Message(), "venue \"a\" already exists");
}

TEST(RoutesTest, ASlotLANThatWouldClashIsRefusedWithAHint) {
  Mesh m;
  ASSERT_TRUE(m.AddVenue("a", "A", "omada", ""));              // slot 1
  ASSERT_TRUE(m.AddVenue("b", "B", "omada", "10.0.3.0/24"));   // slot 2, slot 3's LAN
  ASSERT_TRUE(m.AddVenue("m", "M", "omada", "10.0.50.0/24"));  // slot 3, quennet slot 50's
  // Slot 3 is taken by "m", so the next venue gets slot 4; remove "m" to free slot 3.
  ASSERT_TRUE(m.RemoveVenue("m"));
  auto c = m.AddVenue("c", "C", "omada", "");
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Message(),
      "LAN 10.0.3.0/24 overlaps the LAN of venue \"b\" (10.0.3.0/24); set another with --lan");
  EXPECT_TRUE(m.AddVenue("c", "C", "omada", "172.16.3.0/24"));  // slot 3 with a LAN of its own

  ASSERT_TRUE(m.AddVenue("m", "M", "omada", "10.0.50.0/24"));
  auto q = m.AddQuennet("q");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(),
            "LAN 10.0.50.0/24 overlaps the LAN of venue \"m\" (10.0.50.0/24); an id from 50 to 99 "
            "picks another slot");
  EXPECT_TRUE(m.quennet.empty());
  auto q51 = m.AddQuennet("51");
  ASSERT_TRUE(q51);
  EXPECT_EQ((*q51)->lan, "10.0.51.0/24");
}

TEST(RoutesTest, AWholeInventoryIsCheckedAtOnce) {
  // Tunnel addresses may lie anywhere as long as no LAN holds them.
  EXPECT_TRUE(CheckRoutes(inventory()).empty());
  EXPECT_TRUE(CheckPlan(inventory()));

  // As edited by hand: every kind of fault, each reported once, in the order of the members.
  Mesh m;
  m.venues = {
      {"a", "", "10.10.1.1/32", "10.0.1.0/24", "", "omada"},
      {"b", "", "10.10.2.1/32", "10.0.1.0/24", "", "omada"},   // a's LAN
      {"c", "", "10.10.3.1/32", "0.0.0.0/0", "", "omada"},     // default route
      {"d", "", "10.10.4.1/32", "notacidr", "", "omada"},      // not a prefix
      {"e", "", "10.10.5.1/32", "10.0.5.9/24", "", "omada"},   // host bits
      {"f", "", "10.10.6.1/32", "10.10.0.0/16", "", "omada"},  // the tunnel network
      {"g", "", "10.10.7.1", "192.168.0.0/16", "", "omada"},   // holds h's and x's
      {"h", "", "10.10.8.1/32", "192.168.40.0/24", "", "omada"},
  };
  m.quennet = {{"50", "10.10.50.1/32", "10.0.1.0/24", ""}};  // a's LAN again
  m.brimlet = {{"7", "10.10.100.7/32", ""}, {"x", "192.168.99.7/32", ""}};
  std::vector<std::string> got;
  for (const RouteProblem& p : CheckRoutes(m)) got.push_back(Describe(p));
  const std::vector<std::string> want = {
      "venue \"b\": LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)",
      "venue \"c\": LAN 0.0.0.0/0 is the whole internet, never a member's LAN",
      "venue \"d\": LAN \"notacidr\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. "
      "172.16.0.0/16)",
      "venue \"e\": LAN 10.0.5.9/24 has host bits set; did you mean 10.0.5.0/24?",
      "venue \"f\": LAN 10.10.0.0/16 overlaps the tunnel network 10.10.0.0/16",
      "venue \"g\": LAN 192.168.0.0/16 overlaps the tunnel address of brimlet \"x\" "
      "(192.168.99.7/32)",
      "venue \"h\": LAN 192.168.40.0/24 overlaps the LAN of venue \"g\" (192.168.0.0/16)",
      "quennet \"50\": LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)",
      "quennet \"50\": LAN 10.0.1.0/24 overlaps the LAN of venue \"b\" (10.0.1.0/24)",
  };
  EXPECT_EQ(got, want);
  auto s = CheckPlan(m);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(
      "the inventory breaks the address plan:\n  venue \"b\": LAN 10.0.1.0/24 overlaps"));
  EXPECT_EQ(std::count(s.error().Message().begin(), s.error().Message().end(), '\n'), 9);
}

}  // namespace
}  // namespace corvane::mesh
