// Small text helpers.
#pragma once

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

// `s` as one word of a POSIX shell's command line: unchanged when it holds only characters no
// shell treats specially, else in single quotes (a quote in it as '\'').
std::string ShellWord(std::string_view s);

}  // namespace corvane::base
