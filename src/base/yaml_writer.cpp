// The YAML writer and the analysis that picks each text's style.
#include "base/yaml_writer.h"

#include <fmt/format.h>

#include <cstring>
#include <tuple>

#include "base/quote.h"
#include "base/yaml_reader.h"

namespace corvane::base::yaml {
namespace {

// Characters a YAML reader takes as they are. Tabs, line separators (U+0085, U+2028, U+2029 are
// line breaks in YAML 1.1), the byte-order mark and controls need escapes.
bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r < 0xA0) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return r <= 0x10FFFF;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one candidate scalar, for the resolvers' patterns written out by hand.
struct Scan {
  // A view, so the text must outlive the scan. eat, eatAny and eatDigits check the bound before
  // they move i.
  std::string_view s;
  size_t i = 0;

  bool end() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool eatAny(const char* set) {
    // strchr also finds the terminator of set, so without the last test a NUL byte in the text
    // would count as a member.
    if (i < s.size() && std::strchr(set, s[i]) != nullptr && s[i] != '\0') return ++i, true;
    return false;
  }
  // Eats characters of `set`; returns how many.
  size_t eatRun(const char* set) {
    size_t start = i;
    while (eatAny(set)) {
    }
    return i - start;
  }
  size_t eatDigits() {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  }
};

constexpr const char* kDigitsUnderscore = "0123456789_";

// [eE][-+]?[0-9]+ at the cursor (optional); false when it starts but is malformed.
bool exponent(Scan& sc) {
  // Text that does not start with e or E succeeds and leaves the cursor alone, so callers must
  // still test for the end: "12x" gets true here and is turned down by sc.end().
  if (!sc.eatAny("eE")) return true;
  sc.eatAny("+-");
  return sc.eatDigits() > 0;
}

// Integers and floats of YAML 1.1 (PyYAML), YAML 1.2 core and ruamel's 1.2 resolver, taken
// together: binary, octal, hexadecimal, decimal with underscores, base 60, fractions and
// exponents, infinities and not-a-number.
bool numeric(std::string_view s) {
  static constexpr std::string_view kSpecial[] = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  Scan sc{s};
  const bool sign = sc.eatAny("+-");
  std::string_view rest = s.substr(sc.i);
  for (std::string_view w : kSpecial) {
    // A sign goes with infinity but not with not-a-number: "-.inf" is a float, while "-.nan" falls
    // through to the patterns below and fails there.
    if (rest == w && (!sign || w[1] == 'i' || w[1] == 'I')) return true;
  }
  if (rest.size() > 2 && rest[0] == '0') {
    // A second cursor starts after the two-character prefix, and its answer is final: "0o17"
    // reaches the end and is a number, "0b102" stops at the 2 and is text.
    Scan r{rest, 2};
    if (rest[1] == 'b') return r.eatRun("01_") > 0 && r.end();
    if (rest[1] == 'x') return r.eatRun("0123456789abcdefABCDEF_") > 0 && r.end();
    if (rest[1] == 'o') return r.eatRun("01234567_") > 0 && r.end();
  }
  if (sc.end()) return false;
  if (sc.s[sc.i] == '.') {  // .5, ._5e3
    ++sc.i;
    return sc.eatRun(kDigitsUnderscore) > 0 && exponent(sc) && sc.end();
  }
  if (sc.eatRun(kDigitsUnderscore) == 0) return false;
  if (sc.end()) return true;  // integer (ruamel even reads "_" as one)
  // A run may begin with an underscore, but only a leading digit can go on to a fraction, an
  // exponent or base 60: "+_1" has already returned true, "+_1.5" ends here.
  if (!isDigit(s[sign ? 1 : 0])) return false;
  if (sc.s[sc.i] == ':') {  // base 60: 1:30, 1:30:15.5
    // "1:30:15.5" passes as 1, then 30 and 15 in this loop, then the fraction. A group of three
    // digits ends it, so "1:300" is text.
    while (sc.eat(':')) {
      size_t n = sc.eatDigits();
      if (n == 0 || n > 2) return false;
    }
    if (sc.end()) return true;
    if (!sc.eat('.')) return false;
    sc.eatRun(kDigitsUnderscore);
    return sc.end();
  }
  if (sc.eat('.')) sc.eatRun(kDigitsUnderscore);
  return exponent(sc) && sc.end();
}

// YAML 1.1 timestamps: 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5.
bool timestamp(std::string_view s) {
  Scan sc{s};
  if (sc.eatDigits() != 4 || !sc.eat('-')) return false;
  size_t month = sc.eatDigits();
  if (month < 1 || month > 2 || !sc.eat('-')) return false;
  size_t day = sc.eatDigits();
  if (day < 1 || day > 2) return false;
  // A date alone needs two digits for month and day, one with a time does not: "2001-1-4" is text,
  // "2001-1-4 1:02:03" a timestamp.
  if (sc.end()) return month == 2 && day == 2;
  if (!sc.eatAny("Tt") && sc.eatRun(" \t") == 0) return false;
  size_t hour = sc.eatDigits();
  if (hour < 1 || hour > 2 || !sc.eat(':') || sc.eatDigits() != 2 || !sc.eat(':') ||
      sc.eatDigits() != 2) {
    return false;
  }
  if (sc.eat('.')) sc.eatDigits();
  sc.eatRun(" \t");
  if (sc.end()) return true;
  if (sc.eat('Z')) return sc.end();
  if (!sc.eatAny("+-")) return false;
  size_t oh = sc.eatDigits();
  if (oh < 1 || oh > 2) return false;
  // The minutes of the offset may be left out, but a colon commits to two digits: "-5" and
  // "-05:00" pass, "-05:0" does not.
  if (sc.eat(':') && sc.eatDigits() != 2) return false;
  return sc.end();
}

// Needs text that ChooseStyle has accepted: the loop advances by the length DecodeRune reports,
// and a length of 0, which ChooseStyle refuses, would keep it from moving on.
void appendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    int n = DecodeRune(s, i, r);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, static_cast<size_t>(n)));
        } else if (r < 0x100) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08X}", static_cast<unsigned>(r));
        }
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
}

}  // namespace

// The empty entry in kWords also guards s[0] below. "v1.10" leaves early by its first character,
// while "1.10" reaches the number patterns and is refused.
bool PlainReadsAsText(std::string_view s) {
  static constexpr std::string_view kWords[] = {"", "~", "null", "Null", "NULL", "<<", "="};
  for (std::string_view w : kWords) {
    if (s == w) return false;
  }
  if (bool b; ParseBool(s, b)) return false;
  // Every number and timestamp starts with a digit, a sign or a point.
  const char c = s[0];
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') return true;
  return !numeric(s) && !timestamp(s);
}

// One pass gathers what the text contains, and the order of the tests after it decides between
// styles: "it's" ends up plain, "a: b" single-quoted, "7" double-quoted and "a\nb" literal.
Result<Style> ChooseStyle(std::string_view s) {
  if (s.empty()) return Style::kDoubleQuoted;
  bool special = false, line_break = false, space_break = false, indicator = false;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s[0]) != nullptr || s.starts_with("...")) {
    indicator = true;
  }
  char32_t prev = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    int n = DecodeRune(s, i, r);
    if (n == 0) return Fail("invalid UTF-8 in text " + Quote(s));
    if (r == '\n') {
      line_break = true;
      space_break = space_break || prev == ' ';
    } else if (!printable(r)) {
      special = true;
    } else if (r == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) {
      // A colon splits a key from a value only when a space or the end follows, so "a:b" can stay
      // plain but "a: b" and "a:" cannot.
      indicator = true;
    } else if (r == '#' && prev == ' ') {
      indicator = true;
    }
    prev = r;
    i += static_cast<size_t>(n);
  }
  const bool leading_space = s.front() == ' ', trailing_space = s.back() == ' ';
  // Comes before the line-break test because a literal block has no escapes: "a\tb\n" must be
  // double-quoted.
  if (special) return Style::kDoubleQuoted;
  // A space before a line break, or at the very end, would be lost to an editor or be read
  // ambiguously in a block; escapes keep it.
  if (line_break) return trailing_space || space_break ? Style::kDoubleQuoted : Style::kLiteral;
  // Comes before the single-quote test, so "-5", which also starts with an indicator, is
  // double-quoted like other numbers.
  if (!PlainReadsAsText(s)) return Style::kDoubleQuoted;
  if (leading_space || trailing_space || indicator) return Style::kSingleQuoted;
  return Style::kPlain;
}

Writer::Writer() { out_.reserve(4096); }

void Writer::startKey(std::string_view key) {
  // The pending item prefix replaces the indentation once and is then cleared. With indent_ at 6,
  // the first key follows "    - " and the next follows six spaces, in the same column.
  if (!item_prefix_.empty()) {
    out_ += item_prefix_;
    item_prefix_.clear();
  } else {
    out_.append(static_cast<size_t>(indent_), ' ');
  }
  out_ += key;
  out_ += ':';
}

void Writer::writeText(std::string_view value) {
  auto style = ChooseStyle(value);
  if (!style) {
    // Only the first error is kept. The empty text written in the value's place keeps the line
    // complete, but Finish returns the error and not the document.
    if (!failed_) error_ = style.error();
    failed_ = true;
    out_ += " \"\"\n";
    return;
  }
  switch (*style) {
    case Style::kPlain:
      out_ += ' ';
      out_ += value;
      break;
    case Style::kSingleQuoted:
      out_ += " '";
      for (char c : value) {
        if (c == '\'') out_ += '\'';
        out_ += c;
      }
      out_ += '\'';
      break;
    case Style::kDoubleQuoted:
      out_ += ' ';
      appendDoubleQuoted(out_, value);
      break;
    case Style::kLiteral: {
      // Content sits block_step_ columns right of the key; an explicit indentation indicator
      // (counted from the key's column) is needed when the first line would otherwise set a
      // different one.
      out_ += " |";
      if (value.front() == ' ' || value.front() == '\n')
        out_ += static_cast<char>('0' + block_step_);
      std::string_view body = value;
      // The sign records the line breaks at the end: "a\nb" gets "|-", "a\n" a bare "|", and
      // "a\n\n" gets "|+". The one break removed here comes back from the loop, which ends each
      // line with one.
      if (body.back() != '\n') {
        out_ += '-';
      } else {
        body.remove_suffix(1);
        if (body.empty() || body.back() == '\n') out_ += '+';
      }
      out_ += '\n';
      size_t i = 0;
      while (true) {
        size_t j = body.find('\n', i);
        std::string_view line = body.substr(i, j == std::string_view::npos ? j : j - i);
        if (!line.empty()) {
          out_.append(static_cast<size_t>(indent_ + block_step_), ' ');
          out_ += line;
        }
        out_ += '\n';
        if (j == std::string_view::npos) break;
        i = j + 1;
      }
      return;
    }
  }
  out_ += '\n';
}

void Writer::Text(std::string_view key, std::string_view value) {
  startKey(key);
  writeText(value);
}

// Numbers bypass writeText, so Int writes 7 plain while Text quotes "7" to keep it a text.
void Writer::Int(std::string_view key, int64_t value) {
  startKey(key);
  out_ += ' ';
  out_ += fmt::format_int(value).c_str();
  out_ += '\n';
}

void Writer::Bool(std::string_view key, bool value) {
  startKey(key);
  out_ += value ? " true\n" : " false\n";
}

void Writer::Time(std::string_view key, const base::Time& value) {
  startKey(key);
  out_ += ' ';
  out_ += FormatRFC3339(value);
  out_ += '\n';
}

void Writer::BeginMapping(std::string_view key) {
  // Taken before startKey, which appends to out_ and clears item_prefix_; EndMapping needs both as
  // they were.
  Frame f{indent_, out_.size(), item_prefix_, std::string(key), block_step_};
  if (f.prefix.empty()) f.prefix.assign(static_cast<size_t>(indent_), ' ');
  startKey(key);
  out_ += '\n';
  indent_ += 4;
  // A mapping nested in a list item goes back to four columns; the step of two holds for the
  // item's own keys.
  block_step_ = 4;
  frames_.push_back(std::move(f));
}

void Writer::EndMapping() {
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  indent_ = f.indent;
  block_step_ = f.block_step;
  // The header is prefix, key, colon and line break, hence the 2. If out_ has not grown since, the
  // mapping is empty: "a:\n" at column 0 takes 0 + 1 + 2 bytes and is rewritten as "a: {}\n".
  if (out_.size() == f.start + f.prefix.size() + f.key.size() + 2) {
    out_.resize(f.start);
    out_ += f.prefix;
    out_ += f.key;
    out_ += ": {}\n";
  }
}

void Writer::BeginSequence(std::string_view key, bool empty) {
  startKey(key);
  out_ += empty ? " []\n" : "\n";
  // Mappings and sequences share this stack, so they must be closed in the reverse of their
  // opening order. indent_ stays as it is; BeginItem derives the item's column from the frame.
  frames_.push_back(Frame{indent_, out_.size(), {}, {}, block_step_});
}

void Writer::EndSequence() {
  indent_ = frames_.back().indent;
  frames_.pop_back();
}

void Writer::BeginItem() {
  // For a list under a key at column 0, the hyphen goes to column 4, the item's keys to 6 and a
  // literal block's content to 8.
  const int column = frames_.back().indent + 4;
  item_prefix_.assign(static_cast<size_t>(column), ' ');
  item_prefix_ += "- ";
  item_start_.emplace_back(indent_, block_step_);
  indent_ = column + 2;
  block_step_ = 2;
}

void Writer::EndItem() {
  // A prefix still pending means that no key was started since BeginItem. It must be cleared, or
  // the next key after the item would take it.
  if (!item_prefix_.empty()) {  // a record with nothing to write
    out_ += item_prefix_;
    out_ += "{}\n";
    item_prefix_.clear();
  }
  std::tie(indent_, block_step_) = item_start_.back();
  item_start_.pop_back();
}

Result<std::string> Writer::Finish() {
  if (failed_) return Fail(error_);
  // Moves the text out, so the writer is spent after a successful call.
  return std::move(out_);
}

}  // namespace corvane::base::yaml
