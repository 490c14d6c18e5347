// The failure limiters: per key the times of its last failures in a ring, and the keys in the
// order of their last failure, so that the oldest is evicted first; the token limiter's keys
// are the raw bytes of a source and of its network, short enough to need no allocation.
#include "api/limiter.h"

#include <algorithm>

namespace corvane::api {

base::Prefix NetworkOf(const base::Prefix& address) {
  base::Prefix network = address;
  network.bits = address.v6 ? 64 : 24;
  return base::Masked(network);
}

namespace {

// A tag for the kind of key, then the first `n` bytes of the address.
std::string key(char tag, const base::Prefix& p, size_t n) {
  std::string k(1 + n, tag);
  std::copy_n(p.bytes.begin(), n, k.begin() + 1);
  return k;
}

}  // namespace

std::string NetworkKey(const base::Prefix& address) {
  return address.v6 ? key('6', address, 8) : key('4', address, 3);
}

namespace {

// `until` while it is still ahead of `now`.
std::optional<FailureLimiter::Clock::time_point> ahead(FailureLimiter::Clock::time_point until,
                                                       FailureLimiter::Clock::time_point now) {
  if (until <= now) return std::nullopt;
  return until;
}

}  // namespace

std::optional<FailureLimiter::Clock::time_point> FailureLimiter::refusedUntil(
    const Entry& e, Clock::time_point now) const {
  if (e.failures.size() < settings_.max_failures) return std::nullopt;
  return ahead(e.failures[e.next] + settings_.window, now);
}

std::optional<FailureLimiter::Clock::time_point> FailureLimiter::RefusedUntil(
    std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  return refusedUntil(*found->second, now);
}

std::optional<FailureLimiter::Clock::time_point> FailureLimiter::ForgotUntil(
    Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return ahead(forgot_until_, now);
}

std::optional<FailureLimiter::Clock::time_point> FailureLimiter::FailingUntil(
    std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  return ahead(found->second->last + settings_.window, now);
}

bool FailureLimiter::Failed(std::string_view key, Clock::time_point now) {
  if (settings_.max_failures == 0) return false;
  std::lock_guard lock(mu_);
  auto found = by_key_.find(key);
  Order::iterator e;
  if (found != by_key_.end()) {
    e = found->second;
    order_.splice(order_.end(), order_, e);
  } else {
    // Room for one more: first the keys whose failures have all aged out, then, under a
    // flood, the one that failed longest ago.
    while (!order_.empty() && (order_.front().last + settings_.window <= now ||
                               order_.size() >= settings_.max_sources)) {
      forgot_until_ = std::max(forgot_until_, order_.front().last + settings_.window);
      by_key_.erase(order_.front().key);
      order_.pop_front();
    }
    e = order_.insert(order_.end(), Entry{.key = std::string(key)});
    by_key_.emplace(e->key, e);
  }
  const bool was_refused = refusedUntil(*e, now).has_value();
  if (e->failures.size() < settings_.max_failures) {
    e->failures.push_back(now);
  } else {
    e->failures[e->next] = now;
    e->next = (e->next + 1) % e->failures.size();
  }
  e->last = now;
  return !was_refused && refusedUntil(*e, now).has_value();
}

size_t FailureLimiter::Sources() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

namespace {

// The keys of one client: its source, and its /24 (IPv4 only; empty otherwise).
struct Keys {
  std::string source;
  std::string network;
};

Keys keysOf(std::string_view address) {
  const std::optional<base::Prefix> parsed = base::ParseAddressOrPrefix(address);
  if (!parsed) return Keys{.source = std::string("?").append(address), .network = {}};
  if (parsed->v6) return Keys{.source = NetworkKey(*parsed), .network = {}};
  return Keys{.source = key('4', *parsed, 4), .network = NetworkKey(*parsed)};
}

FailureLimiter::Settings limit(const TokenLimiter::Settings& s, size_t max_failures,
                               size_t max_keys) {
  return {.max_failures = max_failures, .window = s.window, .max_sources = max_keys};
}

}  // namespace

TokenLimiter::TokenLimiter(Settings settings)
    : sources_(limit(settings, settings.per_source, settings.max_sources)),
      networks_(limit(settings, settings.per_network, settings.max_sources)),
      overall_(limit(settings, settings.overall, 1)) {}

std::optional<std::chrono::seconds> TokenLimiter::Refused(std::string_view address,
                                                          Clock::time_point now) {
  const Keys keys = keysOf(address);
  std::optional<Clock::time_point> until = sources_.RefusedUntil(keys.source, now);
  if (!until) {
    // Only a source that failed lately is held back by its network or by everyone, and only
    // until the first of the two clears: its own failures age out, or the crowd's.
    if (auto failing = sources_.FailingUntil(keys.source, now)) {
      std::optional<Clock::time_point> crowd = overall_.RefusedUntil("", now);
      if (!keys.network.empty()) {
        if (auto network = networks_.RefusedUntil(keys.network, now)) {
          crowd = std::max(crowd.value_or(*network), *network);
        }
      }
      if (crowd) until = std::min(*failing, *crowd);
    } else {
      // A source without failures may be one forgotten under a flood.
      until = sources_.ForgotUntil(now);
    }
  }
  if (!until) return std::nullopt;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(*until - now);
  return std::max(wait, std::chrono::seconds(1));
}

TokenLimiter::Limit TokenLimiter::Failed(std::string_view address, Clock::time_point now) {
  const Keys keys = keysOf(address);
  Limit passed = Limit::kNone;
  if (overall_.Failed("", now)) passed = Limit::kOverall;
  if (!keys.network.empty() && networks_.Failed(keys.network, now)) passed = Limit::kNetwork;
  const bool forgetting = sources_.ForgotUntil(now).has_value();
  if (sources_.Failed(keys.source, now)) passed = Limit::kSource;
  if (!forgetting && sources_.ForgotUntil(now)) passed = Limit::kMemory;
  return passed;
}

}  // namespace corvane::api
