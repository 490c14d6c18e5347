// The --output flag and the format it chooses.
#include "cli/output.h"

#include <array>

namespace corvane::cli {

// Keeps one table of format and name pairs for both directions: OutputFlag turns formats into the
// values a flag accepts, and ChosenFormat turns the text that parsing left in outputFormat back
// into a format.
std::string outputFormat = "table";

namespace {

constexpr std::array kNames = {std::pair{Format::kTable, std::string_view("table")},
                               std::pair{Format::kJson, std::string_view("json")},
                               std::pair{Format::kPrometheus, std::string_view("prometheus")}};

}  // namespace

std::string_view FormatName(Format format) {
  for (const auto& [f, name] : kNames) {
    if (f == format) return name;
  }
  return "table";
}

Flag OutputFlag(std::initializer_list<Format> formats, std::string_view what) {
  Flag flag{.name = "output", .target = &outputFormat, .shorthand = 'o'};
  // The values go in before the help text is built, because Alternatives lists them from there.
  for (Format f : formats) flag.values.emplace_back(FormatName(f));
  flag.help = std::string(what) + ": " + Alternatives(flag.values);
  return flag;
}

Format ChosenFormat() {
  for (const auto& [f, name] : kNames) {
    if (outputFormat == name) return f;
  }
  return Format::kTable;
}

}  // namespace corvane::cli
