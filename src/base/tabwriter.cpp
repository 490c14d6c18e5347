// Column alignment for terminal tables.
#include "base/tabwriter.h"

#include <algorithm>

#include "base/quote.h"

namespace corvane::base {

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t rune;
    int len = DecodeRune(s, i, rune);
    // A length of zero or less still moves on by one byte, so the loop ends on malformed text.
    i += len > 0 ? static_cast<size_t>(len) : 1;
  }
  return n;
}

std::string TabWriter::Render() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // Last cells get no width: three cells need two. An empty row fails this test, so size() - 1
    // cannot wrap around.
    if (row.size() > widths.size() + 1) widths.resize(row.size() - 1, 0);
    for (size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], CharCount(row[i]));
  }
  std::string out;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // The width is at least this cell's count, so the difference is never negative: width 5, gap
      // 2 and a cell of 3 give 4 spaces.
      if (i + 1 < row.size()) out.append(widths[i] + gap_ - CharCount(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

void TabWriter::Print(std::FILE* file) const {
  const std::string text = Render();
  std::fwrite(text.data(), 1, text.size(), file);
}

}  // namespace corvane::base
