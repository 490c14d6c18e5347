// The failure limiter: per source the times of its last failures in a ring, and the sources in
// the order of their last failure, so that the oldest is evicted first.
#include "api/limiter.h"

namespace corvane::api {

std::optional<FailureLimiter::Clock::time_point> FailureLimiter::refusedUntil(
    const Entry& e, Clock::time_point now) const {
  if (e.failures.size() < settings_.max_failures) return std::nullopt;
  const Clock::time_point until = e.failures[e.next] + settings_.window;
  if (until <= now) return std::nullopt;
  return until;
}

std::optional<std::chrono::seconds> FailureLimiter::Refused(std::string_view source,
                                                            Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = by_source_.find(source);
  if (found == by_source_.end()) return std::nullopt;
  auto until = refusedUntil(*found->second, now);
  if (!until) return std::nullopt;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(*until - now);
  return std::max(wait, std::chrono::seconds(1));
}

bool FailureLimiter::Failed(std::string_view source, Clock::time_point now) {
  if (settings_.max_failures == 0) return false;
  std::lock_guard lock(mu_);
  auto found = by_source_.find(source);
  Order::iterator e;
  if (found != by_source_.end()) {
    e = found->second;
    order_.splice(order_.end(), order_, e);
  } else {
    // Room for one more: first the sources whose failures have all aged out, then, under a
    // flood, the one that failed longest ago.
    while (!order_.empty() && (order_.front().last + settings_.window <= now ||
                               order_.size() >= settings_.max_sources)) {
      by_source_.erase(order_.front().source);
      order_.pop_front();
    }
    e = order_.insert(order_.end(), Entry{.source = std::string(source)});
    by_source_.emplace(e->source, e);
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

}  // namespace corvane::api
