// Double-quoted rendering of text with backslash escapes, as the %q verb shows it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Quotes `s` in double quotes, escaping the quote, the backslash and every non-printable
// character; printable non-ASCII characters stay as they are, invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 for an invalid sequence.
int DecodeRune(std::string_view s, size_t i, char32_t& rune);

}  // namespace corvane::base
