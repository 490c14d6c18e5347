// The peer status report on a hub of 1,000 peers: reading the `wg show` report, matching every
// key against the inventory and rendering the table. Goal: under 1 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "wireguard/status.h"

namespace corvane::wireguard {
namespace {

constexpr int kPeers = 1000;

std::string key(int i) { return fmt::format("{:0>43}=", i); }

// 49 venues, 50 quennet units and 254 brimlet units hold keys; the other peers are unknown.
mesh::Mesh inventory() {
  mesh::Mesh m;
  for (int i = 0; i < 49; ++i) {
    mesh::Venue v;
    v.name = fmt::format("venue-{}", i + 1);
    v.address = fmt::format("10.10.{}.1/32", i + 1);
    v.public_key = key(i);
    m.venues.push_back(v);
  }
  for (int i = 0; i < 50; ++i) {
    mesh::Quennet q;
    q.id = std::to_string(50 + i);
    q.address = fmt::format("10.10.{}.1/32", 50 + i);
    q.public_key = key(49 + i);
    m.quennet.push_back(q);
  }
  for (int i = 0; i < 254; ++i) {
    mesh::Brimlet b;
    b.id = std::to_string(i + 1);
    b.address = fmt::format("10.10.100.{}/32", i + 1);
    b.public_key = key(99 + i);
    m.brimlet.push_back(b);
  }
  return m;
}

std::string report() {
  std::string out =
      "interface: wg0\n  public key: HUB\n  private key: (hidden)\n  listening port: 51820\n";
  for (int i = 0; i < kPeers; ++i) {
    out += fmt::format(
        "\npeer: {}\n  endpoint: 198.51.100.{}:51820\n  allowed ips: 10.10.{}.1/32, "
        "10.0.{}.0/24\n",
        key(i), i % 250, i % 100, i % 100);
    if (i % 10 == 0) continue;  // never connected
    out += fmt::format(
        "  latest handshake: {} minutes, {} seconds ago\n  transfer: {}.52 MiB received, "
        "{}.07 MiB sent\n  persistent keepalive: every 25 seconds\n",
        i % 60, i % 59, i, i * 2);
  }
  return out;
}

void BM_StatusFromOutputAndFormat(benchmark::State& state) {
  const mesh::Mesh m = inventory();
  const std::string text = report();
  for (auto _ : state) {
    auto rows = StatusFromOutput(m, text);
    std::string table = FormatStatus(*rows);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_StatusFromOutputAndFormat)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::wireguard
