// A writer of one JSON document for people and programs alike: objects and arrays indented by
// two spaces a level, members in the order written, any text escaped into valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace corvane::base {

// Values are written in document order: Key before each member's value, Begin/End around
// objects and arrays. The writer trusts its caller to nest them properly.
//
//   JsonWriter w;
//   w.BeginObject().Key("name").String("north").Key("online").Bool(true).EndObject();
//   std::string text = w.Finish();  // {\n  "name": "north",\n  "online": true\n}\n
class JsonWriter {
 public:
  // `reserve`: the bytes the document will likely take, allocated at once.
  explicit JsonWriter(size_t reserve = 0) { out_.reserve(reserve); }

  JsonWriter& BeginObject() { return open('{'); }
  JsonWriter& EndObject() { return close('}'); }
  JsonWriter& BeginArray() { return open('['); }
  JsonWriter& EndArray() { return close(']'); }
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // String, or null when `value` is empty.
  JsonWriter& StringOrNull(std::string_view value);
  // A point in time as RFC 3339 with the offset it was stored with, or null when unset.
  JsonWriter& TimeOrNull(const Time& t);
  // An array of strings.
  JsonWriter& Strings(const std::vector<std::string>& values);

  // The document followed by a newline; the writer is left empty.
  std::string Finish();

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  // Appends what goes before a value or a key (a comma, a line break and the indentation, as
  // the place in the document asks), then up to `room` bytes that `write` puts at the pointer
  // it is given and whose end it returns. Each piece costs one call on the string.
  template <typename Write>
  void emit(size_t room, Write&& write);
  // A scalar's text, after what goes before it.
  JsonWriter& scalar(std::string_view text);

  std::string out_;
  std::vector<bool> empty_;  // per open object or array: nothing in it yet
  bool after_key_ = false;
};

}  // namespace corvane::base
