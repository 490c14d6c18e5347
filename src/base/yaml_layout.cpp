// The layout scanner: a line-by-line walk of the block structure with a stack of open
// collections and their columns. Every rule below is a rule of libyaml's scanner narrowed to the
// cases our writer produces; whatever would need another of its rules makes Next give false.
#include "base/yaml_layout.h"

#include <array>
#include <cstring>

#include "base/strings.h"

namespace corvane::base::yaml {
namespace {

// Bytes that continue a plain scalar without a look around: printable ASCII but the space and
// ':', which depend on what follows them.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != ':';
  return t;
}();

constexpr std::array<bool, 256> kKeyByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return t;
}();

bool isKeyByte(char c) { return kKeyByte[static_cast<unsigned char>(c)]; }

// Bytes that cannot start a plain scalar: indicators, and what is not printable ASCII but for
// the bytes of UTF-8 sequences, which are checked where they are read.
constexpr std::array<bool, 256> kNotPlainStart = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) {
    t[static_cast<size_t>(c)] =
        !kPlainByte[static_cast<size_t>(c)] ||
        std::string_view("?,[]{}#&*!|>'\"%@`").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return t;
}();

// Longer keys would approach libyaml's limit on simple keys.
constexpr size_t kMaxKey = 128;

// The length of the UTF-8 character at `i` when it is a well-formed sequence of a character
// libyaml takes as ordinary text, else 0. Left out: C1 controls and U+0085, the line and
// paragraph separators (line breaks to libyaml), the byte-order mark, and what libyaml refuses.
size_t textChar(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t r;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    n = 2, r = c & 0x1Fu;
  } else if (c < 0xF0) {
    n = 3, r = c & 0x0Fu;
  } else if (c < 0xF5) {
    n = 4, r = c & 0x07u;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3Fu);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && r < 0x10000)) return 0;
  if (r >= 0xA0 && r <= 0xD7FF) return r == 0x2028 || r == 0x2029 ? 0 : n;
  if (r >= 0xE000 && r <= 0xFFFD) return r == 0xFEFF ? 0 : n;
  return r >= 0x10000 && r <= 0x10FFFF ? n : 0;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

Event FromLibyaml(const yaml_event_t& e) {
  Event out;
  out.type = e.type;
  out.start_mark = e.start_mark;
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      out.value = {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
      out.anchor = reinterpret_cast<const char*>(e.data.scalar.anchor);
      out.tag = reinterpret_cast<const char*>(e.data.scalar.tag);
      out.plain_implicit = e.data.scalar.plain_implicit != 0;
      out.quoted_implicit = e.data.scalar.quoted_implicit != 0;
      out.style = e.data.scalar.style;
      break;
    case YAML_ALIAS_EVENT:
      out.anchor = reinterpret_cast<const char*>(e.data.alias.anchor);
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.anchor = reinterpret_cast<const char*>(e.data.sequence_start.anchor);
      out.tag = reinterpret_cast<const char*>(e.data.sequence_start.tag);
      out.implicit = e.data.sequence_start.implicit != 0;
      out.style = e.data.sequence_start.style;
      break;
    case YAML_MAPPING_START_EVENT:
      out.anchor = reinterpret_cast<const char*>(e.data.mapping_start.anchor);
      out.tag = reinterpret_cast<const char*>(e.data.mapping_start.tag);
      out.implicit = e.data.mapping_start.implicit != 0;
      out.style = e.data.mapping_start.style;
      break;
    case YAML_DOCUMENT_START_EVENT:
      out.implicit = e.data.document_start.implicit != 0;
      break;
    case YAML_DOCUMENT_END_EVENT:
      out.implicit = e.data.document_end.implicit != 0;
      break;
    default:
      break;
  }
  return out;
}

// Marks are taken only where the line holds nothing but ASCII before them (indentation, "- ",
// keys and ": "), so that bytes and characters count alike.
yaml_mark_t LayoutScanner::mark(size_t at) const {
  yaml_mark_t m{};
  m.index = at;
  m.line = line_;
  m.column = at - line_start_;
  return m;
}

void LayoutScanner::nextLine() {
  ++at_;
  ++line_;
  line_start_ = at_;
}

void LayoutScanner::contentLine() {
  while (true) {
    if (atEnd()) {
      column_ = 0;
      return;
    }
    size_t p = at_;
    while (text_[p] == ' ') ++p;  // the text ends in a line break
    column_ = p - at_;
    if (p == at_ && text_[p] == '\n') {
      nextLine();
      continue;
    }
    return;
  }
}

bool LayoutScanner::Next(Event& e) {
  e = Event{};
  switch (state_) {
    case State::kStreamStart:
      // Every line, the last included, ends in a line break: the end of the text never cuts a
      // token short, and every look one byte ahead stays within the text.
      if (text_.empty() || text_.back() != '\n') return false;
      e.type = YAML_STREAM_START_EVENT;
      state_ = State::kDocumentStart;
      return true;

    case State::kDocumentStart:
      contentLine();
      if (atEnd() || column_ != 0) return false;
      e.type = YAML_DOCUMENT_START_EVENT;
      e.implicit = true;
      e.start_mark = mark(at_);
      state_ = State::kNode;
      return true;

    case State::kNode: {
      // A block collection more indented than the mapping around it, opened at its first line.
      contentLine();
      if (atEnd() || (!frames_.empty() && column_ <= frames_.back().column)) return false;
      at_ += column_;
      const bool sequence = text_[at_] == '-';
      frames_.push_back({sequence, column_});
      e.type = sequence ? YAML_SEQUENCE_START_EVENT : YAML_MAPPING_START_EVENT;
      e.style = sequence ? int{YAML_BLOCK_SEQUENCE_STYLE} : int{YAML_BLOCK_MAPPING_STYLE};
      e.implicit = true;
      e.start_mark = mark(at_);
      state_ = sequence ? State::kItem : State::kKey;
      return true;
    }

    case State::kItem: {
      // "- " and a mapping whose first key follows on the line, or "- {}".
      const size_t p = at_ + 2;
      if (text_[at_ + 1] != ' ') return false;
      if (text_[p] == '{') {
        at_ = p;
        return flowStart(e);
      }
      if (!isKeyByte(text_[p])) return false;
      frames_.push_back({false, p - line_start_});
      e.type = YAML_MAPPING_START_EVENT;
      e.style = YAML_BLOCK_MAPPING_STYLE;
      e.implicit = true;
      e.start_mark = mark(p);
      at_ = p;
      state_ = State::kKey;
      return true;
    }

    case State::kKey: {
      size_t p = at_;
      while (isKeyByte(text_[p])) ++p;
      if (p == at_ || p - at_ > kMaxKey || text_[p] != ':') return false;
      const char after = text_[p + 1];
      if (after != ' ' && after != '\n') return false;
      e.type = YAML_SCALAR_EVENT;
      e.value = text_.substr(at_, p - at_);
      e.plain_implicit = true;
      e.style = YAML_PLAIN_SCALAR_STYLE;
      e.start_mark = mark(at_);
      at_ = p + 1;
      if (after == ' ') {
        ++at_;
        state_ = State::kValue;
      } else {
        nextLine();
        state_ = State::kNode;
      }
      return true;
    }

    case State::kValue:
      switch (text_[at_]) {
        case '[':
        case '{':
          return flowStart(e);
        case '\'':
          return singleQuoted(e);
        case '"':
          return doubleQuoted(e);
        case '|':
          return literal(e);
        default:
          return plain(e);
      }

    case State::kFlowEnd:
      e.type = text_[at_] == ']' ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
      e.start_mark = mark(at_);
      ++at_;
      nextLine();
      state_ = State::kLine;
      return true;

    case State::kLine: {
      // The next content line's indentation closes the collections deeper than it and must
      // then be that of the innermost open one, continuing it.
      contentLine();
      if (frames_.empty()) {
        if (!atEnd()) return false;
        e.type = YAML_DOCUMENT_END_EVENT;
        e.implicit = true;
        e.start_mark = mark(at_);
        state_ = State::kStreamEnd;
        return true;
      }
      const Frame top = frames_.back();
      if (atEnd() || column_ < top.column) {
        e.type = top.sequence ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
        e.start_mark = mark(atEnd() ? at_ : at_ + column_);
        frames_.pop_back();
        return true;
      }
      if (column_ > top.column) return false;
      at_ += column_;
      if (top.sequence && text_[at_] != '-') return false;
      state_ = top.sequence ? State::kItem : State::kKey;
      return Next(e);
    }

    case State::kStreamEnd:
      e.type = YAML_STREAM_END_EVENT;
      e.start_mark = mark(at_);
      state_ = State::kDone;
      return true;

    case State::kDone:
      return false;
  }
  return false;
}

size_t LayoutScanner::ItemsAhead() const {
  if (state_ != State::kItem || frames_.empty()) return 0;
  const size_t column = frames_.back().column;
  const char* const s = text_.data();
  size_t n = 0;
  for (size_t p = line_start_; p < text_.size();) {
    size_t i = 0;
    while (i < column && s[p + i] == ' ') ++i;
    if (i < column && s[p + i] != '\n') break;  // less indented: the sequence is over
    if (i == column && s[p + i] == '-' && s[p + i + 1] == ' ') ++n;
    const void* eol = std::memchr(s + p + i, '\n', text_.size() - p - i);
    p = static_cast<size_t>(static_cast<const char*>(eol) - s) + 1;
  }
  return n;
}

bool LayoutScanner::flowStart(Event& e) {
  const char open = text_[at_];
  const char close = open == '[' ? ']' : '}';
  if (text_[at_ + 1] != close || text_[at_ + 2] != '\n') return false;
  e.type = open == '[' ? YAML_SEQUENCE_START_EVENT : YAML_MAPPING_START_EVENT;
  e.style = open == '[' ? int{YAML_FLOW_SEQUENCE_STYLE} : int{YAML_FLOW_MAPPING_STYLE};
  e.implicit = true;
  e.start_mark = mark(at_);
  ++at_;
  state_ = State::kFlowEnd;
  return true;
}

bool LayoutScanner::plain(Event& e) {
  // The first character may not be an indicator, a space or a break; "-" starts a negative
  // number when text follows it.
  const size_t start = at_;
  const char first = text_[start];
  if (first == '-') {
    if (text_[start + 1] == ' ' || text_[start + 1] == '\n') return false;
  } else if (kNotPlainStart[static_cast<unsigned char>(first)]) {
    return false;
  }
  size_t p = start;
  while (true) {
    const auto c = static_cast<unsigned char>(text_[p]);
    if (kPlainByte[c]) {
      ++p;
    } else if (c == '\n') {
      break;
    } else if (c == ' ') {
      // Spaces inside the text; trailing ones and comments are left to libyaml.
      size_t q = p + 1;
      while (text_[q] == ' ') ++q;
      if (text_[q] == '\n' || text_[q] == '#') return false;
      p = q;
    } else if (c == ':') {
      // ": " or ":" at the end of the line would be a mapping value.
      if (text_[p + 1] == ' ' || text_[p + 1] == '\n') return false;
      ++p;
    } else if (size_t n = c >= 0x80 ? textChar(text_, p) : 0; n != 0) {
      p += n;
    } else {
      return false;
    }
  }
  e.type = YAML_SCALAR_EVENT;
  e.value = text_.substr(start, p - start);
  e.plain_implicit = true;
  e.style = YAML_PLAIN_SCALAR_STYLE;
  e.start_mark = mark(start);
  at_ = p;
  nextLine();
  state_ = State::kLine;
  return true;
}

bool LayoutScanner::singleQuoted(Event& e) {
  // One line; '' stands for '.
  const size_t start = at_ + 1;
  size_t p = start, run = start;
  bool copied = false;
  scratch_.clear();
  while (true) {
    const auto c = static_cast<unsigned char>(text_[p]);
    if (c == '\'') {
      if (text_[p + 1] != '\'') break;
      scratch_.append(text_.substr(run, p + 1 - run));
      p += 2;
      run = p;
      copied = true;
    } else if (c >= 0x20 && c < 0x7F) {
      ++p;
    } else if (size_t n = c >= 0x80 ? textChar(text_, p) : 0; n != 0) {
      p += n;
    } else {
      return false;
    }
  }
  return endQuoted(e, start, run, p, copied, YAML_SINGLE_QUOTED_SCALAR_STYLE);
}

bool LayoutScanner::doubleQuoted(Event& e) {
  // One line, with the escapes the writer uses.
  const size_t start = at_ + 1;
  size_t p = start, run = start;
  bool copied = false;
  scratch_.clear();
  while (true) {
    const auto c = static_cast<unsigned char>(text_[p]);
    if (c == '"') break;
    if (c == '\\') {
      scratch_.append(text_.substr(run, p - run));
      copied = true;
      const char k = text_[p + 1];
      p += 2;
      int digits = 0;
      switch (k) {
        case '0':
          scratch_ += '\0';
          break;
        case 'a':
          scratch_ += '\a';
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'v':
          scratch_ += '\v';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 'e':
          scratch_ += '\x1b';
          break;
        case '"':
        case '\\':
          scratch_ += k;
          break;
        case 'x':
          digits = 2;
          break;
        case 'u':
          digits = 4;
          break;
        case 'U':
          digits = 8;
          break;
        default:
          return false;
      }
      if (digits > 0) {
        char32_t r = 0;
        for (int i = 0; i < digits; ++i, ++p) {
          const int h = HexDigitValue(text_[p]);
          if (h < 0) return false;
          r = (r << 4) | static_cast<char32_t>(h);
        }
        if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return false;
        appendUtf8(scratch_, r);
      }
      run = p;
    } else if (c >= 0x20 && c < 0x7F) {
      ++p;
    } else if (size_t n = c >= 0x80 ? textChar(text_, p) : 0; n != 0) {
      p += n;
    } else {
      return false;
    }
  }
  return endQuoted(e, start, run, p, copied, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
}

bool LayoutScanner::endQuoted(Event& e, size_t start, size_t run, size_t p, bool copied,
                              yaml_scalar_style_t style) {
  if (text_[p + 1] != '\n') return false;
  if (copied) scratch_.append(text_.substr(run, p - run));
  e.type = YAML_SCALAR_EVENT;
  e.value = copied ? std::string_view(scratch_) : text_.substr(start, p - start);
  e.quoted_implicit = true;
  e.style = style;
  e.start_mark = mark(at_);
  at_ = p + 1;
  nextLine();
  state_ = State::kLine;
  return true;
}

bool LayoutScanner::literal(Event& e) {
  // "|", an optional indentation indicator, an optional chomping indicator, the line break.
  e.start_mark = mark(at_);
  size_t p = at_ + 1;
  size_t increment = 0;
  int chomping = 0;  // -1 strip, 0 clip, +1 keep
  if (text_[p] >= '1' && text_[p] <= '9') increment = static_cast<size_t>(text_[p++] - '0');
  if (text_[p] == '-' || text_[p] == '+') chomping = text_[p++] == '-' ? -1 : 1;
  if (text_[p] != '\n') return false;
  at_ = p;
  nextLine();
  // The content's indentation: the indicator's, counted from the mapping's column, or that of
  // the first line, which must then hold text (leading empty lines are left to libyaml).
  const size_t column = frames_.back().column;
  size_t indent = column + increment;
  if (increment == 0) {
    if (atEnd()) return false;
    size_t q = at_;
    while (text_[q] == ' ') ++q;
    indent = q - at_;
    if (text_[q] == '\n' || indent <= column) return false;
  }
  scratch_.clear();
  size_t breaks = 0;  // empty lines since the last line of text
  bool any = false;
  while (!atEnd()) {
    if (text_[at_] == '\n') {
      ++breaks;
      nextLine();
      continue;
    }
    size_t q = at_;
    while (q < at_ + indent && text_[q] == ' ') ++q;
    if (q < at_ + indent) {
      if (text_[q] == '\n') return false;  // blank but not empty
      break;                               // less indented: the block is over
    }
    size_t end = q;
    while (true) {
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c == '\n') break;
      if (c >= 0x20 && c < 0x7F) {
        ++end;
      } else if (size_t n = c >= 0x80 ? textChar(text_, end) : 0; n != 0) {
        end += n;
      } else {
        return false;
      }
    }
    // Lines of spaces only and trailing spaces are left to libyaml.
    if (end == q || text_[end - 1] == ' ') return false;
    if (any) scratch_ += '\n';
    scratch_.append(breaks, '\n');
    scratch_.append(text_.substr(q, end - q));
    breaks = 0;
    any = true;
    at_ = end;
    nextLine();
  }
  if (chomping >= 0 && any) scratch_ += '\n';
  if (chomping > 0) scratch_.append(breaks, '\n');
  e.type = YAML_SCALAR_EVENT;
  e.value = scratch_;
  e.quoted_implicit = true;
  e.style = YAML_LITERAL_SCALAR_STYLE;
  state_ = State::kLine;
  return true;
}

}  // namespace corvane::base::yaml
