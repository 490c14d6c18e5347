// latest.json as decoded by parseManifest: any body is refused or decoded, and a version decoded
// comes back the same from a manifest written around it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "updater/manifest_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::updater::parseManifest;
  auto manifest = parseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  const std::string body = corvane::base::EncodeJsonObject({{"version", manifest->version}});
  auto again = parseManifest(body);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->version == manifest->version);
  return 0;
}
