// Tests of the rules every field of an inventory keeps, and of the checks across members.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh/rules.h"

namespace corvane::mesh {
namespace {

// Forty-two equal characters and "A=" make 44, the length of 32 bytes in base64. The 43rd
// character carries two unused bits that have to be zero, and 'A', whose value is 0, meets that
// for whatever base64 letter is given.
std::string key(char c) { return std::string(42, c) + "A="; }

// A sound inventory: every kind of member, a disabled one and a public LAN the operator meant.
Mesh sound() {
  Mesh m;
  // The values stand in the order address, listen port, endpoint, hostname, key file, public key.
  // Third octet 0 keeps the hub out of the slots of venues (1 to 49), quennets (50 to 99) and
  // brimlets (100).
  m.hub = {"10.10.0.1/24", 51820, "203.0.113.10", "", "/etc/wireguard/hub.key", key('H')};
  // The second venue's address has no /32 and still passes. Its LAN passes only because of
  // `public_lan`: a case below clears that mark and gets a problem.
  m.venues = {{"north", "North Quay", "10.10.1.1/32", "10.0.1.0/24", key('N'), "omada"},
              {.name = "dns",
               .location = "Resolver",
               .address = "10.10.2.1",
               .lan = "8.8.8.0/24",
               .public_key = key('D'),
               .guard_type = "linuxvm",
               .lan_interface = "ens18",
               .disabled = true,
               .public_lan = true}};
  // No address, LAN or key is shared with another member or the hub, so a clash in a test is one
  // that the test made.
  m.quennet = {{"50", "10.10.50.1/32", "10.0.50.0/24", key('Q')}};
  m.brimlet = {{"7", "10.10.100.7/32", key('B')}};
  return m;
}

std::vector<std::string> described(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  // Describe's text names the member. The field goes in front so that a problem filed under the
  // wrong field fails the comparison too.
  for (const Problem& p : problems) out.push_back(p.field + ": " + Describe(p));
  return out;
}

TEST(RulesTest, ASoundInventoryHasNoProblems) {
  // The table below expects exactly one problem after one edit, which holds only while the
  // unedited inventory has none.
  EXPECT_TRUE(InventoryProblems(sound()).empty());
  EXPECT_TRUE(CheckInventory(sound()));
}

// The injections of a hand-edited mesh.yaml, and each field that no command would have stored:
// each is found, named by its member and field.
TEST(RulesTest, EveryFieldIsHeldToItsRule) {
  struct Case {
    void (*edit)(Mesh&);
    std::string want;
  };
  // Each edit breaks one field. Messages quote values with line breaks and control bytes escaped,
  // so a value of several lines stays on one line. Where the id or name is itself the bad field it
  // appears twice, as the member's label and as the value.
  const Case cases[] = {
      {[](Mesh& m) { m.venues[0].location = "Base\nPostUp = touch /tmp/x\n#"; },
       "location: venue \"north\": invalid location \"Base\\nPostUp = touch /tmp/x\\n#\": control "
       "characters are not allowed"},
      {[](Mesh& m) { m.quennet[0].id = "50\n[Peer]\nPublicKey = x\nAllowedIPs = 0.0.0.0/0"; },
       "id: quennet \"50\\n[Peer]\\nPublicKey = x\\nAllowedIPs = 0.0.0.0/0\": invalid id "
       "\"50\\n[Peer]\\nPublicKey = x\\nAllowedIPs = 0.0.0.0/0\": control characters are not "
       "allowed"},
      {[](Mesh& m) { m.brimlet[0].address = "10.10.100.7/32, 0.0.0.0/0"; },
       "address: brimlet \"7\": invalid address \"10.10.100.7/32, 0.0.0.0/0\": a brimlet's tunnel "
       "address is one of 10.10.100.1/32 to 10.10.100.254/32"},
      {[](Mesh& m) { m.hub.endpoint = "203.0.113.10\nPostUp = touch /tmp/x"; },
       "endpoint: hub: invalid endpoint \"203.0.113.10\\nPostUp = touch /tmp/x\": must be an IP "
       "address or a DNS name"},
      {[](Mesh& m) { m.hub.endpoint = "203.0.113.10:51820"; },
       "endpoint: hub: invalid endpoint \"203.0.113.10:51820\": give the host alone, without a "
       "port (members use the hub's listen port)"},
      {[](Mesh& m) { m.hub.endpoint_hostname = "hub\r.example.com"; },
       "endpoint_hostname: hub: invalid hostname \"hub\\r.example.com\": must be a DNS name, "
       "without a port"},
      {[](Mesh& m) { m.hub.private_key_file = "/k\n"; },
       "private_key_file: hub: invalid private key file \"/k\\n\": control characters are not "
       "allowed"},
      {[](Mesh& m) { m.venues[0].guard_type = "omada\x1b[2J"; },
       "guard_type: venue \"north\": invalid guard type \"omada\\x1b[2J\": must be omada, "
       "citymesh, or linuxvm"},
      {[](Mesh& m) { m.venues[1].lan_interface = "eth0 -j ACCEPT; touch /tmp/x"; },
       "lan_interface: venue \"dns\": invalid LAN interface \"eth0 -j ACCEPT; touch /tmp/x\": 28 "
       "bytes, but a Linux interface name holds at most 15"},
      {[](Mesh& m) { m.venues[1].name = "dns\x7f"; },
       "name: venue \"dns\\x7f\": invalid name \"dns\\x7f\": control characters are not allowed"},
      {[](Mesh& m) { m.hub.public_key = "K"; },
       "public_key: hub: invalid public key \"K\": a WireGuard public key is 44 characters of "
       "base64 (32 bytes)"},
      {[](Mesh& m) { m.quennet[0].public_key = key('Q') + "\nEndpoint = x"; },
       fmt::format("public_key: quennet \"50\": invalid public key \"{}\\nEndpoint = x\": a "
                   "WireGuard public key is 44 characters of base64 (32 bytes)",
                   key('Q'))},
      {[](Mesh& m) { m.hub.address = "10.10.0.1/24, 0.0.0.0/0"; },
       "address: hub: invalid address \"10.10.0.1/24, 0.0.0.0/0\": the hub's address is one IPv4 "
       "address inside 10.10.0.0/16 with its prefix length (e.g. 10.10.0.1/24)"},
      {[](Mesh& m) { m.hub.address = "10.10.0.1/8"; },
       "address: hub: invalid address \"10.10.0.1/8\": the hub's address is one IPv4 address "
       "inside 10.10.0.0/16 with its prefix length (e.g. 10.10.0.1/24)"},
      {[](Mesh& m) { m.hub.address = "10.10.0.0/24"; },
       "address: hub: invalid address \"10.10.0.0/24\": that is its network's own address, none "
       "of its hosts"},
      {[](Mesh& m) { m.hub.address = "10.10.0.255/24"; },
       "address: hub: invalid address \"10.10.0.255/24\": that is its network's broadcast "
       "address"},
      // An address that a member's slot would get: the hub's and that member's at once.
      {[](Mesh& m) { m.hub.address = "10.10.3.1/16"; },
       "address: hub: invalid address \"10.10.3.1/16\": that is the tunnel address of a venue "
       "slot"},
      {[](Mesh& m) { m.hub.address = "10.10.100.9/24"; },
       "address: hub: invalid address \"10.10.100.9/24\": that is the tunnel address of a "
       "brimlet slot"},
      {[](Mesh& m) { m.hub.listen_port = 0; },
       "listen_port: hub: invalid listen port 0: a UDP port is 1 to 65535"},
      {[](Mesh& m) { m.hub.listen_port = 65536; },
       "listen_port: hub: invalid listen port 65536: a UDP port is 1 to 65535"},
      // Tunnel addresses: one address, of the member's own kind and slot range.
      {[](Mesh& m) { m.venues[0].address = "10.10.1.1/24"; },
       "address: venue \"north\": invalid address \"10.10.1.1/24\": a venue's tunnel address is "
       "one of 10.10.1.1/32 to 10.10.49.1/32"},
      {[](Mesh& m) { m.venues[0].address = "10.10.60.1/32"; },
       "address: venue \"north\": invalid address \"10.10.60.1/32\": a venue's tunnel address is "
       "one of 10.10.1.1/32 to 10.10.49.1/32"},
      {[](Mesh& m) { m.quennet[0].address = "10.10.50.2/32"; },
       "address: quennet \"50\": invalid address \"10.10.50.2/32\": a quennet's tunnel address is "
       "one of 10.10.50.1/32 to 10.10.99.1/32"},
      {[](Mesh& m) { m.brimlet[0].address = "10.10.100.07/32"; },
       "address: brimlet \"7\": invalid address \"10.10.100.07/32\": a brimlet's tunnel address is "
       "one of 10.10.100.1/32 to 10.10.100.254/32"},
      // LANs, by the rules of their own and the mark of a public one.
      {[](Mesh& m) { m.venues[0].lan = "10.0.1.0/24, 0.0.0.0/0"; },
       "lan: venue \"north\": LAN \"10.0.1.0/24, 0.0.0.0/0\" is not an IPv4 or IPv6 prefix in CIDR "
       "form (e.g. 172.16.0.0/16)"},
      {[](Mesh& m) { m.venues[0].lan = "128.0.0.0/1"; },
       "lan: venue \"north\": LAN 128.0.0.0/1 overlaps 169.254.0.0/16, the link-local range, never "
       "a member's LAN"},
      {[](Mesh& m) { m.venues[1].public_lan = false; },
       "lan: venue \"dns\": LAN 8.8.8.0/24 is not in a private range (10.0.0.0/8, 172.16.0.0/12, "
       "192.168.0.0/16, 100.64.0.0/10, fc00::/7); a public range needs --allow-public-lan"},
      {[](Mesh& m) { m.quennet[0].lan = "151.101.0.0/16"; },
       "lan: quennet \"50\": LAN 151.101.0.0/16 is not in a private range (10.0.0.0/8, "
       "172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7)"},
  };
  for (const Case& c : cases) {
    // A fresh inventory for each case, or the edits would add up and later cases would report
    // earlier problems as well.
    Mesh m = sound();
    c.edit(m);
    EXPECT_EQ(described(InventoryProblems(m)), std::vector<std::string>{c.want}) << c.want;
    EXPECT_EQ(described(FieldProblems(m)), std::vector<std::string>{c.want});
  }
}

TEST(RulesTest, WhatOneMemberIsMadeOfIsItsOwnAndTheHubs) {
  Mesh m = sound();
  m.venues[0].location = "a\nb";
  m.brimlet[0].public_key = "K";
  // A member is referred to by its kind and its index in that kind's list, so dns is venue 1. The
  // reference follows the position, not the name.
  const MemberRef north{Kind::kVenue, 0}, dns{Kind::kVenue, 1}, seven{Kind::kBrimlet, 0};
  EXPECT_EQ(FieldProblems(m, north).size(), 1u);
  EXPECT_TRUE(FieldProblems(m, dns).empty());
  EXPECT_EQ(FieldProblems(m, seven).at(0).field, "public_key");
  m.hub.endpoint = "x\n";
  // The hub's broken endpoint now counts for dns, whose own fields are still sound. The problem
  // has no member set, which tells it from a member's own.
  EXPECT_EQ(FieldProblems(m, dns).size(), 1u);
  EXPECT_FALSE(FieldProblems(m, dns).at(0).member);
}

// What one member holds that belongs to another: each the later one's problem, in the order of
// the records, after its own field problems; every line named.
TEST(RulesTest, NothingIsHeldTwice) {
  Mesh m = sound();
  // Only the name is repeated. Address, LAN and key are its own, so one problem is expected.
  m.venues.push_back({"north", "Again", "10.10.3.1/32", "10.0.3.0/24", key('X'), "omada"});
  // A bad field and a clash in one record: the line break in the location has to be listed before
  // the key taken from north.
  m.venues.push_back({"thief", "T\n", "10.10.4.1/32", "10.0.4.0/24", key('N'), "omada"});
  m.quennet.push_back({"51", "10.10.51.1/32", "10.0.1.0/25", key('H')});
  m.brimlet.push_back({"8", "10.10.100.7/32", key('B')});
  // This address breaks the hub's own field rule, and brimlet "9" below, given the same one, is
  // then a clash as well. The prefix lengths /24 and /32 differ, but the address is what counts.
  m.hub.address = "10.10.100.8/24";
  m.brimlet.push_back({"9", "10.10.100.8/32", key('Z')});
  // The hub comes first, then venues, quennets and brimlets. Within a member, a clash of address
  // or LAN stands before one of the key. The earlier holder gets no line for a clash.
  const std::vector<std::string> want = {
      "address: hub: invalid address \"10.10.100.8/24\": that is the tunnel address of a brimlet "
      "slot",
      "name: venue \"north\": an earlier venue has that name too",
      "location: venue \"thief\": invalid location \"T\\n\": control characters are not allowed",
      "public_key: venue \"thief\": that public key is already used by venue \"north\"",
      "lan: quennet \"51\": LAN 10.0.1.0/25 overlaps the LAN of venue \"north\" (10.0.1.0/24)",
      "public_key: quennet \"51\": that public key is already used by the hub",
      "address: brimlet \"8\": tunnel address 10.10.100.7/32 overlaps the tunnel address of "
      "brimlet \"7\" (10.10.100.7/32)",
      "public_key: brimlet \"8\": that public key is already used by brimlet \"7\"",
      "address: brimlet \"9\": tunnel address 10.10.100.8/32 is the hub's address "
      "(10.10.100.8/24)",
  };
  EXPECT_EQ(described(InventoryProblems(m)), want);
  auto s = CheckInventory(m);
  ASSERT_FALSE(s);
  // The error gathers the problems under one heading, each on an indented line and without the
  // field name in front.
  std::string message = "the inventory has problems:";
  for (const Problem& p : InventoryProblems(m)) message += "\n  " + Describe(p);
  EXPECT_EQ(s.error().Message(), message);
  EXPECT_EQ(CheckKeyFree(m, key('D')).error().Message(),
            "that public key is already used by venue \"dns\"");
  EXPECT_TRUE(CheckKeyFree(m, key('F')));
  // An empty key is no clash, as members are added without one.
  EXPECT_TRUE(CheckKeyFree(m, ""));
}

}  // namespace
}  // namespace corvane::mesh
