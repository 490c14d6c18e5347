// The Prometheus text exposition format.
#include "base/exposition.h"

#include <charconv>

#include "base/quote.h"

namespace corvane::base {
namespace {

// Appends `text` with backslash and line feed escaped, and the double quote too when `quote`;
// the format is UTF-8, so a byte that does not belong to a valid sequence becomes U+FFFD.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  size_t copied = 0;
  auto flush = [&](size_t i) { out.append(text.substr(copied, i - copied)); };
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const char* escape = b == '\\' ? "\\\\" : b == '\n' ? "\\n" : nullptr;
      if (quote && b == '"') escape = "\\\"";
      if (escape != nullptr) {
        flush(i);
        out += escape;
        copied = i + 1;
      }
      ++i;
      continue;
    }
    char32_t rune;
    const int len = DecodeRune(text, i, rune);
    if (len == 0) {
      flush(i);
      out += "\xEF\xBF\xBD";
      copied = ++i;
    } else {
      i += len;
    }
  }
  flush(text.size());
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
  if (labels.size() > 0) {
    char sep = '{';
    for (const auto& [label, text] : labels) {
      out_ += sep;
      out_ += label;
      out_ += "=\"";
      AppendLabelValue(out_, text);
      out_ += '"';
      sep = ',';
    }
    out_ += '}';
  }
  out_ += ' ';
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  out_ += '\n';
}

std::string Exposition::Finish() {
  std::string text = std::move(out_);
  out_.clear();
  return text;
}

}  // namespace corvane::base
