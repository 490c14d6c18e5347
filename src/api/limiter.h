// Counting wrong tokens by where they come from, and refusing those that send too many, in
// bounded memory: a flood from many addresses evicts the entries that failed longest ago
// instead of growing the tables.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cidr.h"

namespace corvane::api {

// The network a client address stands for when clients are counted together: its /24 for IPv4,
// its /64 for IPv6 (what one site or one host is usually given).
base::Prefix NetworkOf(const base::Prefix& address);
// The network of the address as a short key for tables: a tag and the network's bytes, no text
// to format.
std::string NetworkKey(const base::Prefix& address);

// Failed attempts per key within a sliding window: the times of each key's last failures in a
// ring, and the keys in the order of their last failure, so that the oldest is evicted first.
class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    size_t max_failures = 10;  // failures within `window` after which a key is refused
    Clock::duration window = std::chrono::minutes(1);
    size_t max_sources = 10'000;  // keys remembered at most
  };

  FailureLimiter() : FailureLimiter(Settings{}) {}
  explicit FailureLimiter(Settings settings) : settings_(settings) {}

  // Until when `key` is refused, or nullopt when it is not.
  std::optional<Clock::time_point> RefusedUntil(std::string_view key, Clock::time_point now) const;
  // Until when `key` counts as failing lately (its last failure is within the window), or
  // nullopt when it has not failed lately.
  std::optional<Clock::time_point> FailingUntil(std::string_view key, Clock::time_point now) const;

  // Until when a key that failed within the window may have been forgotten, evicted to make room
  // for another (a flood from more keys than are remembered), or nullopt when none was.
  std::optional<Clock::time_point> ForgotUntil(Clock::time_point now) const;

  // Counts a failure of `key`. True only for the failure that makes it refused: the moment to
  // log it, once.
  bool Failed(std::string_view key, Clock::time_point now);

  // The number of keys remembered.
  size_t Sources() const;

 private:
  struct Entry {
    std::string key{};
    std::vector<Clock::time_point> failures{};  // the last max_failures, oldest at `next`
    size_t next = 0;
    Clock::time_point last{};
  };
  using Order = std::list<Entry>;  // least recently failed first

  std::optional<Clock::time_point> refusedUntil(const Entry& e, Clock::time_point now) const;

  const Settings settings_;
  mutable std::mutex mu_;
  Clock::time_point forgot_until_{};  // see ForgotUntil
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> by_key_;  // keys view into order_
};

// Wrong tokens counted three ways: per source (an IPv4 address, or an IPv6 /64, which one host
// can fill with addresses at will), per IPv4 /24, and from everyone together. A source past its
// own limit is refused outright, before its token is looked at, so that it learns nothing more.
// While its /24, or everyone, is past theirs, a source is refused only if it has itself failed
// lately: one with a clean record still has its token checked, so that the right token (the
// API's or an invitation's) is never held up by other sources' failures, while every guess
// beyond the first from each address of a guessing network is turned away. Only a flood from
// more sources than are remembered, which would otherwise come back with clean records as
// soon as they were forgotten, holds up everyone until the forgotten failures are a minute old.
class TokenLimiter {
 public:
  using Clock = FailureLimiter::Clock;

  struct Settings {
    size_t per_source = 10;   // wrong tokens a minute from one source
    size_t per_network = 30;  // from one IPv4 /24
    size_t overall = 300;     // from everyone
    Clock::duration window = std::chrono::minutes(1);
    size_t max_sources = 10'000;  // sources (and networks) remembered at most
  };

  // Which limit a failure has just pushed past; kMemory: sources that failed lately are being
  // forgotten to make room.
  enum class Limit { kNone, kSource, kNetwork, kOverall, kMemory };

  TokenLimiter() : TokenLimiter(Settings{}) {}
  explicit TokenLimiter(Settings settings);

  // How long the client at `address` (its IP address as text) must wait before it is heard
  // again (whole seconds, at least 1), or nullopt when it may try now. Callers ask before
  // checking the token. An address that is not an IP address counts as a source of its own.
  std::optional<std::chrono::seconds> Refused(std::string_view address, Clock::time_point now);

  // Counts a wrong token from `address`; the limit that this very failure pushed past, so that
  // each is logged once (the source's own first), or kNone.
  Limit Failed(std::string_view address, Clock::time_point now);

  // The number of sources remembered.
  size_t Sources() const { return sources_.Sources(); }

 private:
  FailureLimiter sources_;
  FailureLimiter networks_;
  FailureLimiter overall_;
};

}  // namespace corvane::api
