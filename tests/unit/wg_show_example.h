// A `wg show wg0` report of four peers and the inventory that knows three of them, which the
// status tests of wireguard and of the command line read, and a way to add members of any kind.
#pragma once

#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace corvane::test {

inline constexpr const char* kReport = R"(interface: wg0
  public key: KEY-H
  private key: (hidden)
  listening port: 51820

peer: KEY-N
  endpoint: 203.0.113.10:51820
  allowed ips: 10.10.3.1/32, 10.0.3.0/24
  latest handshake: 1 minute, 12 seconds ago
  transfer: 1.52 MiB received, 3.07 MiB sent

peer: KEY-Q
  endpoint: 198.51.100.7:51820
  allowed ips: 10.10.50.1/32, 10.0.50.0/24
  latest handshake: 2 hours, 3 minutes, 1 second ago
  transfer: 88.20 KiB received, 12.01 KiB sent
  persistent keepalive: every 25 seconds

peer: KEY-B
  allowed ips: 10.10.100.12/32

peer: KEY-X
  endpoint: 192.0.2.44:51820
  allowed ips: 10.10.100.99/32
  latest handshake: 5 seconds ago
  transfer: 2.10 KiB received, 1.03 KiB sent
)";

// Appends a member to one of the inventory's lists: its name (a venue) or id, tunnel address and
// public key, the rest left empty.
template <typename Record>
void addMember(std::vector<Record>& list, std::string key, std::string address,
               std::string public_key) {
  Record& r = list.emplace_back();
  if constexpr (requires { r.name; }) {
    r.name = std::move(key);
  } else {
    r.id = std::move(key);
  }
  r.address = std::move(address);
  r.public_key = std::move(public_key);
}

// The inventory of the report's peers KEY-N, KEY-Q and KEY-B; KEY-X is no member's.
inline mesh::Mesh exampleMesh() {
  mesh::Mesh m;
  addMember(m.venues, "north", "10.10.3.1/32", "KEY-N");
  addMember(m.quennet, "7", "10.10.50.1/32", "KEY-Q");
  addMember(m.brimlet, "12", "10.10.100.12/32", "KEY-B");
  return m;
}

}  // namespace corvane::test
