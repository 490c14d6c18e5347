// Double-quoted rendering of text with backslash escapes, as the %q verb shows it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Quotes `s` in double quotes, escaping the quote, the backslash and every non-printable
// character; printable non-ASCII characters stay as they are, invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);

// `s` as it may reach a terminal: unchanged when it holds no control character (C0, DEL, C1,
// ESC among them), no bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) and no invalid UTF-8; otherwise Quote(s), so that a value someone else chose can
// neither send the terminal a control sequence nor reorder what is shown around it.
std::string Printable(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 for an invalid sequence.
int DecodeRune(std::string_view s, size_t i, char32_t& rune);

}  // namespace corvane::base
