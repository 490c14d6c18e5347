// RFC 3339 formatting and parsing. Dates are read with the C++ calendar types; they are written
// with civil-date arithmetic of our own, which (unlike those types, limited to years of five
// digits) holds for any time a file or `wg` may give. No time-zone database is consulted beyond
// localtime_r for the local offset.
#include "base/timefmt.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "base/quote.h"

namespace corvane::base {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date `z` days after 1970-01-01 (H. Hinnant's civil_from_days).
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so stays in year 399 instead of reaching 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year after their March-based one.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds towards minus infinity, where plain division gives 0 for -1 / 86400; this gives -1, the
// day before the epoch.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` digits at s[i]; advances i.
bool digits(std::string_view s, size_t& i, size_t n, unsigned& out) {
  // On failure `i` stays where it was, though `out` may hold part of the number.
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Appends `value` with at least `width` characters, a minus sign counted among them and zeros
// after it filling the rest ("-001" for -1 in 4). Digits are put in place by hand: a long list or
// a store of thousands of requests writes thousands of times, and a format costs many times more.
void appendNumber(std::string& out, int64_t value, size_t width) {
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  uint64_t n = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  const size_t sign = value < 0 ? 1 : 0;
  const size_t shown = static_cast<size_t>(end - p) + sign;
  if (sign != 0) out += '-';
  if (shown < width) out.append(width - shown, '0');
  out.append(p, end);
}

// The local date and time of `t` as "YYYY-MM-DD<sep>HH:MM", with ":SS" when `seconds`.
std::string dateTime(const Time& t, char sep, bool seconds) {
  const int64_t local = t.unix + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(40);
  appendNumber(out, c.year, 4);
  out += '-';
  appendNumber(out, c.month, 2);
  out += '-';
  appendNumber(out, c.day, 2);
  out += sep;
  appendNumber(out, secs / 3600, 2);
  out += ':';
  appendNumber(out, secs / 60 % 60, 2);
  if (seconds) {
    out += ':';
    appendNumber(out, secs % 60, 2);
  }
  return out;
}

}  // namespace

Time InLocalZone(int64_t unix, int32_t nanos) {
  time_t secs = static_cast<time_t>(unix);
  struct tm local {};
  // The offset stays 0, and the time reads as UTC, if localtime_r fails.
  Time t{.unix = unix, .nanos = nanos, .offset = 0};
  // RFC 3339 offsets have whole minutes; the odd historical zone offset with seconds is cut to
  // its minutes so that what is written reads back as the same instant.
  if (localtime_r(&secs, &local) != nullptr) {
    // Division truncates towards zero: 1172 seconds become 19 minutes, 1140 seconds.
    t.offset = static_cast<int32_t>(local.tm_gmtoff / 60 * 60);
  }
  return t;
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return InLocalZone(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

std::string FormatMinutes(const Time& t) { return dateTime(t, ' ', false); }

std::string FormatRFC3339(const Time& t) {
  std::string out = dateTime(t, 'T', true);
  if (t.nanos != 0) {
    // The fraction's nine digits without their trailing zeros.
    char frac[] = ".000000000";
    int64_t n = t.nanos;
    for (size_t i = 9; i > 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    const int32_t off = t.offset < 0 ? -t.offset : t.offset;
    out += t.offset < 0 ? '-' : '+';
    appendNumber(out, off / 3600, 2);
    out += ':';
    appendNumber(out, off / 60 % 60, 2);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("invalid RFC 3339 time " + Quote(s)); };
  size_t i = 0;
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, month) ||
      !expect(s, i, '-') || !digits(s, i, 2, day)) {
    return bad();
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return bad();
  ++i;
  if (!digits(s, i, 2, hour) || !expect(s, i, ':') || !digits(s, i, 2, minute) ||
      !expect(s, i, ':') || !digits(s, i, 2, second)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (++n > 9) return bad();
      nanos = nanos * 10 + (s[i++] - '0');
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool negative = s[i++] == '-';
    unsigned oh, om;
    if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const int64_t local = int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * 86400 +
                        hour * 3600 + minute * 60 + second;
  return Time{.unix = local - offset, .nanos = nanos, .offset = offset};
}

std::optional<int64_t> ParseDuration(std::string_view text, std::string_view units) {
  if (text.size() < 2 || text.front() < '0' || text.front() > '9') return std::nullopt;
  if (units.find(text.back()) == std::string_view::npos) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec != std::errc() || count > INT64_MAX / unit) return INT64_MAX;
  return count * unit;
}

std::string FormatDuration(int64_t seconds) {
  for (auto [unit, suffix] : {std::pair{86400, 'd'}, {3600, 'h'}, {60, 'm'}}) {
    if (seconds != 0 && seconds % unit == 0) return std::to_string(seconds / unit) + suffix;
  }
  return std::to_string(seconds) + "s";
}

}  // namespace corvane::base
