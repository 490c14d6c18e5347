// Aligns rows of cells into columns for terminal tables.
#pragma once

#include <cstdio>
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
  void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string Render() const;
  // Writes what Render returns to `file`.
  void Print(std::FILE* file) const;

 private:
  size_t gap_;
  std::vector<std::vector<std::string>> rows_;
};

// The number of characters (UTF-8 code points) in `s`; a stray byte counts as one.
size_t CharCount(std::string_view s);

}  // namespace corvane::base
