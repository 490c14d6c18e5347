// Aligns rows of cells into columns for terminal tables.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Collects rows and renders them as one block: every cell but the last of a row is padded with
// spaces to the width of the widest cell of its column (counted in characters) plus `gap`; the
// last cell is written as is.
class TabWriter {
 public:
  explicit TabWriter(size_t gap = 2) : gap_(gap) {}
  void AddRow(std::initializer_list<std::string_view> cells) { addRow(cells); }
  void AddRow(const std::vector<std::string>& cells) { addRow(cells); }
  std::string Render() const;
  // Writes what Render returns to `file`, a piece at a time: a long table is not held twice.
  void Print(std::FILE* file) const;

 private:
  template <typename Cells>
  void addRow(const Cells& cells) {
    for (std::string_view cell : cells) {
      text_ += cell;
      cell_ends_.push_back(text_.size());
    }
    row_ends_.push_back(cell_ends_.size());
  }

  // Renders into `out`, handing it to `flush` whenever it holds `piece` bytes or more, and at
  // the end.
  template <typename Flush>
  void render(std::string& out, size_t piece, Flush&& flush) const;

  size_t gap_;
  // The cells one after another, not one allocation each: tables run to thousands of rows.
  std::string text_;
  std::vector<size_t> cell_ends_;  // where each cell ends in text_
  std::vector<size_t> row_ends_;   // the number of cells in the rows up to each
};

// The number of characters (UTF-8 code points) in `s`; a stray byte counts as one.
size_t CharCount(std::string_view s);

}  // namespace corvane::base
