// Benchmark of the hub configuration text for a full inventory (49 venues, 50 quennet and 254
// brimlet units). Goal: under 200 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "config/generate.h"

namespace {

constexpr const char* kKey = "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=";

// The mutable inventory exists only here; the benchmark takes it as const.
corvane::mesh::Mesh fullInventory() {
  corvane::mesh::Mesh m;
  m.hub = {"10.10.0.1/24", 51820, "203.0.113.10", "", "/etc/wireguard/hub.key", kKey};
  for (int i = 0; i < 49; ++i) {
    (*m.AddVenue("venue-" + std::to_string(i), "Site " + std::to_string(i), "omada", ""))
        ->public_key = kKey;
  }
  // Quennet ids run from 50 to 99 and brimlet ids from 1 to 254. Each Add result leads to the new
  // record, so the key is set in the inventory itself.
  for (int i = 0; i < 50; ++i) (*m.AddQuennet(std::to_string(50 + i)))->public_key = kKey;
  for (int i = 0; i < 254; ++i) (*m.AddBrimlet(std::to_string(1 + i)))->public_key = kKey;
  return m;
}

void BM_GenerateHubFullInventory(benchmark::State& state) {
  // Built before the loop, so the timing covers the text generation alone.
  const corvane::mesh::Mesh m = fullInventory();
  for (auto _ : state) {
    std::string text = corvane::config::GenerateHub(m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GenerateHubFullInventory)->Unit(benchmark::kMicrosecond);

}  // namespace
