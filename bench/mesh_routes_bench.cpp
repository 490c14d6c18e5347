// Benchmarks of the address plan's route checks on a full inventory (49 venues, 50 quennet and
// 254 brimlet units): the whole inventory at once, as apply and export run it, one LAN against
// the inventory, as every add, registration and approval runs it, and every rule of every field
// with the checks across members, as apply runs them before it writes anything.
// Goal: each under 50 µs, the rules of the whole inventory under 200 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "mesh/routes.h"
#include "mesh/rules.h"

namespace {

using corvane::mesh::Mesh;

Mesh fullInventory() {
  Mesh m;
  m.hub.address = "10.10.0.1/24";
  for (int i = 0; i < 49; ++i) {
    (void)m.AddVenue("venue-" + std::to_string(i), "Site " + std::to_string(i), "omada", "");
  }
  for (int i = 0; i < 50; ++i) (void)m.AddQuennet(std::to_string(50 + i));
  for (int i = 0; i < 254; ++i) (void)m.AddBrimlet(std::to_string(1 + i));
  // Keys of WireGuard's form, one of its own for each, as the rules want them.
  m.hub = {"10.10.0.1/24",           51820,
           "203.0.113.10",           "",
           "/etc/wireguard/hub.key", std::string(42, 'H') + "A="};
  int n = 0;
  auto key = [&n] {
    std::string k = std::to_string(n++);
    return std::string(42 - k.size(), 'K') + k + "A=";
  };
  for (auto& v : m.venues) v.public_key = key();
  for (auto& q : m.quennet) q.public_key = key();
  for (auto& b : m.brimlet) b.public_key = key();
  return m;
}

void BM_CheckRoutesFullInventory(benchmark::State& state) {
  const Mesh m = fullInventory();
  if (m.venues.size() + m.quennet.size() + m.brimlet.size() != 353) {
    state.SkipWithError("the inventory is not full");
  }
  for (auto _ : state) {
    auto problems = corvane::mesh::CheckRoutes(m);
    if (!problems.empty()) state.SkipWithError(problems[0].reason.c_str());
    benchmark::DoNotOptimize(problems);
  }
}
BENCHMARK(BM_CheckRoutesFullInventory)->Unit(benchmark::kMicrosecond);

void BM_CheckNewLANFullInventory(benchmark::State& state) {
  const Mesh m = fullInventory();
  for (auto _ : state) {
    auto s = corvane::mesh::CheckNewLAN(m, corvane::mesh::Kind::kVenue, "172.16.0.0/16");
    if (!s) state.SkipWithError(s.error().Message().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckNewLANFullInventory)->Unit(benchmark::kMicrosecond);

void BM_InventoryProblemsFullInventory(benchmark::State& state) {
  const Mesh m = fullInventory();
  for (auto _ : state) {
    auto problems = corvane::mesh::InventoryProblems(m);
    if (!problems.empty()) state.SkipWithError(corvane::mesh::Describe(problems[0]).c_str());
    benchmark::DoNotOptimize(problems);
  }
}
BENCHMARK(BM_InventoryProblemsFullInventory)->Unit(benchmark::kMicrosecond);

}  // namespace
