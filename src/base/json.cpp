// JSON string literals (HTML-safe for API bodies, plain for output), the encoder of flat API
// bodies and a SAX-driven decoder of string fields.
#include "base/json.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace corvane::base {

namespace {

// Per byte: 0 copied as it is, 1 escaped, 2 markup (escaped in HTML-safe text), 3 the start of
// a multi-byte sequence or a stray byte.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = 1;
  c['"'] = c['\\'] = 1;
  c['<'] = c['>'] = c['&'] = 2;
  for (int b = 0x80; b < 0x100; ++b) c[b] = 3;
  return c;
}();

// True when one of the eight bytes at `p` is a control character, a double quote, a backslash or
// a byte of a multi-byte sequence: the bytes plain text cannot copy as they are.
bool needsLook(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHighs;
  return ((x & kHighs) | below_space | zeroByte(x ^ ('"' * kOnes)) |
          zeroByte(x ^ ('\\' * kOnes))) != 0;
}

// Writes `s` as a JSON string literal at `w`, which has room for 6 bytes per byte of `s` and the
// quotes; returns the end of what it wrote.
char* writeString(char* w, std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto put = [&w](std::string_view text) {
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  };
  *w++ = '"';
  for (size_t i = 0; i < s.size();) {
    // A run of bytes that need nothing is copied at once; in plain text it is found eight bytes
    // at a time.
    size_t end = i;
    if (!html) {
      while (end + 8 <= s.size() && !needsLook(s.data() + end)) end += 8;
    }
    while (end < s.size() && kByteClass[static_cast<unsigned char>(s[end])] == 0) ++end;
    if (end > i) {
      put(s.substr(i, end - i));
      i = end;
      if (i == s.size()) break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kByteClass[b];
    if (cls == 2 && !html) {
      *w++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (cls != 3) {
      ++i;
      *w++ = '\\';
      switch (b) {
        case '"':
        case '\\':
          *w++ = static_cast<char>(b);
          break;
        case '\n':
          *w++ = 'n';
          break;
        case '\r':
          *w++ = 'r';
          break;
        case '\t':
          *w++ = 't';
          break;
        default:
          put("u00");
          *w++ = kHex[b >> 4];
          *w++ = kHex[b & 0xF];
      }
      continue;
    }
    char32_t rune;
    const int len = DecodeRune(s, i, rune);
    if (len == 0) {
      put("\\ufffd");
      ++i;
    } else if (html && (rune == 0x2028 || rune == 0x2029)) {
      put(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    } else {
      put(s.substr(i, len));
      i += len;
    }
  }
  *w++ = '"';
  return w;
}

// Appends `s` as a JSON string literal: quotes, backslashes and control characters escaped, each
// byte that is not part of valid UTF-8 replaced by \ufffd; with `html`, also <, >, & and the
// line and paragraph separators.
void appendString(std::string& out, std::string_view s, bool html) {
  // Written in place: one append per byte would cost a call each.
  const size_t at = out.size();
  out.resize_and_overwrite(at + 6 * s.size() + 2, [&](char* p, size_t) {
    return static_cast<size_t>(writeString(p + at, s, html) - p);
  });
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { appendString(out, s, true); }

void AppendJsonText(std::string& out, std::string_view s) { appendString(out, s, false); }

char* WriteJsonText(char* out, std::string_view s) { return writeString(out, s, false); }

std::string EncodeJsonObject(std::initializer_list<JsonMember> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    AppendJsonString(out, key);
    out += ':';
    AppendJsonString(out, value);
  }
  out += "}\n";
  return out;
}

namespace {

// Whether the member key `got` names `want` (lower-case ASCII) without regard to case. Two
// non-ASCII characters fold onto ASCII letters: the Kelvin sign onto k and the long s onto s.
bool equalFold(std::string_view got, std::string_view want) {
  size_t j = 0;
  for (size_t i = 0; i < got.size();) {
    if (j == want.size()) return false;
    auto b = static_cast<unsigned char>(got[i]);
    char c;
    if (b < 0x80) {
      c = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
    } else {
      char32_t rune;
      int len = DecodeRune(got, i, rune);
      if (rune == 0x212A && len > 0) {
        c = 'k';
      } else if (rune == 0x017F && len > 0) {
        c = 's';
      } else {
        return false;
      }
      i += len;
    }
    if (c != want[j++]) return false;
  }
  return j == want.size();
}

using json = nlohmann::json;

// Walks the parser's events: the top value must be an object (or null); inside it, a member
// named by a field fills it, any other member is skipped whatever it holds.
class FieldDecoder : public nlohmann::json_sax<json> {
 public:
  explicit FieldDecoder(std::span<const JsonField> fields) : fields_(fields) {}

  bool null() override { return true; }  // leaves its field as it is, also at the top
  bool boolean(bool) override { return other("a boolean"); }
  bool number_integer(number_integer_t) override { return other("a number"); }
  bool number_unsigned(number_unsigned_t) override { return other("a number"); }
  bool number_float(number_float_t, const string_t&) override { return other("a number"); }
  bool binary(binary_t&) override { return other("binary data"); }
  bool string(string_t& value) override {
    if (depth_ == 0) return mismatch("a string");
    if (depth_ == 1 && current_ != nullptr) *current_->target = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && current_ != nullptr) return mismatch("an object", current_->key);
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return mismatch("an array");
    if (depth_ == 1 && current_ != nullptr) return mismatch("an array", current_->key);
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (depth_ == 1) {
      current_ = nullptr;
      for (const JsonField& f : fields_) {
        if (equalFold(key, f.key)) {
          current_ = &f;
          break;
        }
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  // A boolean or number: refused at the top and in a field, skipped elsewhere.
  bool other(const char* kind) {
    if (depth_ == 0) return mismatch(kind);
    if (depth_ == 1 && current_ != nullptr) return mismatch(kind, current_->key);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool mismatch(std::string_view kind, std::string_view key = {}) {
    error_ = key.empty() ? fmt::format("cannot decode {} into an object", kind)
                         : fmt::format("cannot decode {} into the string field {}", kind, key);
    return false;
  }

  std::span<const JsonField> fields_;
  const JsonField* current_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Status DecodeJsonFields(std::string_view text, std::span<const JsonField> fields) {
  // A byte order mark is not JSON, although the parser would step over it.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail("invalid character: byte order mark");
  FieldDecoder decoder(fields);
  bool ok;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &decoder, json::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!ok) return Fail(decoder.Error().empty() ? "invalid JSON" : decoder.Error());
  return {};
}

}  // namespace corvane::base
