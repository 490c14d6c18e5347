// RFC 3339 formatting and parsing with civil-date arithmetic of our own, so that no time-zone
// database is consulted beyond localtime_r for the local offset.
#include "base/timefmt.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <time.h>

#include "base/quote.h"

namespace corvane::base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at s[i]; advances i.
bool digits(std::string_view s, size_t& i, size_t n, unsigned& out) {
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

// The local date and time of `t` as "YYYY-MM-DD<sep>HH:MM", with ":SS" when `seconds`. Digits are
// put in place by hand: a long list or a store of thousands of requests writes thousands of these,
// and even a compiled format costs many times more.
std::string dateTime(const Time& t, char sep, bool seconds) {
  const int64_t local = t.unix + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = civilFromDays(days);
  if (c.year < 0 || c.year > 9999) {
    std::string out = fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}{}{:02}:{:02}"), c.year, c.month,
                                  c.day, sep, secs / 3600, secs / 60 % 60);
    if (seconds) out += fmt::format(FMT_COMPILE(":{:02}"), secs % 60);
    return out;
  }
  char text[] = "0000-00-00 00:00:00";
  text[10] = sep;
  auto put = [&text](size_t end, int64_t value) {
    for (size_t i = end; value > 0; value /= 10) text[--i] = static_cast<char>('0' + value % 10);
  };
  put(4, c.year);
  put(7, c.month);
  put(10, c.day);
  put(13, secs / 3600);
  put(16, secs / 60 % 60);
  put(19, secs % 60);
  return std::string(text, seconds ? 19 : 16);
}

}  // namespace

Time InLocalZone(int64_t unix, int32_t nanos) {
  time_t secs = static_cast<time_t>(unix);
  struct tm local {};
  Time t{.unix = unix, .nanos = nanos, .offset = 0};
  // RFC 3339 offsets have whole minutes; the odd historical zone offset with seconds is cut to
  // its minutes so that what is written reads back as the same instant.
  if (localtime_r(&secs, &local) != nullptr) {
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
    auto two = [&out](int32_t v) {
      if (v < 10) out += '0';
      out += std::to_string(v);
    };
    out += t.offset < 0 ? '-' : '+';
    two(off / 3600);
    out += ':';
    two(off / 60 % 60);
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
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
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
  const int64_t local =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{.unix = local - offset, .nanos = nanos, .offset = offset};
}

}  // namespace corvane::base
