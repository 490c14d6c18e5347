// Manifest decoding through nlohmann's SAX interface, which sees every member in order and so
// keeps duplicates and case-insensitive names under our control.
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "updater/manifest_internal.h"

namespace corvane::updater {
namespace {

using base::Fail;
using nlohmann::json;

// Whether a member name is "version" regardless of letter case, with Unicode's simple case
// folding: besides ASCII, U+017F LATIN SMALL LETTER LONG S folds to "s".
bool isVersionKey(std::string_view key) {
  constexpr std::string_view kName = "version";
  size_t i = 0, n = 0;
  while (i < key.size()) {
    if (n == kName.size()) return false;
    char32_t rune;
    int len = base::DecodeRune(key, i, rune);
    if (len == 0) return false;
    i += static_cast<size_t>(len);
    if (rune == U'\u017f') rune = U's';
    if (rune >= U'A' && rune <= U'Z') rune += U'a' - U'A';
    if (rune != static_cast<char32_t>(kName[n++])) return false;
  }
  return n == kName.size();
}

class ManifestReader : public nlohmann::json_sax<json> {
 public:
  latestManifest manifest;
  std::string error;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool string(string_t& value) override {
    if (depth_ == 1 && pending_version_) manifest.version = value;
    return scalar(nullptr);
  }
  bool start_object(std::size_t) override { return open("an object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("an array"); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    pending_version_ = depth_ == 1 && isVersionKey(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.starts_with('[') && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // A value other than an object or array; `kind` names a type that "version" cannot hold.
  bool scalar(const char* kind) {
    if (depth_ == 0) return notAnObject();
    if (depth_ == 1 && pending_version_ && kind != nullptr) {
      error = std::string("member \"version\" is ") + kind + ", not a string";
      return false;
    }
    pending_version_ = false;
    return true;
  }
  bool open(const char* kind) {
    if (depth_ == 0) {
      if (std::string_view(kind) != "an object") return notAnObject();
    } else if (!scalar(kind)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool notAnObject() {
    error = "the manifest is not a JSON object";
    return false;
  }

  int depth_ = 0;
  bool pending_version_ = false;
};

}  // namespace

base::Result<latestManifest> parseManifest(std::string_view body) {
  ManifestReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(body, &reader, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!ok) return Fail(reader.error.empty() ? "invalid JSON" : reader.error);
  return reader.manifest;
}

}  // namespace corvane::updater
