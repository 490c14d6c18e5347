// Benchmarks of the wrong-token limiter with 10,000 sources tracked (each of its own /24, so the
// network table is as full): what every request with a token pays to be checked, and what a
// wrong token pays besides to be counted.
// Goal: under 1 µs a request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/limiter.h"

namespace {

using corvane::api::TokenLimiter;

std::string address(int i) {
  return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256 + 1);
}

// A limiter that has counted one wrong token from each of 10,000 sources of 10,000 networks,
// spread over the last half minute, and the sources' addresses.
struct Tracked {
  TokenLimiter limiter;
  std::vector<std::string> sources;
  TokenLimiter::Clock::time_point now = TokenLimiter::Clock::now();

  Tracked() {
    for (int i = 0; i < 10'000; ++i) sources.push_back(address(i * 256));
    for (size_t i = 0; i < sources.size(); ++i) {
      limiter.Failed(sources[i], now - std::chrono::seconds(30) + std::chrono::microseconds(i));
    }
  }
};

// A right token: only the check before the token is looked at, from a tracked source.
void BM_LimiterCheck10kSources(benchmark::State& state) {
  Tracked t;
  if (t.limiter.Sources() != 10'000) state.SkipWithError("not 10,000 sources tracked");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.limiter.Refused(t.sources[i], t.now));
    i = (i + 7919) % t.sources.size();
  }
}
BENCHMARK(BM_LimiterCheck10kSources)->Unit(benchmark::kNanosecond);

// A wrong token from a tracked source: the check, then the counting.
void BM_LimiterWrongToken10kSources(benchmark::State& state) {
  Tracked t;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.limiter.Refused(t.sources[i], t.now));
    benchmark::DoNotOptimize(t.limiter.Failed(t.sources[i], t.now));
    i = (i + 7919) % t.sources.size();
  }
  if (t.limiter.Sources() != 10'000) state.SkipWithError("sources were evicted");
}
BENCHMARK(BM_LimiterWrongToken10kSources)->Unit(benchmark::kNanosecond);

}  // namespace
