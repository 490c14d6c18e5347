// A hub of 1,000 peers for the status benchmarks: 49 venues, 50 quennet and 254 brimlet units
// hold keys, the other peers are unknown; every tenth peer never connected.
#pragma once

#include <fmt/format.h>

#include <string>

#include "mesh/mesh.h"

namespace corvane::bench {

constexpr int kPeers = 1000;

inline std::string peerKey(int i) { return fmt::format("{:0>43}=", i); }

inline mesh::Mesh hubInventory() {
  mesh::Mesh m;
  for (int i = 0; i < 49; ++i) {
    mesh::Venue v;
    v.name = fmt::format("venue-{}", i + 1);
    v.address = fmt::format("10.10.{}.1/32", i + 1);
    v.public_key = peerKey(i);
    m.venues.push_back(v);
  }
  for (int i = 0; i < 50; ++i) {
    mesh::Quennet q;
    q.id = std::to_string(50 + i);
    q.address = fmt::format("10.10.{}.1/32", 50 + i);
    q.public_key = peerKey(49 + i);
    m.quennet.push_back(q);
  }
  for (int i = 0; i < 254; ++i) {
    mesh::Brimlet b;
    b.id = std::to_string(i + 1);
    b.address = fmt::format("10.10.100.{}/32", i + 1);
    b.public_key = peerKey(99 + i);
    m.brimlet.push_back(b);
  }
  return m;
}

inline bool neverConnected(int i) { return i % 10 == 0; }

}  // namespace corvane::bench
