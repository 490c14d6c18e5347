// The process-wide logger of the long-running server: one line per event on standard error.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace corvane::base {

// Writes "YYYY/MM/DD HH:MM:SS message\n" in local time to standard error in one piece, so that
// lines from several threads never interleave; a message with a control character (a line
// break among them) is written as Printable shows it, on one line.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace corvane::base
