// Column alignment for terminal tables.
#include "base/tabwriter.h"

#include <algorithm>
#include <cstdint>

#include "base/quote.h"

namespace corvane::base {

// Lays out the collected cells in two passes over the same flat buffers: the first finds the
// column widths, the second pads and writes. Render and Print share both passes and differ in the
// size at which text is handed on and in what happens to it then. CharCount measures cells in both
// passes, so a width is never less than a cell padded to it.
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
  // Calls `f(column, cell, last)` for the cells of every row, and `row()` after each row.
  auto walk = [&](auto&& f, auto&& row) {
    size_t cell = 0, start = 0;
    for (size_t end_row : row_ends_) {
      for (size_t i = 0; cell < end_row; ++cell, ++i) {
        f(i, std::string_view(text_).substr(start, cell_ends_[cell] - start), cell + 1 == end_row);
        start = cell_ends_[cell];
      }
      row();
    }
  };
  std::vector<size_t> widths;
  walk(
      [&](size_t i, std::string_view cell, bool last) {
        // A last cell is not padded, so it does not widen its column either.
        if (last) return;
        if (widths.size() <= i) widths.resize(i + 1, 0);
        widths[i] = std::max(widths[i], CharCount(cell));
      },
      [] {});
  size_t most = 1;  // the longest a row's padding and line break can be
  for (size_t w : widths) most += w + gap_;
  // An upper bound in bytes: widths 3 and 5 with a gap of 2 give 1 + 5 + 7 = 13 per row beyond the
  // text.
  out.reserve(std::min(piece, text_.size() + row_ends_.size() * most));
  walk(
      [&](size_t i, std::string_view cell, bool last) {
        out += cell;
        if (!last) out.append(widths[i] + gap_ - CharCount(cell), ' ');
      },
      [&] {
        out += '\n';
        // Checked after whole rows, so a piece can exceed the limit by part of a row.
        if (out.size() >= piece) flush();
      });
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
