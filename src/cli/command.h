// A small command-tree parser: nested commands, long flags inherited from the root, one-letter
// short forms, exact argument counts, required flags, text flags limited to a set of values,
// help and usage text, and one error-reporting path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace corvane::cli {

struct Command;

// A command's handler: the command and its positional arguments.
using Handler = std::function<base::Status(Command&, const std::vector<std::string>&)>;

struct Flag {
  std::string name{};  // without the leading "--"
  std::string help{};  // one line
  // The variable the flag sets; a list flag may be given many times, each adding one value.
  std::variant<std::string*, bool*, std::vector<std::string>*> target{};
  bool required = false;
  bool changed = false;               // given on this command line
  std::string default_value{};        // a text flag's value before parsing, shown in usage
  char shorthand = 0;                 // the one-letter form ("-o" for 'o'), none when 0
  std::vector<std::string> values{};  // a text flag's accepted values; empty: any value
  bool IsBool() const { return std::holds_alternative<bool*>(target); }
  bool IsList() const { return std::holds_alternative<std::vector<std::string>*>(target); }
};

enum class Args {
  kAny,  // extra words are accepted and ignored
  kOne,  // exactly one positional argument
};

struct Command {
  std::string use{};         // first word is the name; the rest documents the argument
  std::string short_desc{};  // one line for command lists
  std::string long_desc{};   // shown at the top of the command's help when set
  Args args = Args::kAny;
  Handler run{};  // empty for a group, which shows its help instead
  std::vector<Flag> flags{};
  std::vector<Flag> persistent_flags{};  // offered on this command and all below it
  // The words that shell completion offers for the positional argument (the names of the
  // members that exist, say); unset when the argument is not completed.
  std::function<std::vector<std::string>()> complete{};
  bool hidden = false;  // left out of help, suggestions and completion scripts
  // The exit status of a run whose handler succeeded: a handler that did only part of what was
  // asked, and said what is left, sets the status it documents for that.
  int exit_status = 0;
  std::vector<Command*> children{};
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> owned{};  // children made at run time, kept here

  std::string Name() const;
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(run); }
  void Add(std::initializer_list<Command*> commands);
  // Adds a child that this command owns.
  Command& Adopt(Command child);
  Command* Child(std::string_view name) const;
  // Whether this command's own flag `name` was given on the command line.
  bool Given(std::string_view name) const;
  // The flags this command accepts: its own, then those inherited from its ancestors.
  std::vector<Flag*> AllFlags();
  std::string UsageString();
  std::string HelpString();
};

// "a", "a or b", "a, b or c": how help and errors list a flag's values.
std::string Alternatives(const std::vector<std::string>& values);

// Parses `args` (without the program name) against the tree under `root`, runs the chosen
// handler and reports errors on stderr. Returns the process exit status.
int ExecuteTree(Command& root, const std::vector<std::string>& args);

}  // namespace corvane::cli
