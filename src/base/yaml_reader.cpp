// The typed pull reader: one event of look-ahead, a stack of open collections with the keys seen
// in each, and positions taken from the events' marks (1-based in messages).
#include "base/yaml_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "base/libyaml_internal.h"
#include "base/quote.h"

namespace corvane::base::yaml {
namespace {

// Turns a stream of YAML events into typed values, one event at a time. Each read peeks at the
// pending event through fill, checks its type and tag, copies what it needs and then calls
// consume, so a failed type check leaves the event in place for the message. The same path serves
// libyaml and the layout scanner, which differ only in the constructor, fill and cleanup. Callers
// open with BeginDocument, pair EnterMapping with NextKey and EnterSequence with NextItem until
// these give false, and close with EndDocument.
constexpr const char* kNullTag = "tag:yaml.org,2002:null";
constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kIntTag = "tag:yaml.org,2002:int";
constexpr const char* kBoolTag = "tag:yaml.org,2002:bool";

// Compares against the full tag, so the short form !!int matches only because libyaml has already
// expanded it.
bool tagIs(const Event& e, const char* tag) {
  return e.tag != nullptr && std::strcmp(e.tag, tag) == 0;
}

// The value of an integer scalar in decimal, 0x hexadecimal or 0o octal, with an optional sign.
bool parseInt(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // Needs a digit after the prefix: a bare "0x" stays in base 10 and fails at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // The negative range is one larger, so -9223372036854775808 is accepted while the same digits
  // without the sign are not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Only octal can fail here, as in "0o8"; the branches above already keep the digits of the
    // other bases in range.
    if (d >= base) return false;
    // Tests before multiplying, so v never wraps. For a positive decimal with v at
    // 922337203685477580, a next digit of 7 passes, while 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  // Negates while still unsigned: for 2^63 this gives 2^63 again, which converts to the smallest
  // int64_t, where negating a signed value would overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Where byte `offset` of `text` stands, as libyaml counts it (0-based lines and characters).
yaml_mark_t markAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  yaml_mark_t mark{};
  mark.index = offset;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++mark.line;
      line_start = i + 1;
    }
  }
  for (size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++mark.column;
  }
  return mark;
}

// Names the event for the "found ..." half of a message. Long scalars are cut to their first 40
// bytes to keep the message short.
std::string describe(const Event& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      std::string_view v = e.value;
      if (v.size() > 40) return "text " + Quote(std::string(v.substr(0, 40)) + "...");
      return "text " + Quote(v);
    }
    case YAML_SEQUENCE_START_EVENT:
      return "a list";
    case YAML_MAPPING_START_EVENT:
      return "a mapping";
    case YAML_ALIAS_EVENT:
      return "an alias (aliases are not supported)";
    default:
      return "the end of a collection";
  }
}

}  // namespace

// The result says whether the word was recognised and `value` carries its meaning, so "no" returns
// true with value false. An unknown word leaves `value` untouched.
bool ParseBool(std::string_view text, bool& value) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                               "on",   "On",   "ON",   "y",   "Y"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                "off",   "Off",   "OFF",   "n",  "N"};
  for (std::string_view w : kTrue) {
    if (text == w) return value = true, true;
  }
  for (std::string_view w : kFalse) {
    if (text == w) return value = false, true;
  }
  return false;
}

// Keeps views of `text` without copying it, so the caller's buffer must outlive the reader. A
// failure to load libyaml is stored here and reported by the first fill, since a constructor has
// no status to return.
Reader::Reader(std::string_view text, Limits limits, Engine engine) : text_(text), limits_(limits) {
  if (engine == Engine::kLayout) {
    layout_.emplace(text);
    return;
  }
  if (auto s = LoadLibyaml(); !s) {
    no_libyaml_ = s.error();
    return;
  }
  yaml_parser_initialize(&parser_);
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                               std::min(text.size(), limits.max_bytes));
}

// The parser is deleted under exactly the conditions in which the constructor initialised it;
// otherwise parser_ holds indeterminate bytes.
Reader::~Reader() {
  if (have_raw_) yaml_event_delete(&raw_);
  if (!layout_ && !no_libyaml_) yaml_parser_delete(&parser_);
}

Error Reader::at(const yaml_mark_t& mark, std::string_view message) const {
  return Error(fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, message));
}

// An allocation failure has no position to report. Reader errors, such as invalid UTF-8, carry
// only a byte offset, which markAt turns into a line and column; other errors bring their own
// mark.
Error Reader::parserError() const {
  if (parser_.error == YAML_MEMORY_ERROR) return Error("out of memory while parsing");
  const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown error";
  if (parser_.error == YAML_READER_ERROR) {
    std::string message = problem;
    // libyaml uses -1 for "no offending value"; otherwise the byte or code point is appended in
    // hexadecimal, so 0xFF becomes " #FF".
    if (parser_.problem_value != -1) message += fmt::format(" #{:02X}", parser_.problem_value);
    return at(markAt(text_, parser_.problem_offset), message);
  }
  std::string message = problem;
  if (parser_.context != nullptr) {
    message += fmt::format(" ({} at line {}, column {})", parser_.context,
                           parser_.context_mark.line + 1, parser_.context_mark.column + 1);
  }
  return at(parser_.problem_mark, message);
}

// Does nothing while an event is pending, so methods may call it repeatedly to peek, and depth_
// changes once per event.
Status Reader::fill() {
  if (have_event_) return {};
  if (layout_) {
    if (!layout_->Next(event_)) return Fail("text outside the layout");
  } else if (no_libyaml_) {
    return Fail(*no_libyaml_);
  } else {
    if (!yaml_parser_parse(&parser_, &raw_)) return Fail(parserError());
    have_raw_ = true;
    // event_ only views memory owned by raw_, so raw_ has to live until consume.
    event_ = FromLibyaml(raw_);
  }
  have_event_ = true;
  if (event_.type == YAML_SEQUENCE_START_EVENT || event_.type == YAML_MAPPING_START_EVENT) {
    // Counted here rather than in the Enter methods, so skipped content is bounded too, and with
    // it the recursion in Skip. With a limit of 64, the 65th nested start fails.
    if (++depth_ > limits_.max_depth) {
      return Fail(
          at(event_.start_mark, fmt::format("nesting deeper than {} levels", limits_.max_depth)));
    }
  } else if (event_.type == YAML_SEQUENCE_END_EVENT || event_.type == YAML_MAPPING_END_EVENT) {
    --depth_;
  }
  return {};
}

// Closed frames stay in frames_ beyond open_, and their vector and string keep their capacity.
// Everything left by the previous collection must therefore be reset here, or its keys would count
// as duplicates in the new one. Growing frames_ can move the frames, so no Frame reference may be
// held across a push.
Reader::Frame& Reader::push(bool null) {
  if (open_ == frames_.size()) frames_.emplace_back();
  Frame& frame = frames_[open_++];
  frame.null = null;
  frame.keys.clear();
  frame.copies.clear();
  frame.index.reset();
  return frame;
}

// Ends the life of event_.value when libyaml supplied it, so callers copy the value out first.
void Reader::consume() {
  if (have_raw_) yaml_event_delete(&raw_);
  have_raw_ = false;
  have_event_ = false;
}

// An explicit !!null tag wins whatever the text. Otherwise the scalar must be plain and untagged:
// `~` and a missing value are null, while "null" or "" in quotes is text.
bool Reader::isNull() const {
  if (event_.type != YAML_SCALAR_EVENT) return false;
  if (tagIs(event_, kNullTag)) return true;
  if (!event_.plain_implicit) return false;
  std::string_view v = event_.value;
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// An empty `field`, as used for the top-level record, leaves out the "field: " prefix.
Error Reader::mismatch(std::string_view field, std::string_view expected) const {
  std::string message = fmt::format("expected {}, found {}", expected, describe(event_));
  if (!field.empty()) message = std::string(field) + ": " + message;
  return at(event_.start_mark, message);
}

Result<bool> Reader::BeginDocument() {
  // Checked before any event is read, because the parser was given only the first max_bytes and
  // would otherwise see a silently truncated document. The position reported is that of the first
  // byte over the limit.
  if (text_.size() > limits_.max_bytes) {
    return Fail(at(markAt(text_, limits_.max_bytes),
                   fmt::format("document larger than {} MiB", limits_.max_bytes >> 20)));
  }
  if (auto s = fill(); !s) return Fail(s.error());
  consume();  // stream start
  if (auto s = fill(); !s) return Fail(s.error());
  // The stream end is left pending, so EndDocument works the same after an empty stream as after a
  // document.
  if (event_.type == YAML_STREAM_END_EVENT) return false;
  consume();  // document start
  return true;
}

Status Reader::EndDocument() {
  if (auto s = fill(); !s) return s;
  if (event_.type == YAML_DOCUMENT_END_EVENT) {
    consume();
    if (auto s = fill(); !s) return s;
  }
  if (event_.type != YAML_STREAM_END_EVENT) {
    return Fail(at(event_.start_mark, "more than one document"));
  }
  consume();
  return {};
}

Status Reader::ReadText(std::string& out, std::string_view field) {
  if (auto s = fill(); !s) return s;
  if (event_.type != YAML_SCALAR_EVENT) return Fail(mismatch(field, "text"));
  if (isNull()) {
    out.clear();
  } else {
    out.assign(event_.value);
  }
  consume();
  return {};
}

Status Reader::ReadInt(int64_t& out, std::string_view field) {
  if (auto s = fill(); !s) return s;
  if (event_.type != YAML_SCALAR_EVENT) return Fail(mismatch(field, "an integer"));
  if (isNull()) {
    out = 0;
  } else {
    // Quoted digits are text, so "5" in quotes is refused, but an explicit !!int tag admits them.
    const bool plain = event_.plain_implicit && event_.tag == nullptr;
    if ((!plain && !tagIs(event_, kIntTag)) || !parseInt(event_.value, out)) {
      return Fail(mismatch(field, "an integer"));
    }
  }
  consume();
  return {};
}

Status Reader::ReadBool(bool& out, std::string_view field) {
  if (auto s = fill(); !s) return s;
  if (event_.type != YAML_SCALAR_EVENT) return Fail(mismatch(field, "a boolean"));
  if (isNull()) {
    out = false;
  } else {
    const bool plain = event_.plain_implicit && event_.tag == nullptr;
    if ((!plain && !tagIs(event_, kBoolTag)) || !ParseBool(event_.value, out)) {
      return Fail(mismatch(field, "a boolean"));
    }
  }
  consume();
  return {};
}

Status Reader::ReadTime(Time& out, std::string_view field) {
  if (auto s = fill(); !s) return s;
  // Unlike integers and booleans, a quoted time is accepted; only an explicit !!str tag marks it
  // as text.
  if (event_.type != YAML_SCALAR_EVENT || tagIs(event_, kStrTag)) {
    return Fail(mismatch(field, "an RFC 3339 time"));
  }
  if (isNull()) {
    out = Time{};
  } else {
    auto t = ParseRFC3339(event_.value);
    if (!t) return Fail(mismatch(field, "an RFC 3339 time"));
    // The zero instant is "no time" in whatever offset it is written, and has one form, so
    // that a field left out when zero reads back as it was.
    out = t->IsZero() ? Time{} : *t;
  }
  consume();
  return {};
}

Status Reader::EnterMapping(std::string_view field) {
  if (auto s = fill(); !s) return s;
  if (event_.type == YAML_MAPPING_START_EVENT) {
    push(false);
  } else if (isNull()) {
    // A null scalar has no matching end event, so the frame is flagged and NextKey closes it
    // without reading anything further.
    push(true);
  } else {
    return Fail(mismatch(field, "a mapping"));
  }
  consume();
  return {};
}

// Needs an open mapping, and the previous key's value must have been read or skipped, or that
// value would be taken for a key. Duplicates are compared by text alone, so a quoted and a plain
// spelling of one key collide.
Result<bool> Reader::NextKey(std::string& key) {
  Frame& frame = frames_[open_ - 1];
  if (frame.null) {
    pop();
    return false;
  }
  if (auto s = fill(); !s) return Fail(s.error());
  if (event_.type == YAML_MAPPING_END_EVENT) {
    consume();
    pop();
    return false;
  }
  if (event_.type != YAML_SCALAR_EVENT) {
    return Fail(at(event_.start_mark, "expected a text key, found " + describe(event_)));
  }
  const std::string_view value = event_.value;
  key.assign(value);
  // Records have a handful of keys, checked by a scan; large mappings go through an index.
  const yaml_mark_t* first = nullptr;
  // The 17th key triggers the switch: the 16 recorded keys move into the map with their marks, and
  // the lists are emptied only after their text has been copied. From then on the map alone
  // records keys.
  if (!frame.index && frame.keys.size() >= 16) {
    frame.index = std::make_unique<std::unordered_map<std::string, yaml_mark_t>>();
    for (const Frame::Key& k : frame.keys) {
      frame.index->emplace(std::string(frame.Text(k, text_)), k.mark);
    }
    frame.keys.clear();
    frame.copies.clear();
  }
  if (frame.index) {
    auto [it, inserted] = frame.index->try_emplace(key, event_.start_mark);
    if (!inserted) first = &it->second;
  } else {
    for (const Frame::Key& k : frame.keys) {
      if (k.size == value.size() && frame.Text(k, text_) == value) first = &k.mark;
    }
    if (first == nullptr) {
      // The built-in <= on pointers into unrelated buffers has no specified result;
      // std::less_equal guarantees a total order, which makes this containment test valid.
      const std::less_equal<const char*> le;
      if (le(text_.data(), value.data()) &&
          le(value.data() + value.size(), text_.data() + text_.size())) {
        frame.keys.push_back({true, static_cast<size_t>(value.data() - text_.data()), value.size(),
                              event_.start_mark});
      } else {
        // Stores an offset rather than a pointer, since appending may reallocate `copies`. With
        // "ab" already held, the key "cde" is recorded at 2 with size 3.
        frame.keys.push_back({false, frame.copies.size(), value.size(), event_.start_mark});
        frame.copies.append(value);
      }
    }
  }
  if (first != nullptr) {
    return Fail(
        at(event_.start_mark, fmt::format("mapping key {} already defined at line {}, column {}",
                                          Quote(key), first->line + 1, first->column + 1)));
  }
  consume();
  return true;
}

Status Reader::EnterSequence(std::string_view field) {
  if (auto s = fill(); !s) return s;
  if (event_.type == YAML_SEQUENCE_START_EVENT) {
    push(false);
  } else if (isNull()) {
    push(true);
  } else {
    return Fail(mismatch(field, "a list"));
  }
  consume();
  return {};
}

// Leaves the item's first event pending for the caller to read. Without a read in between, the
// next call would report the same item again.
Result<bool> Reader::NextItem() {
  if (frames_[open_ - 1].null) {
    pop();
    return false;
  }
  if (auto s = fill(); !s) return Fail(s.error());
  if (event_.type == YAML_SEQUENCE_END_EVENT) {
    consume();
    pop();
    return false;
  }
  return true;
}

// Walks nested collections through the same Enter and Next methods as ordinary reads, so frames
// stay balanced and repeated keys are still errors.
Status Reader::Skip() {
  if (auto s = fill(); !s) return s;
  switch (event_.type) {
    case YAML_MAPPING_START_EVENT: {
      if (auto s = EnterMapping(""); !s) return s;
      std::string key;
      while (true) {
        if (auto s = fill(); !s) return s;
        // NextKey refuses keys that are not scalars, so a collection or alias used as a key is
        // skipped here, and the Skip below then takes its value.
        if (event_.type != YAML_SCALAR_EVENT && event_.type != YAML_MAPPING_END_EVENT) {
          // A complex key in content we ignore anyway: pass over it unchecked.
          if (auto s = Skip(); !s) return s;
        } else {
          auto more = NextKey(key);
          if (!more) return Fail(more.error());
          if (!*more) return {};
        }
        if (auto s = Skip(); !s) return s;
      }
    }
    case YAML_SEQUENCE_START_EVENT: {
      if (auto s = EnterSequence(""); !s) return s;
      while (true) {
        auto more = NextItem();
        if (!more) return Fail(more.error());
        if (!*more) return {};
        if (auto s = Skip(); !s) return s;
      }
    }
    // Scalars and aliases are a single event; an alias is thus tolerated in ignored content,
    // though the typed reads refuse it.
    default:
      consume();
      return {};
  }
}

}  // namespace corvane::base::yaml
