// Tests of what each member sends into its tunnel.
#include <gtest/gtest.h>

#include "mesh/reach.h"

namespace corvane::mesh {
namespace {

using Routes = std::vector<std::string>;

TEST(ReachTest, LANsOutsideTenAreRoutedByBrimletUnitsAndLinuxVMVenuesOnly) {
  Mesh m;
  ASSERT_TRUE(m.AddVenue("slot", "S", "omada", ""));
  ASSERT_TRUE(m.AddVenue("box", "B", "linuxvm", "192.168.40.0/24"));
  ASSERT_TRUE(m.AddVenue("other", "O", "citymesh", "172.16.0.0/16"));
  ASSERT_TRUE(m.AddVenue("off", "F", "omada", "192.168.41.0/24"));
  ASSERT_TRUE(m.SetVenueDisabled("off", true));
  ASSERT_TRUE(m.AddVenue("v6", "V", "omada", "fd00:1::/48"));
  ASSERT_TRUE(m.AddQuennet("50"));
  ASSERT_TRUE(m.AddBrimlet("7"));
  // Edited in by hand: a LAN given twice, one with host bits, and one that is no prefix.
  m.venues.push_back({"twice", "T", "10.10.8.1/32", "172.16.0.0/16", "", "omada"});
  m.quennet.push_back({"hand", "10.10.60.1/32", "172.20.0.5/16", ""});
  m.venues.push_back({"junk", "J", "10.10.9.1/32", "LAN", "", "linuxvm"});

  const Routes beyond = {"192.168.40.0/24", "172.16.0.0/16", "192.168.41.0/24", "172.20.0.0/16"};
  auto with = [](Routes head, const Routes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Routes broad = {"10.10.0.0/16", "10.0.0.0/8"};
  EXPECT_EQ(TunnelRoutes(m, {Kind::kBrimlet, 0}), with(broad, beyond));
  // A box never routes its own LAN into the tunnel; its LAN interface reaches it.
  EXPECT_EQ(TunnelRoutes(m, {Kind::kVenue, 1}),
            with(broad, Routes(beyond.begin() + 1, beyond.end())));
  EXPECT_EQ(TunnelRoutes(m, {Kind::kVenue, 6}), with(broad, beyond));
  for (MemberRef appliance :
       {MemberRef{Kind::kVenue, 0}, MemberRef{Kind::kVenue, 2}, MemberRef{Kind::kQuennet, 0}}) {
    EXPECT_EQ(TunnelRoutes(m, appliance), Routes{"10.10.0.0/16"});
  }
  EXPECT_TRUE(ReachesLANs(m, {Kind::kBrimlet, 0}));
  EXPECT_TRUE(ReachesLANs(m, {Kind::kVenue, 1}));
  EXPECT_FALSE(ReachesLANs(m, {Kind::kVenue, 0}));
  EXPECT_FALSE(ReachesLANs(m, {Kind::kQuennet, 0}));

  // An inventory whose LANs all lie in 10.0.0.0/8 routes what it always did.
  Mesh plain;
  ASSERT_TRUE(plain.AddVenue("a", "A", "linuxvm", ""));
  ASSERT_TRUE(plain.AddVenue("b", "B", "omada", "10.200.0.0/16"));
  ASSERT_TRUE(plain.AddBrimlet("7"));
  EXPECT_EQ(TunnelRoutes(plain, {Kind::kBrimlet, 0}), broad);
  EXPECT_EQ(TunnelRoutes(plain, {Kind::kVenue, 0}), broad);
}

TEST(ReachTest, OutsideSlotLANs) {
  for (std::string_view lan : {"192.168.40.0/24", "172.16.0.0/12", "11.0.0.0/8", "10.0.0.0/7"}) {
    EXPECT_TRUE(OutsideSlotLANs(lan)) << lan;
  }
  for (std::string_view lan :
       {"10.0.1.0/24", "10.200.0.0/16", "10.0.0.0/8", "2001:db8::/32", "x"}) {
    EXPECT_FALSE(OutsideSlotLANs(lan)) << lan;
  }
}

}  // namespace
}  // namespace corvane::mesh
