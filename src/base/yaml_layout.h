// The parser events of a YAML stream, and a scanner that produces them without libyaml for the
// block layout our writer emits: many times faster, and giving up at anything else.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base::yaml {

// One event as libyaml's parser reports it, less anchors and the details of stream and document
// markers, which nothing here accepts or reads.
struct Event {
  yaml_event_type_t type = YAML_NO_EVENT;
  std::string_view value{};      // a scalar's text, valid until the next event
  const char* anchor = nullptr;  // an anchor, or an alias's name
  const char* tag = nullptr;     // an explicit tag
  bool implicit = false;         // a collection's or document marker's
  bool plain_implicit = false;   // a scalar's
  bool quoted_implicit = false;
  int style = 0;  // yaml_scalar_style_t, yaml_sequence_style_t or yaml_mapping_style_t
  yaml_mark_t start_mark{};
};

// The event libyaml reported; its views stay valid while `e` is not deleted.
Event FromLibyaml(const yaml_event_t& e);

// Events of a document in our own layout, equal (type, value, style, implicitness, line and
// column) to those libyaml's parser gives for the same text. The layout: lines ending in "\n";
// a block mapping at column 0 whose keys are letters, digits and underscores; values on the
// key's line (plain text of safe characters, single- or double-quoted text on one line with the
// escapes the writer uses, a literal block, [] or {}) or a block mapping or block sequence of
// mappings indented below it; empty lines between entries. Anything else ends the scan: Next
// gives false, and the text must be read by libyaml instead. Marks count bytes in `index`.
class LayoutScanner {
 public:
  explicit LayoutScanner(std::string_view text) : text_(text) {}

  // The next event, or false when the text leaves the layout here (or the stream has ended).
  bool Next(Event& e);

  // Right after a block sequence's start: the number of its items, counted by their "- " lines
  // (an estimate when the text leaves the layout within it); otherwise 0.
  size_t ItemsAhead() const;

 private:
  enum class State {
    kStreamStart,
    kDocumentStart,
    kNode,   // after "key:" and a line break: a collection below
    kItem,   // at the "- " of a sequence item
    kKey,    // at a key
    kValue,  // after "key: "
    kFlowEnd,
    kLine,  // at the start of the line after a complete value
    kStreamEnd,
    kDone,
  };
  struct Frame {
    bool sequence;
    size_t column;
  };

  void nextLine();     // steps over the line break at at_
  void contentLine();  // skips empty lines from at_, a line start, and sets column_
  bool atEnd() const { return at_ == text_.size(); }
  yaml_mark_t mark(size_t at) const;
  bool flowStart(Event& e);  // "[]" or "{}" and a line break at at_
  bool plain(Event& e);
  bool singleQuoted(Event& e);
  bool doubleQuoted(Event& e);
  // The end of a quoted scalar whose closing quote is at p: its event, or false when more
  // follows on the line.
  bool endQuoted(Event& e, size_t start, size_t run, size_t p, bool copied,
                 yaml_scalar_style_t style);
  bool literal(Event& e);

  std::string_view text_;
  State state_ = State::kStreamStart;
  size_t at_ = 0;          // the next byte to read
  size_t line_ = 0;        // the line of at_, from 0
  size_t line_start_ = 0;  // where that line starts
  size_t column_ = 0;      // the indentation of the content line at at_ (contentLine)
  std::vector<Frame> frames_;
  std::string scratch_;  // a quoted or literal scalar's value
};

}  // namespace corvane::base::yaml
