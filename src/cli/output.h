// The one place where a command's output format is chosen: the --output (-o) flag that the
// commands with a machine-readable output carry, and the format it names.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace corvane::cli {

enum class Format {
  kTable,       // the human-readable output, the default
  kJson,        // one JSON document
  kPrometheus,  // the Prometheus text exposition format
};

// The value of --output; "table" unless given.
extern std::string outputFormat;

// The --output flag (short form -o) offering `formats`, the first of them the default; its help
// reads `what`, a colon and the formats.
Flag OutputFlag(std::initializer_list<Format> formats, std::string_view what = "output format");

// The format --output names. The parser has already refused any value the command does not
// offer.
Format ChosenFormat();

// The flag value that names `format`.
std::string_view FormatName(Format format);

}  // namespace corvane::cli
