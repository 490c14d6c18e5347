// Ordering of release version texts such as v1.2.0 and 1.10.3.
#pragma once

#include <string_view>

namespace corvane::updater::version {

// 1 when `a` is newer than `b`, -1 when older, 0 when they count as equal. Dot-separated parts
// compare as decimal numbers; a part's text after its first "-" is ignored and a part that is
// not a number counts as 0, so "dev" is older than every release.
int Compare(std::string_view a, std::string_view b);

}  // namespace corvane::updater::version
