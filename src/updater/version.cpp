// Version comparison, part by part.
#include "updater/version.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::updater::version {
namespace {

// One leading "v" is dropped, then the text is cut at every dot. Empty text still gives one empty
// part, and "1..2" gives "1", "" and "2". The views point into the caller's text.
std::vector<std::string_view> splitParts(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// An optional "+" and one or more digits, saturating at the largest int64; anything else is 0.
int64_t partValue(std::string_view part) {
  // The cut comes before the digit check, so "0-beta" reads as 0 and 1.2.0-beta compares equal to
  // 1.2.0.
  part = part.substr(0, part.find('-'));
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : part) {
    int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. Two different parts that
    // are both too large therefore count as equal.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = splitParts(a), pb = splitParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // A missing part counts as 0, so 1.2 equals 1.2.0.
    int64_t va = i < pa.size() ? partValue(pa[i]) : 0;
    int64_t vb = i < pb.size() ? partValue(pb[i]) : 0;
    if (va != vb) return va > vb ? 1 : -1;
  }
  return 0;
}

}  // namespace corvane::updater::version
