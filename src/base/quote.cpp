// Go-style %q quoting.
#include "base/quote.h"

#include <fmt/format.h>

namespace corvane::base {
namespace {

struct Range {
  char32_t lo, hi;
};

// Code points shown escaped although they decode: controls, separators other than the ASCII
// blank, format characters and private use. Unassigned code points are not tracked.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xDFFF},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrint(char32_t r) {
  // The mask drops the plane and the lowest bit, so U+1FFFE and U+1FFFF both match.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters at the end of every plane
  for (const Range& range : kNonPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// What a terminal takes for an instruction rather than text.
bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const int len = DecodeRune(s, i, r);
    if (len == 0 || isControl(r)) return Quote(s);
    i += static_cast<size_t>(len);
  }
  return std::string(s);
}

// The caller must ensure i < s.size(). On a zero return `rune` may hold a partial value, so test
// the length first.
int DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  int len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut short by the end of `s` is
  // invalid.
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (byte(i + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 yields 0, below 0x80.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    int len = DecodeRune(s, i, r);
    if (len == 0) {
      // Only one byte is consumed, so E2 82 followed by "A" gives \xe2\x82A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          // Cannot be confused with an invalid byte's \xNN, which is always 80 or above.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane::base
