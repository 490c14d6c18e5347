// mesh.yaml as read by mesh::Parse: any text is refused or read, and an inventory read is saved
// and read back as the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::mesh::Marshal;
  using corvane::mesh::Parse;
  auto m = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  // The reader passes on only UTF-8 text, so everything it read can be written.
  auto text = Marshal(*m);
  FUZZ_CHECK(text.has_value());
  auto again = Parse(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->hub == m->hub);
  FUZZ_CHECK(again->venues == m->venues);
  FUZZ_CHECK(again->quennet == m->quennet);
  FUZZ_CHECK(again->brimlet == m->brimlet);
  auto text_again = Marshal(*again);
  FUZZ_CHECK(text_again.has_value() && *text_again == *text);
  return 0;
}
