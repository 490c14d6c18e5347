// The part of `update` that its tests reach: the answer to its prompt.
#pragma once

#include <cstdio>
#include <string>

namespace corvane::cli {

// The answer to the update prompt: the first word of one line read from `in`, leading blanks
// skipped; nothing when the line is empty or the input ended. Read problems are not reported.
std::string readAnswer(std::FILE* in);

}  // namespace corvane::cli
