// requests.yaml as read by requests::Parse: any text is refused or read, and a store read is
// saved and read back as the same requests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "requests/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::requests::Marshal;
  using corvane::requests::Parse;
  auto store = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store) return 0;
  auto text = Marshal(*store);
  FUZZ_CHECK(text.has_value());
  auto again = Parse(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->requests == store->requests);
  auto text_again = Marshal(*again);
  FUZZ_CHECK(text_again.has_value() && *text_again == *text);
  return 0;
}
