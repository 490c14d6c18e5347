// The registration body as decoded by base::DecodeJsonFields with the API's fields: any text is
// refused or decoded, and the fields decoded, encoded by our own encoder and decoded again, are
// the same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"

namespace {

using corvane::base::DecodeJsonFields;
using corvane::base::EncodeJsonObject;
using corvane::base::JsonField;

// The members of a registration (api::registerRequest).
struct Body {
  std::string peer_type, name, public_key, location, guard_type, subnet;

  std::array<JsonField, 6> Fields() {
    return {{{"peer_type", &peer_type},
             {"name", &name},
             {"public_key", &public_key},
             {"location", &location},
             {"guard_type", &guard_type},
             {"subnet", &subnet}}};
  }
  bool operator==(const Body&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Body body;
  auto fields = body.Fields();
  if (!DecodeJsonFields(std::string_view(reinterpret_cast<const char*>(data), size), fields)) {
    return 0;
  }
  const std::string text = EncodeJsonObject({{"peer_type", body.peer_type},
                                             {"name", body.name},
                                             {"public_key", body.public_key},
                                             {"location", body.location},
                                             {"guard_type", body.guard_type},
                                             {"subnet", body.subnet}});
  Body again;
  auto again_fields = again.Fields();
  FUZZ_CHECK(DecodeJsonFields(text, again_fields).has_value());
  FUZZ_CHECK(again == body);
  return 0;
}
