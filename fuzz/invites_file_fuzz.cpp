// An invitation file as `corvane join` reads it, invites::ParseInvitationFile: any text is
// refused or read, and an invitation read is written and read back as the same invitation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "invites/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::invites::FormatInvitationFile;
  using corvane::invites::ParseInvitationFile;
  auto inv = ParseInvitationFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!inv) return 0;
  auto text = FormatInvitationFile(*inv);
  FUZZ_CHECK(text.has_value());
  auto again = ParseInvitationFile(*text);
  FUZZ_CHECK(again.has_value() && *again == *inv);
  return 0;
}
