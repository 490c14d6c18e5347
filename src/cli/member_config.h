// The config command of the three member kinds: a member's configuration in the format its
// device takes (the WireGuard text, a RouterOS 7 script, the field sheet as text or JSON),
// with its private key in place when the operator gives it, to the terminal or to a file only
// its owner may read. `add --output-file` writes the same with the pair it has just made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/member_kinds.h"
#include "cli/output.h"
#include "mesh/mesh.h"

namespace corvane::cli {

// The flags of `config` for a kind whose configuration comes in `formats`.
std::vector<Flag> ConfigFlags(const std::vector<Format>& formats);

// The flags with which `add` writes the new member's configuration, key in place, to a file:
// --output-file and --format.
std::vector<Flag> CompletedFileFlags(const std::vector<Format>& formats);

// config: the member's configuration in the chosen format, printed, or with --output-file
// written to that file (mode 0600); with --private-key-file (- for standard input) the key,
// checked against the member's public key, takes the placeholder's place.
base::Status RunConfig(const MemberKind& kind, Command& cmd, const std::string& arg);

// The configuration of the member of `kind` named `key` in `m`, in the format --format (and
// --output) chose, with `private_key` in place (empty: the placeholder). Fails with the
// generator's error.
base::Result<std::string> ConfigText(const mesh::Mesh& m, const MemberKind& kind,
                                     const std::string& key, const std::string& private_key);

// Refuses --format on `add` without --output-file (add prints no configuration), and an
// --output-file of "-".
base::Status CheckCompletedFileFlags(const Command& cmd);

// The file --output-file names, empty when it was not given.
const std::string& ConfigOutputFile();

// Writes `text` to `path` atomically, as a file only its owner may read. Fails with "writing
// configuration file: %w".
base::Status WriteConfigFile(const std::string& path, std::string_view text);

}  // namespace corvane::cli
