// The YAML writer of our files' one layout: a block mapping document without markers, keys in
// the order written, four-space indentation, record lists indented under their key, `[]` for an
// empty list, and each text in the least quoted style that reads back as the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace corvane::base::yaml {

// How a text is written.
enum class Style {
  kPlain,         // as is
  kSingleQuoted,  // 'it''s': printable single-line text that plain style cannot hold
  kDoubleQuoted,  // "7", "a\tb": text that would read back as another type, or needs escapes
  kLiteral,       // | block: text with line breaks
};

// The style for `text`; fails with "invalid UTF-8 in text %q" when it is not UTF-8.
Result<Style> ChooseStyle(std::string_view text);

// Whether `text` written plain reads back as text (and not as a null, boolean, number, timestamp
// or merge key) under both YAML 1.1 (PyYAML's resolver, plus y/n) and YAML 1.2's core schema.
bool PlainReadsAsText(std::string_view text);

// Builds one document. Keys are written as given (plain). Nested mappings and list items may be
// opened and closed in any depth; Finish reports the first text that could not be written.
class Writer {
 public:
  Writer();

  void Text(std::string_view key, std::string_view value);
  void Int(std::string_view key, int64_t value);
  void Bool(std::string_view key, bool value);  // plain true or false
  void Time(std::string_view key, const base::Time& value);

  // "key:" and a nested mapping four spaces in ("key: {}" when nothing is written in it).
  void BeginMapping(std::string_view key);
  void EndMapping();
  // "key:" and a block sequence four spaces in, or "key: []" when `empty`; EndSequence either way.
  void BeginSequence(std::string_view key, bool empty);
  void EndSequence();
  // One record item: its first key follows "- ", the others are aligned under it.
  void BeginItem();
  void EndItem();

  // The document, or the first error met (such as text that is not UTF-8).
  Result<std::string> Finish();

 private:
  // An open mapping or sequence.
  struct Frame {
    int indent;          // the key column of the collection around it
    size_t start;        // where its header line began in out_
    std::string prefix;  // what stood before the key on the header's line (mappings)
    std::string key;     // (mappings)
    int block_step;      // the block_step_ of the collection around it
  };

  // Starts a line for `key`: the pending "- " prefix or the indentation, then "key:".
  void startKey(std::string_view key);
  void writeText(std::string_view value);

  std::string out_;
  int indent_ = 0;           // column of the keys of the mapping being written
  std::string item_prefix_;  // "    - " until the current item's first key is written
  // How far right of the keys a literal block's content sits: four columns, but in a list
  // item's record four right of the hyphen, which is two left of the keys (as Go's yaml.v3
  // writes it, so that its files keep their bytes when read and saved again).
  int block_step_ = 4;
  std::vector<Frame> frames_;
  std::vector<std::pair<int, int>> item_start_;  // indent_ and block_step_ around each item
  bool failed_ = false;
  Error error_{""};
};

}  // namespace corvane::base::yaml
