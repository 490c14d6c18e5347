// Small text helpers.
#include "base/strings.h"

namespace corvane::base {

namespace {

// Tab to CR are the codes 9 to 13, so one range covers tab, LF, VT, FF and CR. Bytes of UTF-8
// sequences never match, whether char is signed or not.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// A plain loop: find_first_not_of with a set calls memchr once per character, which shows in
// the status report of a large hub.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && isSpace(s[begin])) ++begin;
  while (end > begin && isSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string JoinComma(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i];
  }
  return out;
}

// The views point into the text behind `line`, which must outlive them. A run of separators counts
// as one, so no field is empty.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t";
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    // For the last word `end` is npos; the length is then larger than what is left and substr cuts
    // it to the end of the line.
    out.push_back(line.substr(pos, end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  // The quote is closed, an escaped one added and a new one opened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ShellWord(std::string_view s) {
  // An empty text must be quoted, or the word would vanish from the command line.
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno"
                                       "pqrstuvwxyz0123456789@%+=:,./_-") == std::string_view::npos;
  return plain ? std::string(s) : ShellQuote(s);
}

std::string PowerShellString(std::string_view s) {
  // U+2018 to U+201B: three bytes each, E2 80 98 to E2 80 9B.
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
    } else if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9b) {
      // The three bytes are written twice; `i` skips two here and the loop's own step skips the
      // third.
      out.append(s.substr(i, 3)).append(s.substr(i, 3));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out + "'";
}

}  // namespace corvane::base
