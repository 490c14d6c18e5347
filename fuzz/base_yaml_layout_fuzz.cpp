// The layout scanner against libyaml: whatever text the scanner reads to its end, libyaml reads
// into the same events (types, values, styles, positions).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "yaml_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::base::yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto layout = LayoutEvents(text);
  if (!layout) return 0;
  const auto libyaml = LibyamlEvents(text);
  if (*layout != libyaml) {
    for (size_t i = 0; i < layout->size() || i < libyaml.size(); ++i) {
      std::fprintf(stderr, "%-60s | %s\n", i < layout->size() ? (*layout)[i].c_str() : "",
                   i < libyaml.size() ? libyaml[i].c_str() : "");
    }
  }
  FUZZ_CHECK(*layout == libyaml);
  return 0;
}
