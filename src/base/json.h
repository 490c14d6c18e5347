// JSON for small API bodies: an HTML-safe encoder of flat string objects, and a decoder that
// fills named string fields from the first JSON value of a text.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane::base {

// One member of an object to encode: its key and its text value.
using JsonMember = std::pair<std::string_view, std::string_view>;

// Appends `s` as a JSON string literal. Besides the escapes JSON requires, <, > and & become
// \u003c, \u003e and \u0026 and the line and paragraph separators \u2028 and \u2029, so that
// the text is safe inside HTML; each byte that is not part of valid UTF-8 becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Appends `s` as a JSON string literal with only the escapes JSON requires (the double quote,
// the backslash and the control characters); each byte that is not part of valid UTF-8 becomes
// \ufffd, so that any text gives valid JSON.
void AppendJsonText(std::string& out, std::string_view s);

// Writes what AppendJsonText appends at `out`, which must have room for 6 * s.size() + 2 bytes;
// returns the end of what it wrote.
char* WriteJsonText(char* out, std::string_view s);

// `{"key":"value",...}` and a newline: compact, members in the order given.
std::string EncodeJsonObject(std::initializer_list<JsonMember> members);

// A string member the decoder fills: `key` is matched without regard to letter case.
struct JsonField {
  std::string_view key;
  std::string* target;
};

// Reads the first JSON value of `text`, which must be an object or null; nothing after it is
// read. A member named by `fields` takes its string value (a later member wins over an earlier
// one with the same key, null leaves the field as it is); members with other keys are skipped.
// Fails on text that is not JSON, a value that is neither an object nor null, or a field whose
// value is neither a string nor null.
Status DecodeJsonFields(std::string_view text, std::span<const JsonField> fields);

}  // namespace corvane::base
