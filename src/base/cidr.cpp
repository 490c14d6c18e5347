// Prefix reading and arithmetic. IPv4 is read by hand (it is what inventories hold, and the
// address plan's checks read hundreds of them at a time); IPv6 goes through inet_pton.
#include "base/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvane::base {
namespace {

// Dotted decimal: four numbers 0 to 255 without leading zeros.
bool parseV4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && s[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

bool parseV6(std::string_view s, uint8_t* out) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof buf) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return inet_pton(AF_INET6, buf, out) == 1;
}

// A prefix length of the family: decimal digits, no sign, no leading zero.
std::optional<int> parseLength(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<Prefix> parse(std::string_view text, bool length_required) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos && length_required) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  Prefix p;
  if (parseV4(address, p.bytes.data())) {
    p.v6 = false;
  } else if (address.find(':') != std::string_view::npos && parseV6(address, p.bytes.data())) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) {
    p.bits = p.MaxBits();
    return p;
  }
  auto bits = parseLength(text.substr(slash + 1), p.MaxBits());
  if (!bits) return std::nullopt;
  p.bits = *bits;
  return p;
}

// Whether the first `n` bits of the two addresses agree. (A loop: the prefixes compared are a
// few bytes long, shorter than a call to memcmp.)
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int n) {
  const size_t whole = static_cast<size_t>(n / 8);
  for (size_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const int rest = n % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<Prefix> ParsePrefix(std::string_view text) { return parse(text, true); }

std::optional<Prefix> ParseAddressOrPrefix(std::string_view text) { return parse(text, false); }

Prefix Masked(const Prefix& p) {
  Prefix out = p;
  const size_t size = p.v6 ? 16 : 4;
  for (size_t i = 0; i < size; ++i) {
    const int keep = p.bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    out.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(out.bytes[i] & (0xFF << (8 - keep)));
  }
  return out;
}

bool HasHostBits(const Prefix& p) {
  const Prefix masked = Masked(p);
  for (size_t i = 0; i < 16; ++i) {
    if (masked.bytes[i] != p.bytes[i]) return true;
  }
  return false;
}

bool Overlaps(const Prefix& a, const Prefix& b) {
  return a.v6 == b.v6 && samePrefix(a.bytes, b.bytes, std::min(a.bits, b.bits));
}

bool Contains(const Prefix& outer, const Prefix& inner) {
  return outer.v6 == inner.v6 && outer.bits <= inner.bits &&
         samePrefix(outer.bytes, inner.bytes, outer.bits);
}

std::string FormatPrefix(const Prefix& p) {
  std::string out = FormatAddress(p);
  if (out.empty()) return out;
  return out + "/" + std::to_string(p.bits);
}

std::string FormatAddress(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(p.v6 ? AF_INET6 : AF_INET, p.bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace corvane::base
