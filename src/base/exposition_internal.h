// The escapes of the exposition format, which Labels and Family apply and the tests check apart.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Appends `value` as the format wants a label value inside its double quotes: backslash, double
// quote and line feed escaped, each byte that is not part of valid UTF-8 replaced by U+FFFD.
void AppendLabelValue(std::string& out, std::string_view value);

// Appends `text` as the format wants a HELP text: backslash and line feed escaped, invalid UTF-8
// replaced as above.
void AppendHelpText(std::string& out, std::string_view text);

}  // namespace corvane::base
