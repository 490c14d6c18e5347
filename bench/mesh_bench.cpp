// Benchmarks of the inventory file: marshaling and parsing a full inventory (49 venues, 50
// quennet and 254 brimlet units) and a 10,000-record document of the same shape, and the whole
// Load + Save of the full inventory through the file system.
// Goals: full inventory Load + Save under 1 ms; parsing at 50 MB/s or better.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mesh/mesh.h"

namespace {

using corvane::mesh::Mesh;

constexpr const char* kKey = "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=";

Mesh fullInventory() {
  Mesh m;
  m.hub = {"10.10.0.1/24",           51820, "203.0.113.10", "hub.example.com",
           "/etc/wireguard/hub.key", kKey};
  for (int i = 0; i < 49; ++i) {
    (*m.AddVenue("venue-" + std::to_string(i), "Site number " + std::to_string(i), "omada", ""))
        ->public_key = kKey;
  }
  for (int i = 0; i < 50; ++i) (*m.AddQuennet(std::to_string(50 + i)))->public_key = kKey;
  for (int i = 0; i < 254; ++i) (*m.AddBrimlet(std::to_string(1 + i)))->public_key = kKey;
  return m;
}

// 10,000 venues, beyond the address plan's reach: the records are made directly.
Mesh largeDocument() {
  Mesh m = fullInventory();
  m.venues.clear();
  for (int i = 0; i < 10000; ++i) {
    m.venues.push_back({"venue-" + std::to_string(i), "Site number " + std::to_string(i),
                        "10.10." + std::to_string(i % 250) + ".1/32",
                        "10.0." + std::to_string(i % 250) + ".0/24", kKey, "omada"});
  }
  return m;
}

void marshal(benchmark::State& state, const Mesh& m) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = corvane::mesh::Marshal(m);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void parse(benchmark::State& state, const Mesh& m) {
  const std::string text = *corvane::mesh::Marshal(m);
  for (auto _ : state) {
    auto back = corvane::mesh::Parse(text);
    if (!back) state.SkipWithError(back.error().Message().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The floor: libyaml's own event parser over the same text, with nothing built from it.
void BM_LibyamlEvents10000Records(benchmark::State& state) {
  const std::string text = *corvane::mesh::Marshal(largeDocument());
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_event_t event;
    bool more = true;
    while (more && yaml_parser_parse(&parser, &event)) {
      more = event.type != YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_MarshalFullInventory(benchmark::State& state) { marshal(state, fullInventory()); }
void BM_ParseFullInventory(benchmark::State& state) { parse(state, fullInventory()); }
void BM_Marshal10000Records(benchmark::State& state) { marshal(state, largeDocument()); }
void BM_Parse10000Records(benchmark::State& state) { parse(state, largeDocument()); }

// Load, then Save (temporary file, write, fsync, rename, directory fsync) of the full inventory
// in $BENCH_DIR (default /dev/shm, where fsync costs nothing and the figure is our own work;
// point it at a disk to see the device's flush time added).
void BM_LoadSaveFullInventory(benchmark::State& state) {
  const char* env = std::getenv("BENCH_DIR");
  std::string dir = (env && *env) ? env : "/dev/shm";
  dir += "/corvane-bench-" + std::to_string(getpid());
  const std::string path = dir + "/mesh.yaml";
  Mesh m = fullInventory();
  if (!m.SaveTo(path)) state.SkipWithError("cannot write the inventory");
  for (auto _ : state) {
    auto loaded = corvane::mesh::Load(path);
    if (!loaded || !loaded->Save()) state.SkipWithError("load or save failed");
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_MarshalFullInventory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFullInventory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadSaveFullInventory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Marshal10000Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse10000Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyamlEvents10000Records)->Unit(benchmark::kMillisecond);

}  // namespace
