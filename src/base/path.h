// Lexical path helpers: cleaning, directory part and joining, without touching the disk.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// The shortest equivalent path: repeated slashes, "." and resolvable ".." removed; "" → ".".
std::string CleanPath(std::string_view path);
// Everything before the last slash, cleaned; "." when there is no slash.
std::string DirName(std::string_view path);
// `dir` and `name` joined by a slash, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace corvane::base
