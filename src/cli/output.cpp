// The --output and --format flags and the formats they choose; the --output-file flag; the
// standard output written whole.
#include "cli/output.h"

#include <array>
#include <cerrno>
#include <cstdio>

namespace corvane::cli {

// The flag builders point the parser at two shared strings, and the Chosen functions turn those
// strings back into Format values, so they must be called after parsing. One name table serves
// both directions, so a word that a flag offers is also one the lookup recognises. Each string
// starts at the word its lookup falls back to.
std::string outputFormat = "table";
std::string configFormat = "conf";

namespace {

// A format without a row here would be offered and printed as "table" by FormatName.
constexpr std::array kNames = {std::pair{Format::kTable, std::string_view("table")},
                               std::pair{Format::kJson, std::string_view("json")},
                               std::pair{Format::kPrometheus, std::string_view("prometheus")},
                               std::pair{Format::kConf, std::string_view("conf")},
                               std::pair{Format::kRouterOS, std::string_view("routeros")},
                               std::pair{Format::kSheet, std::string_view("sheet")}};

// Matches exactly, case included: "JSON" or an empty value yields `otherwise`.
Format named(const std::string& value, Format otherwise) {
  for (const auto& [f, name] : kNames) {
    if (value == name) return f;
  }
  return otherwise;
}

}  // namespace

std::string_view FormatName(Format format) {
  for (const auto& [f, name] : kNames) {
    if (f == format) return name;
  }
  return "table";
}

Flag OutputFlag(std::initializer_list<Format> formats, std::string_view what) {
  Flag flag{.name = "output", .target = &outputFormat, .shorthand = 'o'};
  for (Format f : formats) flag.values.emplace_back(FormatName(f));
  // Reads the values, so it has to follow the loop that fills them.
  flag.help = std::string(what) + ": " + Alternatives(flag.values);
  return flag;
}

Format ChosenFormat() { return named(outputFormat, Format::kTable); }

Flag ConfigFormatFlag(const std::vector<Format>& formats) {
  Flag flag{.name = "format", .target = &configFormat};
  std::vector<std::string> described;
  for (Format f : formats) {
    flag.values.emplace_back(FormatName(f));
    // The description extends the word just appended: values keep the bare "conf", while the help
    // shows "conf (the WireGuard text)". Any format but kConf and kRouterOS gets the field sheet's
    // wording.
    described.push_back(flag.values.back() + (f == Format::kConf       ? " (the WireGuard text)"
                                              : f == Format::kRouterOS ? " (a RouterOS 7 script)"
                                                                       : " (each value apart, as "
                                                                         "a device's forms ask)"));
  }
  flag.help = "what to write: " + Alternatives(described);
  return flag;
}

Format ChosenConfigFormat() { return named(configFormat, Format::kConf); }

Flag OutputFileFlag(std::string* target, std::string help) {
  return {.name = "output-file", .help = std::move(help), .target = target};
}

base::Status CheckOutputFile(const std::string& path) {
  // Only the exact "-" is refused; "./-" and an empty path pass.
  if (path != "-") return {};
  return base::Fail(
      "invalid --output-file \"-\": it takes the path of the file to write (./- for a file of "
      "that name)");
}

base::Status WriteStdout(std::string_view text) {
  // A short write skips the flush, leaving errno from the write. Empty text still flushes, since 0
  // bytes written equals its size.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Fail(base::SystemError("writing standard output", errno));
  }
  return {};
}

}  // namespace corvane::cli
