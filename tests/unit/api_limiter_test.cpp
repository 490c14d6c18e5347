// Tests of the failure limiter, on a clock the test sets.
#include <gtest/gtest.h>

#include <string>

#include "api/limiter.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = FailureLimiter::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(FailureLimiterTest, TheTenthFailureWithinAMinuteRefusesTheSource) {
  FailureLimiter limiter;
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(limiter.Refused("192.0.2.1", t0 + i * 1s));
    EXPECT_FALSE(limiter.Failed("192.0.2.1", t0 + i * 1s));
  }
  EXPECT_FALSE(limiter.Refused("192.0.2.1", t0 + 9s));
  EXPECT_TRUE(limiter.Failed("192.0.2.1", t0 + 9s));  // the moment to log, once
  // Until the first of the ten is a minute old.
  EXPECT_EQ(limiter.Refused("192.0.2.1", t0 + 9s), 51s);
  EXPECT_EQ(limiter.Refused("192.0.2.1", t0 + 59s + 500ms), 1s);
  EXPECT_FALSE(limiter.Failed("192.0.2.1", t0 + 10s));   // already refused: no second log line
  EXPECT_FALSE(limiter.Refused("192.0.2.2", t0 + 10s));  // others are not held up
  EXPECT_FALSE(limiter.Refused("192.0.2.1", t0 + 60s + 1s));
}

TEST(FailureLimiterTest, FailuresSpreadOverMoreThanAMinuteNeverRefuse) {
  FailureLimiter limiter;
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(limiter.Failed("192.0.2.1", t0 + i * 7s)) << i;
    EXPECT_FALSE(limiter.Refused("192.0.2.1", t0 + i * 7s)) << i;
  }
}

TEST(FailureLimiterTest, AFloodFromManyAddressesKeepsTheTableBounded) {
  FailureLimiter limiter({.max_failures = 3, .window = 60s, .max_sources = 100});
  for (int i = 0; i < 3; ++i) limiter.Failed("198.51.100.7", t0);
  ASSERT_TRUE(limiter.Refused("198.51.100.7", t0));
  for (int i = 0; i < 100'000; ++i) limiter.Failed("203.0.113." + std::to_string(i), t0 + 1s);
  EXPECT_LE(limiter.Sources(), 100u);
  // The sources that failed longest ago went first; the newest are still counted.
  EXPECT_FALSE(limiter.Refused("198.51.100.7", t0 + 1s));
  limiter.Failed("203.0.113.99999", t0 + 2s);
  EXPECT_TRUE(limiter.Failed("203.0.113.99999", t0 + 2s));
  // Sources whose failures aged out make room before anyone else is evicted.
  FailureLimiter aging({.max_failures = 3, .window = 60s, .max_sources = 2});
  aging.Failed("a", t0);
  aging.Failed("b", t0 + 30s);
  aging.Failed("b", t0 + 30s);
  aging.Failed("c", t0 + 61s);
  EXPECT_EQ(aging.Sources(), 2u);
  EXPECT_TRUE(aging.Failed("b", t0 + 61s));  // b kept its two failures
}

}  // namespace
}  // namespace corvane::api
