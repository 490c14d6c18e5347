// A typed pull reader over libyaml's event parser (or the layout scanner): the caller walks the
// document it expects (mappings, lists, text, integers, booleans, times) and every mismatch,
// repeated key or syntax error comes back as "line L, column C: ..." for the node at fault.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "base/yaml_layout.h"

namespace corvane::base::yaml {

// Bounds that keep a hostile file from costing more than a moment: the size of the text and the
// depth of nested collections. Our files need four levels and a few kilobytes.
struct Limits {
  size_t max_bytes = 32u << 20;
  int max_depth = 64;
};

// Where the events come from. The layout scanner reads only our own layout, and fails with
// "text outside the layout" anywhere else; Decode then reads the text again with libyaml.
enum class Engine { kLibyaml, kLayout };

// The boolean that a plain scalar spells: true, false, and YAML 1.1's yes, no, on, off, y and n,
// each in lower case, capitalised or in capitals. False when `text` spells none of them.
bool ParseBool(std::string_view text, bool& value);

class Reader {
 public:
  explicit Reader(std::string_view text, Limits limits = {}, Engine engine = Engine::kLibyaml);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the stream: true when it holds a document, false when it is empty (no nodes at all).
  Result<bool> BeginDocument();
  // Closes the document and the stream; a second document is an error.
  Status EndDocument();

  // The next node as text. Any scalar fits; a null (~, null, empty) reads as "".
  Status ReadText(std::string& out, std::string_view field);
  // The next node as a signed 64-bit integer: a plain decimal (or 0x, 0o) scalar; null reads 0.
  Status ReadInt(int64_t& out, std::string_view field);
  // The next node as a boolean: a plain scalar that ParseBool reads, or one tagged !!bool; null
  // reads false.
  Status ReadBool(bool& out, std::string_view field);
  // The next node as an RFC 3339 time; null, and the zero instant in any offset, read as the
  // zero time.
  Status ReadTime(Time& out, std::string_view field);

  // Enters the next node as a mapping (a null reads as an empty one); then call NextKey until it
  // gives false, reading or skipping each key's value in between.
  Status EnterMapping(std::string_view field);
  // The next key of the current mapping in `key` (valid until the next call), or false at its
  // end. A key met twice in one mapping is an error.
  Result<bool> NextKey(std::string& key);

  // Enters the next node as a sequence (a null reads as an empty one); then call NextItem until
  // it gives false, reading each item in between.
  Status EnterSequence(std::string_view field);
  Result<bool> NextItem();
  // Right after EnterSequence: how many items the sequence seems to hold, to reserve room for;
  // 0 when that is not known.
  size_t ItemsHint() const { return layout_ && !have_event_ ? layout_->ItemsAhead() : 0; }

  // Passes over the next node whatever it is (still checking keys and limits inside it).
  Status Skip();

 private:
  // An open collection. Frames are reused as the reader goes up and down, so that a list of
  // records costs no allocation per record.
  struct Frame {
    // A key of a mapping: its place in the text when the event's text is part of it (always, for
    // the layout scanner), else its place in `copies`.
    struct Key {
      bool in_text;
      size_t at, size;
      yaml_mark_t mark;
    };
    bool null = false;      // entered through a null: ends at once
    std::vector<Key> keys;  // a mapping's keys so far
    std::string copies;     // the text of keys not in the text
    std::unique_ptr<std::unordered_map<std::string, yaml_mark_t>> index;  // for large mappings
    std::string_view Text(const Key& k, std::string_view text) const {
      return (k.in_text ? text : std::string_view(copies)).substr(k.at, k.size);
    }
  };

  Frame& push(bool null);
  void pop() { --open_; }

  Status fill();  // makes event_ the next event
  void consume();
  Error at(const yaml_mark_t& mark, std::string_view message) const;
  Error mismatch(std::string_view field, std::string_view expected) const;
  Error parserError() const;
  bool isNull() const;  // event_ is a scalar that reads as null

  std::string_view text_;
  Limits limits_;
  std::optional<LayoutScanner> layout_;
  std::optional<Error> no_libyaml_;  // why libyaml could not be loaded, when it could not
  yaml_parser_t parser_;             // initialised only without layout_ and with libyaml loaded
  yaml_event_t raw_;                 // libyaml's event behind event_, while have_raw_
  bool have_raw_ = false;
  Event event_;
  bool have_event_ = false;
  int depth_ = 0;
  std::vector<Frame> frames_;
  size_t open_ = 0;  // frames_[0, open_) are the open collections
};

}  // namespace corvane::base::yaml
