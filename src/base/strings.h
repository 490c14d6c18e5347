// Small text helpers: trimming, comparing, joining and splitting text, hexadecimal digits and
// shell quoting.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// `s` without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// Whether `a` and `b` are the same text but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The texts of `list` one after another, separated by ", ".
std::string JoinComma(const std::vector<std::string>& list);

// The lines of `text` without their line feeds, as views into it: "a\nb\n" and "a\nb" both hold
// "a" and "b", "\n\n" holds two empty lines and "" none. Iterating allocates nothing.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      rest_.remove_prefix(next_);
      take();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const {
      return rest_.data() == other.rest_.data() && rest_.size() == other.rest_.size();
    }

   private:
    friend class Lines;
    explicit iterator(std::string_view text) : rest_(text) { take(); }
    // The line at the start of rest_, and how much of rest_ it takes with its line feed.
    void take() {
      const size_t nl = rest_.find('\n');
      line_ = rest_.substr(0, nl);
      next_ = nl == std::string_view::npos ? rest_.size() : nl + 1;
    }
    std::string_view rest_{};
    std::string_view line_{};
    size_t next_ = 0;
  };

  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(text_.substr(text_.size())); }

 private:
  std::string_view text_;
};

// The words of `line`, split at blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line);

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `s` is exactly `digits` lowercase hexadecimal digits, as ids and tokens are written.
constexpr bool IsLowerHex(std::string_view s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// `s` in single quotes, as a POSIX shell reads it back as one word: each ' written as '\''.
std::string ShellQuote(std::string_view s);
// `s` as one shell word: unchanged when it is not empty and holds only characters that no shell
// treats specially, else ShellQuote(s).
std::string ShellWord(std::string_view s);

// `s` as a PowerShell string literal: in single quotes, within which nothing is expanded, each
// quote doubled (the typographic single quotes too, which PowerShell takes for quotes as well).
std::string PowerShellString(std::string_view s);

}  // namespace corvane::base
