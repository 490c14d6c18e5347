// Shared libraries opened at run time, for the few commands that need one: the executable does
// not link them, so that no other command loads, relocates or initialises them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// Opens `soname` and looks up `count` functions into `table`, whose names `names` holds one
// after another, each ended by its NUL. The library stays open on success. Fails with "cannot
// load NAME (Debian package PACKAGE): REASON" when it is not there, or "cannot use NAME from
// SONAME: REASON" when it lacks a function.
Result<void*> OpenLibrary(const char* soname, std::string_view name, std::string_view package,
                          const char* names, size_t count, void** table);

}  // namespace corvane::base
