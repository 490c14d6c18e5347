// Tests of the failure limiters, on a clock the test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/limiter.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = FailureLimiter::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(FailureLimiterTest, TheTenthFailureWithinAMinuteRefusesTheKey) {
  FailureLimiter limiter;
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(limiter.RefusedUntil("192.0.2.1", t0 + i * 1s));
    EXPECT_FALSE(limiter.Failed("192.0.2.1", t0 + i * 1s));
  }
  EXPECT_FALSE(limiter.RefusedUntil("192.0.2.1", t0 + 9s));
  EXPECT_TRUE(limiter.Failed("192.0.2.1", t0 + 9s));  // the moment to log, once
  // Until the first of the ten is a minute old.
  EXPECT_EQ(limiter.RefusedUntil("192.0.2.1", t0 + 9s), t0 + 60s);
  EXPECT_EQ(limiter.FailingUntil("192.0.2.1", t0 + 9s), t0 + 69s);
  EXPECT_FALSE(limiter.Failed("192.0.2.1", t0 + 10s));        // already refused: no second log line
  EXPECT_FALSE(limiter.RefusedUntil("192.0.2.2", t0 + 10s));  // others are not held up
  EXPECT_FALSE(limiter.FailingUntil("192.0.2.2", t0 + 10s));
  EXPECT_FALSE(limiter.RefusedUntil("192.0.2.1", t0 + 60s + 1s));
  EXPECT_FALSE(limiter.FailingUntil("192.0.2.1", t0 + 70s));
}

TEST(FailureLimiterTest, FailuresSpreadOverMoreThanAMinuteNeverRefuse) {
  FailureLimiter limiter;
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(limiter.Failed("192.0.2.1", t0 + i * 7s)) << i;
    EXPECT_FALSE(limiter.RefusedUntil("192.0.2.1", t0 + i * 7s)) << i;
  }
}

TEST(FailureLimiterTest, AFloodFromManyAddressesKeepsTheTableBounded) {
  FailureLimiter limiter({.max_failures = 3, .window = 60s, .max_sources = 100});
  for (int i = 0; i < 3; ++i) limiter.Failed("198.51.100.7", t0);
  ASSERT_TRUE(limiter.RefusedUntil("198.51.100.7", t0));
  for (int i = 0; i < 100'000; ++i) limiter.Failed("203.0.113." + std::to_string(i), t0 + 1s);
  EXPECT_LE(limiter.Sources(), 100u);
  // The keys that failed longest ago went first; the newest are still counted.
  EXPECT_FALSE(limiter.RefusedUntil("198.51.100.7", t0 + 1s));
  limiter.Failed("203.0.113.99999", t0 + 2s);
  EXPECT_TRUE(limiter.Failed("203.0.113.99999", t0 + 2s));
  // Keys whose failures aged out make room before anyone else is evicted.
  FailureLimiter aging({.max_failures = 3, .window = 60s, .max_sources = 2});
  aging.Failed("a", t0);
  aging.Failed("b", t0 + 30s);
  aging.Failed("b", t0 + 30s);
  aging.Failed("c", t0 + 61s);
  EXPECT_EQ(aging.Sources(), 2u);
  EXPECT_TRUE(aging.Failed("b", t0 + 61s));  // b kept its two failures
}

// Each case: wrong tokens from these addresses, one after another a millisecond apart; then
// whether each of the probed addresses is refused before its token is looked at.
struct TokenCase {
  const char* name;
  std::vector<std::string> failing;
  std::vector<std::pair<std::string, bool>> probes;
  TokenLimiter::Limit last;  // the limit the last failure passed
};

std::vector<std::string> addresses(const std::string& format_prefix, int from, int to,
                                   const std::string& suffix = "") {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(format_prefix + std::to_string(i) + suffix);
  return out;
}

// An address of the i-th of many /24s.
std::string networkAddress(int i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
}

std::vector<std::string> times(int n, const std::string& address) {
  return std::vector<std::string>(static_cast<size_t>(n), address);
}

TEST(TokenLimiterTest, WrongTokensAreCountedBySourceNetworkAndInAll) {
  std::vector<std::string> everywhere;  // one failure from each of 300 /24s
  for (int i = 0; i < 300; ++i) everywhere.push_back(networkAddress(i));
  std::vector<std::string> beyond_memory;  // from one source more than are remembered
  for (int i = 0; i <= 10'000; ++i) beyond_memory.push_back(networkAddress(i));
  const TokenCase cases[] = {
      {"one IPv4 address, ten times",
       times(10, "192.0.2.1"),
       {{"192.0.2.1", true}, {"192.0.2.2", false}, {"192.0.3.1", false}},
       TokenLimiter::Limit::kSource},
      {"one IPv4 address, nine times: its right token is still heard",
       times(9, "192.0.2.1"),
       {{"192.0.2.1", false}},
       TokenLimiter::Limit::kNone},
      {"29 addresses of one /24: below the network's limit",
       addresses("192.0.2.", 1, 29),
       {{"192.0.2.1", false}, {"192.0.2.29", false}},
       TokenLimiter::Limit::kNone},
      {"30 addresses of one /24: those that failed are refused, a clean one and other "
       "networks are heard",
       addresses("192.0.2.", 1, 30),
       {{"192.0.2.1", true}, {"192.0.2.30", true}, {"192.0.2.200", false}, {"192.0.3.1", false}},
       TokenLimiter::Limit::kNetwork},
      {"ten addresses of one IPv6 /64 are one source",
       addresses("2001:db8:1:2::", 1, 10),
       {{"2001:db8:1:2::ffff", true},
        {"2001:db8:1:2:abcd:ef01:2345:6789", true},
        {"2001:db8:1:3::1", false}},
       TokenLimiter::Limit::kSource},
      {"300 sources of 300 networks: every one that failed is refused, a clean one is heard",
       everywhere,
       {{networkAddress(0), true}, {networkAddress(299), true}, {"198.51.100.1", false}},
       TokenLimiter::Limit::kOverall},
      {"more sources than are remembered: the forgotten would come back clean, so no one is "
       "heard",
       beyond_memory,
       {{networkAddress(0), true}, {networkAddress(10'000), true}, {"198.51.100.1", true}},
       TokenLimiter::Limit::kMemory},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TokenLimiter limiter;
    TokenLimiter::Limit last = TokenLimiter::Limit::kNone;
    Clock::time_point t = t0;
    for (const std::string& a : c.failing) {
      last = limiter.Failed(a, t);
      t += 1ms;
    }
    EXPECT_EQ(last, c.last);
    for (const auto& [address, refused] : c.probes) {
      const auto wait = limiter.Refused(address, t);
      EXPECT_EQ(wait.has_value(), refused) << address;
      if (wait) {
        EXPECT_TRUE(*wait >= 1s && *wait <= 60s) << address;
      }
    }
    // A minute after the last failure, everyone is heard again.
    for (const auto& [address, refused] : c.probes) {
      EXPECT_FALSE(limiter.Refused(address, t + 60s)) << address;
    }
  }
}

}  // namespace
}  // namespace corvane::api
