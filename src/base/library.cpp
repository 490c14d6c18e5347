// dlopen and dlsym behind one call, with the error an operator can act on.
#include "base/library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

namespace corvane::base {

Result<void*> OpenLibrary(const char* soname, std::string_view name, std::string_view package,
                          const char* names, size_t count, void** table) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    return Fail(fmt::format("cannot load {} (Debian package {}): {}", name, package, ::dlerror()));
  }
  for (size_t i = 0; i < count; ++i, names += std::char_traits<char>::length(names) + 1) {
    table[i] = ::dlsym(lib, names);
    if (table[i] == nullptr) {
      std::string reason = ::dlerror();
      ::dlclose(lib);
      return Fail(fmt::format("cannot use {} from {}: {}", name, soname, reason));
    }
  }
  return lib;
}

}  // namespace corvane::base
