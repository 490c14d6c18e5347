// The one place where a command's output format is chosen: the --output (-o) flag that the
// commands with a machine-readable output carry, the --format flag that chooses which text of a
// member's configuration `config` writes, and the formats they name; the --output-file flag of
// every command that writes a file it is given; and the standard output written whole.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace corvane::cli {

enum class Format {
  kTable,       // the human-readable output, the default
  kJson,        // one JSON document
  kPrometheus,  // the Prometheus text exposition format
  // The texts of a member's configuration (--format):
  kConf,      // the WireGuard configuration text, the default
  kRouterOS,  // a RouterOS 7 script
  kSheet,     // the field sheet: the values one by one, as a device's forms ask for them
};

// The value of --output; "table" unless given.
extern std::string outputFormat;

// The --output flag (short form -o) offering `formats`, the first of them the default; its help
// reads `what`, a colon and the formats.
Flag OutputFlag(std::initializer_list<Format> formats, std::string_view what = "output format");

// The format --output names. The parser has already refused any value the command does not
// offer.
Format ChosenFormat();

// The value of --format; "conf" unless given.
extern std::string configFormat;

// The --format flag offering `formats` (of kConf, kRouterOS, kSheet), the first the default.
Flag ConfigFormatFlag(const std::vector<Format>& formats);

// The format --format names.
Format ChosenConfigFormat();

// --output-file FILE, setting `target`: the flag of every command that writes a file it names.
Flag OutputFileFlag(std::string* target, std::string help);

// Refuses an --output-file of "-": the flag names the file to write, where "-" would be taken
// for the standard output, to which such a command prints without the flag (or with --print).
base::Status CheckOutputFile(const std::string& path);

// Writes `text` to the standard output as it is, not through a format buffer, and flushes it so
// that what follows on the error stream comes after it. Fails with "writing standard output: %w".
base::Status WriteStdout(std::string_view text);

// The flag value that names `format`.
std::string_view FormatName(Format format);

}  // namespace corvane::cli
