// Column alignment for terminal tables.
#include "base/tabwriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/quote.h"

namespace corvane::base {

size_t CharCount(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return s.size();
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t rune;
    int len = DecodeRune(s, i, rune);
    i += len > 0 ? static_cast<size_t>(len) : 1;
  }
  return n;
}

template <typename Flush>
void TabWriter::render(std::string& out, size_t piece, Flush&& flush) const {
  const std::string_view text(text_);
  // Text in ASCII alone, the usual case, is as wide as it is long.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  auto width = [ascii](std::string_view cell) { return ascii ? cell.size() : CharCount(cell); };
  std::vector<size_t> widths;
  for (size_t cell = 0, start = 0, row = 0; row < row_ends_.size(); ++row) {
    for (size_t i = 0; cell < row_ends_[row]; ++cell, ++i) {
      if (cell + 1 < row_ends_[row]) {  // the last cell sets no width
        if (widths.size() <= i) widths.resize(i + 1, 0);
        widths[i] = std::max(widths[i], width(text.substr(start, cell_ends_[cell] - start)));
      }
      start = cell_ends_[cell];
    }
  }
  size_t most = 1;  // the longest a row's padding and line break can be
  for (size_t w : widths) most += w + gap_;
  out.reserve(std::min(piece, text.size() + row_ends_.size() * most));
  // Each row is written in place, into room for its cells and the most padding.
  size_t cell = 0, start = 0;
  for (size_t end_row : row_ends_) {
    const size_t bytes = (end_row > cell ? cell_ends_[end_row - 1] : start) - start;
    const size_t used = out.size();
    out.resize_and_overwrite(used + bytes + most, [&](char* buf, size_t) {
      char* p = buf + used;
      for (size_t i = 0; cell < end_row; ++cell, ++i) {
        const std::string_view c = text.substr(start, cell_ends_[cell] - start);
        start = cell_ends_[cell];
        std::memcpy(p, c.data(), c.size());
        p += c.size();
        if (cell + 1 < end_row) {
          const size_t pad = widths[i] + gap_ - width(c);
          std::memset(p, ' ', pad);
          p += pad;
        }
      }
      *p++ = '\n';
      return static_cast<size_t>(p - buf);
    });
    if (out.size() >= piece) flush();
  }
  flush();
}

std::string TabWriter::Render() const {
  std::string out;
  render(out, SIZE_MAX, [] {});
  return out;
}

void TabWriter::Print(std::FILE* file) const {
  std::string piece;
  render(piece, 65536, [&] {
    std::fwrite(piece.data(), 1, piece.size(), file);
    piece.clear();
  });
}

}  // namespace corvane::base
