// The status table of a hub of 1,000 peers: reading the `wg show` report, matching every key
// against the inventory and rendering the table. Goal: under 1 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cli/status.h"
#include "hub_peers.h"
#include "wireguard/status.h"

namespace corvane::cli {
namespace {

using bench::hubInventory;
using bench::kPeers;
using bench::peerKey;

std::string report() {
  std::string out =
      "interface: wg0\n  public key: HUB\n  private key: (hidden)\n  listening port: 51820\n";
  for (int i = 0; i < kPeers; ++i) {
    out += fmt::format(
        "\npeer: {}\n  endpoint: 198.51.100.{}:51820\n  allowed ips: 10.10.{}.1/32, "
        "10.0.{}.0/24\n",
        peerKey(i), i % 250, i % 100, i % 100);
    if (bench::neverConnected(i)) continue;
    out += fmt::format(
        "  latest handshake: {} minutes, {} seconds ago\n  transfer: {}.52 MiB received, "
        "{}.07 MiB sent\n  persistent keepalive: every 25 seconds\n",
        i % 60, i % 59, i, i * 2);
  }
  return out;
}

void BM_StatusFromOutputAndFormat(benchmark::State& state) {
  const mesh::Mesh m = hubInventory();
  const std::string text = report();
  for (auto _ : state) {
    auto rows = wireguard::StatusFromOutput(m, text);
    std::string table = FormatStatus(*rows);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_StatusFromOutputAndFormat)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::cli
