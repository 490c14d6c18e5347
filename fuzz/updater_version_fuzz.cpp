// Version comparison: for any three texts (the input split at its first two newlines), Compare
// gives -1, 0 or 1, is antisymmetric, treats a text as equal to itself, keeps its order
// transitive and lets texts it counts as equal compare alike with every other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "updater/version.h"

namespace {

std::string_view next(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view part = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::updater::version::Compare;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view a = next(rest), b = next(rest), c = rest;
  const int ab = Compare(a, b), bc = Compare(b, c), ac = Compare(a, c);
  FUZZ_CHECK(ab >= -1 && ab <= 1);
  FUZZ_CHECK(Compare(b, a) == -ab);
  FUZZ_CHECK(Compare(a, a) == 0);
  if (ab >= 0 && bc >= 0) FUZZ_CHECK(ac >= 0 && (ac > 0 || (ab == 0 && bc == 0)));
  if (ab <= 0 && bc <= 0) FUZZ_CHECK(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)));
  if (ab == 0) FUZZ_CHECK(ac == bc);
  return 0;
}
