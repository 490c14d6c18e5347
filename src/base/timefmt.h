// Points in time as the YAML files keep them: seconds, nanoseconds and the UTC offset of the
// local time they were taken in, formatted and parsed as RFC 3339.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

struct Time {
  // 0001-01-01T00:00:00Z, the zero value: "no point in time".
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0 to 999999999
  int32_t offset = 0;        // seconds east of UTC of the wall-clock reading

  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  // Whether this is an earlier instant than `other`, whatever zone each was read in.
  bool Before(const Time& other) const {
    return unix != other.unix ? unix < other.unix : nanos < other.nanos;
  }
  bool operator==(const Time&) const = default;
};

// The host's clock in the local time zone (localtime_r, so TZ is honoured).
Time Now();

// The same instant in the local time zone in force at that instant.
Time InLocalZone(int64_t unix, int32_t nanos);

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction dropped, no point when it
// is zero, "Z" for offset 0. The year has four digits (more, or a sign, outside 0000-9999).
std::string FormatRFC3339(const Time& t);

// "2006-01-02 15:04": the date and the minute in the offset the time carries, not the viewer's.
std::string FormatMinutes(const Time& t);

// Parses RFC 3339 with an optional fraction of up to nine digits and "Z" or ±hh:mm; the offset
// is kept. Fails with "invalid RFC 3339 time %q".
Result<Time> ParseRFC3339(std::string_view text);

// A span of time such as "30m", "24h" or "7d" (a whole number without sign and one unit letter
// of `units`: s seconds, m minutes, h hours, d days) in seconds, at most INT64_MAX; nullopt for
// anything else. Zero is read as 0.
std::optional<int64_t> ParseDuration(std::string_view text, std::string_view units = "mhd");

// Seconds in the largest of those units that holds them whole ("7d", "36h", "90m"), else "Ns".
std::string FormatDuration(int64_t seconds);

}  // namespace corvane::base
