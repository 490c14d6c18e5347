// The machine-readable outputs: status as JSON and as Prometheus metrics on a hub of 1,000
// peers, from the dump text to the printed document (goal: under 1 ms each, like the table),
// and `venue list` of the full inventory as JSON against the table (goal: no slower).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cli/members.h"
#include "cli/status.h"
#include "hub_peers.h"
#include "wireguard/report.h"

namespace corvane::cli {
namespace {

using bench::kPeers;

constexpr int64_t kNow = 1765880000;

// What `wg show wg0 dump` prints for the hub of bench::hubInventory.
std::string dump() {
  std::string out = "cHJpdmF0ZQ==\tSFVCcHViPQ==\t51820\toff\n";
  for (int i = 0; i < kPeers; ++i) {
    const bool never = bench::neverConnected(i);
    out +=
        fmt::format("{}\t(none)\t198.51.100.{}:51820\t10.10.{}.1/32,10.0.{}.0/24\t{}\t{}\t{}\t25\n",
                    bench::peerKey(i), i % 250, i % 100, i % 100, never ? 0 : kNow - i,
                    never ? 0 : 1595 * i, never ? 0 : 3217 * i);
  }
  return out;
}

void BM_StatusJSON(benchmark::State& state) {
  const mesh::Mesh m = bench::hubInventory();
  const std::string text = dump();
  for (auto _ : state) {
    auto peers = wireguard::ReportFromDump(m, text);
    std::string json = StatusJSON(*peers, kNow);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_StatusJSON)->Unit(benchmark::kMicrosecond);

void BM_StatusMetrics(benchmark::State& state) {
  const mesh::Mesh m = bench::hubInventory();
  const std::string text = dump();
  for (auto _ : state) {
    auto peers = wireguard::ReportFromDump(m, text);
    std::string metrics = StatusMetrics(*peers, m, 3, kNow);
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_StatusMetrics)->Unit(benchmark::kMicrosecond);

// The full inventory's 49 venues, as `venue add` makes them.
mesh::Mesh venues() {
  mesh::Mesh m;
  for (int i = 0; i < 49; ++i) {
    (*m.AddVenue("venue-" + std::to_string(i), "Site number " + std::to_string(i), "omada", ""))
        ->public_key = "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=";
  }
  return m;
}

void venueList(benchmark::State& state, Format format) {
  const mesh::Mesh m = venues();
  for (auto _ : state) {
    std::string text = MemberList("venue", m, format);
    benchmark::DoNotOptimize(text);
  }
}
void BM_VenueListTable(benchmark::State& state) { venueList(state, Format::kTable); }
void BM_VenueListJSON(benchmark::State& state) { venueList(state, Format::kJson); }
BENCHMARK(BM_VenueListTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VenueListJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::cli
