// The Prometheus text exposition format.
#include "base/exposition.h"

#include <charconv>

#include "base/exposition_internal.h"
#include "base/quote.h"

namespace corvane::base {
namespace {

// Appends `text` with backslash and line feed escaped, and the double quote too when `quote`;
// the format is UTF-8, so a byte that does not belong to a valid sequence becomes U+FFFD. Runs
// of bytes that need nothing are copied whole.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  size_t copied = 0;
  auto flush = [&](size_t i) { out.append(text.data() + copied, i - copied); };
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      char32_t rune;
      const int len = DecodeRune(text, i, rune);
      if (len == 0) {
        flush(i);
        out += "\xEF\xBF\xBD";
        copied = ++i;
      } else {
        i += len;
      }
      continue;
    }
    if (b != '\\' && b != '\n' && (b != '"' || !quote)) {
      ++i;
      continue;
    }
    flush(i);
    out += b == '\\' ? "\\\\" : b == '\n' ? "\\n" : "\\\"";
    copied = ++i;
  }
  flush(text.size());
}

void appendLabels(std::string& out, std::initializer_list<Label> labels) {
  char sep = '{';
  for (const auto& [label, text] : labels) {
    out += sep;
    out += label;
    out += "=\"";
    appendEscaped(out, text, true);
    out += '"';
    sep = ',';
  }
  if (labels.size() > 0) out += '}';
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view value) { appendEscaped(out, value, true); }

void AppendHelpText(std::string& out, std::string_view text) { appendEscaped(out, text, false); }

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendHelpText(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        uint64_t value) {
  out_ += name;
  appendLabels(out_, labels);
  appendValue(value);
}

void Exposition::Sample(std::string_view name, std::string_view labels, uint64_t value) {
  out_ += name;
  out_ += labels;
  appendValue(value);
}

void Exposition::appendValue(uint64_t value) {
  char buf[24];
  buf[0] = ' ';
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, value).ptr;
  *end++ = '\n';
  out_.append(buf, end);
}

std::string Labels(std::initializer_list<Label> labels) {
  std::string out;
  appendLabels(out, labels);
  return out;
}

std::string Exposition::Finish() {
  std::string text = std::move(out_);
  out_.clear();
  return text;
}

}  // namespace corvane::base
