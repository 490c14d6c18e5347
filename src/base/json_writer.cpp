// The indented JSON document writer.
#include "base/json_writer.h"

#include <charconv>
#include <cstring>

#include "base/json.h"

namespace corvane::base {

// Each value, key and opening bracket passes through emit, which works out the comma, line break
// and indentation from empty_ and after_key_ and then lets the caller's lambda write straight into
// the string's buffer. open and close push and pop empty_, so its size is the nesting depth.
template <typename Write>
void JsonWriter::emit(size_t room, Write&& write) {
  const size_t depth = empty_.size();
  const bool separated = !after_key_ && depth > 0;
  const bool comma = separated && !empty_.back();
  if (separated) empty_.back() = false;
  after_key_ = false;
  const size_t at = out_.size();
  // Reserves the worst case, and the returned length cuts off what was not used. A second member
  // at depth 1 needs 2 + 2 * 1 = 4 bytes before it: comma, newline, two spaces.
  out_.resize_and_overwrite(at + room + 2 + 2 * depth, [&](char* p, size_t) {
    char* w = p + at;
    if (separated) {
      if (comma) *w++ = ',';
      *w++ = '\n';
      std::memset(w, ' ', 2 * depth);
      w += 2 * depth;
    }
    return static_cast<size_t>(write(w) - p);
  });
}

JsonWriter& JsonWriter::open(char bracket) {
  emit(1, [bracket](char* w) {
    *w++ = bracket;
    return w;
  });
  // Pushed only after emit, so the bracket is placed as an item of its parent.
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  // An empty container closes on the same line, as {} or [].
  if (!was_empty) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
  out_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // Six bytes per key byte at worst, plus two quotes, the colon and the space.
  emit(6 * key.size() + 4, [key](char* w) {
    w = WriteJsonText(w, key);
    *w++ = ':';
    *w++ = ' ';
    return w;
  });
  // Must follow emit, which clears the flag.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  emit(6 * value.size() + 2, [value](char* w) { return WriteJsonText(w, value); });
  return *this;
}

JsonWriter& JsonWriter::StringOrNull(std::string_view value) {
  return value.empty() ? Null() : String(value);
}

JsonWriter& JsonWriter::TimeOrNull(const Time& t) {
  return t.IsZero() ? Null() : String(FormatRFC3339(t));
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& values) {
  BeginArray();
  for (const std::string& v : values) String(v);
  return EndArray();
}

JsonWriter& JsonWriter::scalar(std::string_view text) {
  emit(text.size(), [text](char* w) {
    std::memcpy(w, text.data(), text.size());
    return w + text.size();
  });
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  // The longest value, -9223372036854775808, takes exactly 20 characters.
  emit(20, [value](char* w) { return std::to_chars(w, w + 20, value).ptr; });
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  emit(20, [value](char* w) { return std::to_chars(w, w + 20, value).ptr; });
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) { return scalar(value ? "true" : "false"); }

JsonWriter& JsonWriter::Null() { return scalar("null"); }

std::string JsonWriter::Finish() {
  std::string text = std::move(out_);
  text += '\n';
  // A moved-from string has unspecified content, so it is cleared before reuse.
  out_.clear();
  empty_.clear();
  after_key_ = false;
  return text;
}

}  // namespace corvane::base
