// Counting failed attempts per source address (a wrong token, say) and refusing a source that
// failed too often within a window, in bounded memory: a flood from many addresses evicts the
// sources that failed longest ago instead of growing the table.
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

namespace corvane::api {

class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    size_t max_failures = 10;  // failures within `window` after which a source is refused
    Clock::duration window = std::chrono::minutes(1);
    size_t max_sources = 10'000;  // sources remembered at most
  };

  FailureLimiter() : FailureLimiter(Settings{}) {}
  explicit FailureLimiter(Settings settings) : settings_(settings) {}

  // How long `source` must wait before it is heard again (whole seconds, at least 1), or
  // nullopt when it may try now. Callers ask before checking the credential, so that a refused
  // source learns nothing more.
  std::optional<std::chrono::seconds> Refused(std::string_view source, Clock::time_point now);

  // Counts a failure of `source`. True only for the failure that makes it refused: the moment
  // to log it, once.
  bool Failed(std::string_view source, Clock::time_point now);

  // The number of sources remembered.
  size_t Sources() const;

 private:
  struct Entry {
    std::string source{};
    std::vector<Clock::time_point> failures{};  // the last max_failures, oldest at `next`
    size_t next = 0;
    Clock::time_point last{};
  };
  using Order = std::list<Entry>;  // least recently failed first

  // The time from which `e` is heard again, when it is refused at `now`.
  std::optional<Clock::time_point> refusedUntil(const Entry& e, Clock::time_point now) const;

  const Settings settings_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> by_source_;  // keys view into order_
};

}  // namespace corvane::api
