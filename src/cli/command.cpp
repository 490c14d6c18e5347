// The command-tree parser: finding the command, parsing flags, the argument and required-flag
// checks, help and usage text, and the single place where errors are reported.
#include "cli/command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/quote.h"
#include "cli/completion.h"

namespace corvane::cli {
namespace {

// Turns a list of words into one command run. ExecuteTree follows the words that name subcommands
// down the tree, hands the remaining words to parseFlags, checks the result and calls the
// command's handler. Flag values are not returned: they are written through each flag's target
// pointer, and changed records that a flag was given. Lookups climb the parent links that
// Command::Add sets, so the tree must be built before it is executed. Defaults for the usage text
// are read from those same targets, which is why they are captured before parsing.
constexpr size_t kMinNamePadding = 11;

// A lone "-" is a positional word. "--" passes this test, so callers look for it first.
bool isFlagWord(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// AllFlags lists a command's own flags first, then persistent ones from the nearest level
// outwards. The first match wins, so a command can redefine a flag it would inherit.
Flag* findFlag(Command& cmd, std::string_view name) {
  for (Flag* f : cmd.AllFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* findShorthand(Command& cmd, char letter) {
  for (Flag* f : cmd.AllFlags()) {
    if (f->shorthand == letter) return f;
  }
  return nullptr;
}

// True when the word of short flags ends in a text flag that takes the next word as its value.
bool shortTakesNext(Command& cmd, std::string_view word) {
  // Must read a word just as parseFlags does, or a flag's value could be taken for a subcommand.
  // With a boolean v and a text flag o, "-vo" takes the next word, while "-ojson" and "-o=json"
  // already hold their value.
  for (size_t j = 1; j < word.size(); ++j) {
    Flag* f = findShorthand(cmd, word[j]);
    if (f == nullptr && word[j] == 'h') continue;
    if (f == nullptr || (j + 1 < word.size() && word[j + 1] == '=')) return false;
    if (!f->IsBool()) return j + 1 == word.size();
  }
  return false;
}

// How errors name a flag: "--name", or "-n, --name" when it has a short form.
std::string flagTitle(const Flag& f) {
  return f.shorthand != 0 ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
}

bool parseBool(std::string_view text, bool& value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return value = true, true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return value = false, true;
  return false;
}

// Sets a boolean flag: to true when given bare, else to the value written after "=".
base::Status setBool(Flag& flag, const std::optional<std::string>& value) {
  // Set for "--name=false" too: changed tells that the flag was given, not what it holds.
  flag.changed = true;
  bool& target = *std::get<bool*>(flag.target);
  if (!value) {
    target = true;
  } else if (!parseBool(*value, target)) {
    return base::Fail(fmt::format("invalid argument {} for \"{}\" flag: must be true or false",
                                  base::Quote(*value), flagTitle(flag)));
  }
  return {};
}

// Gives a text flag its value, refusing one outside its accepted values.
base::Status setText(Flag& flag, std::string value) {
  // An empty values list accepts any text. The test comes before changed and the target are
  // touched, so a refused value leaves the flag as it was.
  if (!flag.values.empty() && std::ranges::find(flag.values, value) == flag.values.end()) {
    return base::Fail(fmt::format("invalid argument {} for \"{}\" flag: must be {}",
                                  base::Quote(value), flagTitle(flag), Alternatives(flag.values)));
  }
  flag.changed = true;
  if (flag.IsList()) {
    std::get<std::vector<std::string>*>(flag.target)->push_back(std::move(value));
  } else {
    *std::get<std::string*>(flag.target) = std::move(value);
  }
  return {};
}

// The first word that is neither a flag nor a text flag's value, or nullptr.
const std::string* firstPositional(Command& cmd, const std::vector<std::string>& words,
                                   size_t* index) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words after "--" are arguments even when they match a subcommand's name, so the search stops
    // here.
    if (w == "--") return nullptr;
    if (!isFlagWord(w)) {
      *index = i;
      return &w;
    }
    if (w.starts_with("--") && w.find('=') == std::string::npos) {
      // The lookup covers cmd and its ancestors. A flag not known there is not assumed to take a
      // value, so the next word is judged by itself.
      Flag* f = findFlag(cmd, std::string_view(w).substr(2));
      if (f != nullptr && !f->IsBool()) ++i;  // skip the flag's value
    } else if (!w.starts_with("--") && shortTakesNext(cmd, w)) {
      ++i;
    }
  }
  return nullptr;
}

// Levenshtein distance with one row of the table kept: row[j] is the cost of turning the part of a
// read so far into the first j characters of b. "lst" to "list" costs 1, one insertion.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The previous row's value is saved before it is overwritten, because the next column needs
      // it as its diagonal.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string suggestionsFor(const Command& cmd, std::string_view word) {
  std::string out;
  for (const Command* c : cmd.children) {
    if (c->hidden) continue;
    std::string name = c->Name();
    // A prefix counts however much is missing: "a" is four edits away from "apply" but still
    // suggests it.
    if (editDistance(word, name) <= 2 || name.starts_with(word)) out += "\t" + name + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// "unknown command "x" for "corvane venue"", with the commands of the group that come close.
std::string unknownCommand(const Command& group, std::string_view word) {
  return fmt::format("unknown command {} for {}{}", base::Quote(word),
                     base::Quote(group.CommandPath()), suggestionsFor(group, word));
}

struct Parsed {
  std::vector<std::string> positionals;
  bool help = false;
};

// Flags take effect as they are read, so an error leaves earlier ones already set; ExecuteTree
// then returns without running the command.
base::Result<Parsed> parseFlags(Command& cmd, const std::vector<std::string>& words) {
  Parsed parsed;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      parsed.positionals.insert(parsed.positionals.end(), words.begin() + i + 1, words.end());
      break;
    }
    if (!isFlagWord(w)) {
      parsed.positionals.push_back(w);
      continue;
    }
    if (!w.starts_with("--")) {
      // One word may hold several short flags ("-ab"); a text flag takes the rest of the word
      // ("-ojson", "-o=json") or else the next word.
      for (size_t j = 1; j < w.size(); ++j) {
        const char letter = w[j];
        Flag* flag = findShorthand(cmd, letter);
        // The letter h asks for help only when no flag has claimed it.
        if (flag == nullptr && letter == 'h') {
          parsed.help = true;
          continue;
        }
        if (flag == nullptr) {
          return base::Fail(fmt::format("unknown shorthand flag: '{}' in {}", letter, w));
        }
        std::optional<std::string> value;
        // A boolean takes a value only after "=", so in "-ab" with a boolean a, the b is another
        // flag. "-o=" gives an empty value, not a missing one.
        if (j + 1 < w.size() && w[j + 1] == '=') {
          value = w.substr(j + 2);
        } else if (!flag->IsBool() && j + 1 < w.size()) {
          value = w.substr(j + 1);
        }
        if (flag->IsBool()) {
          if (auto s = setBool(*flag, value); !s) return base::Fail(s.error());
          if (value) break;
          continue;
        }
        if (!value) {
          if (i + 1 >= words.size()) {
            return base::Fail(fmt::format("flag needs an argument: '{}' in {}", letter, w));
          }
          // The next word is taken as it is, even if it starts with "-". Moving i keeps the outer
          // loop from reading it again.
          value = words[++i];
        }
        if (auto s = setText(*flag, std::move(*value)); !s) return base::Fail(s.error());
        break;
      }
      continue;
    }
    std::string name = w.substr(2);
    std::optional<std::string> value;
    // Splits at the first "=", so "--name=a=b" has the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help") {
      bool on = true;
      if (value && !parseBool(*value, on)) {
        return base::Fail(
            fmt::format("invalid argument {} for \"--help\" flag", base::Quote(*value)));
      }
      parsed.help = parsed.help || on;
      continue;
    }
    Flag* flag = findFlag(cmd, name);
    if (flag == nullptr) return base::Fail("unknown flag: --" + name);
    if (flag->IsBool()) {
      if (auto s = setBool(*flag, value); !s) return base::Fail(s.error());
      continue;
    }
    if (!value) {
      if (i + 1 >= words.size()) return base::Fail("flag needs an argument: --" + name);
      value = words[++i];
    }
    if (auto s = setText(*flag, std::move(*value)); !s) return base::Fail(s.error());
  }
  return parsed;
}

std::string flagUsages(const std::vector<Flag*>& flags, bool with_help, const std::string& name) {
  struct Line {
    std::string left, help;
  };
  std::vector<Line> lines;
  std::vector<Flag*> sorted = flags;
  std::ranges::sort(sorted, {}, &Flag::name);
  bool help_done = !with_help;
  auto addHelp = [&] {
    lines.push_back({"  -h, --help", "help for " + name});
    help_done = true;
  };
  for (Flag* f : sorted) {
    // The help line belongs to no Flag, so it is slipped in at its alphabetical place, or after
    // the loop when no name sorts later. Without with_help, help_done starts true and the line is
    // left out.
    if (!help_done && f->name > "help") addHelp();
    Line line{(f->shorthand != 0 ? fmt::format("  -{}, --", f->shorthand) : "      --") + f->name,
              f->help};
    if (!f->IsBool()) {
      line.left += f->IsList() ? " stringArray" : " string";
      if (!f->default_value.empty())
        line.help += " (default " + base::Quote(f->default_value) + ")";
    }
    lines.push_back(std::move(line));
  }
  if (!help_done) addHelp();
  size_t width = 0;
  for (const Line& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const Line& l : lines) out += fmt::format("{:<{}}   {}\n", l.left, width, l.help);
  return out;
}

void reportError(Command& cmd, const std::string& message) {
  fmt::print(stderr, "Error: {}\n{}\n", message, cmd.UsageString());
}

// Remembers each text flag's value before parsing, to show it as the default in usage text.
void captureDefaults(Command& cmd) {
  for (Flag* f : cmd.AllFlags()) {
    // Lists and booleans are passed over. A persistent flag is visited again for each command
    // below its own, with the same result as nothing is parsed yet.
    if (auto* text = std::get_if<std::string*>(&f->target)) f->default_value = **text;
  }
  for (Command* c : cmd.children) captureDefaults(*c);
}

}  // namespace

// Gives "a", "a or b" or "a, b or c", and an empty text for an empty list.
std::string Alternatives(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += values[i];
  }
  return out;
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent == nullptr ? Name() : parent->CommandPath() + " " + Name();
}

// Stores addresses without taking ownership, so the commands must outlive this one and stay where
// they are.
void Command::Add(std::initializer_list<Command*> commands) {
  for (Command* c : commands) {
    c->parent = this;
    children.push_back(c);
  }
}

Command& Command::Adopt(Command child) {
  // Held by pointer so that the command keeps its address when owned grows. Add its subcommands
  // through the returned reference: Add records the parent's address, and the move into owned
  // changes that.
  owned.push_back(std::make_unique<Command>(std::move(child)));
  Add({owned.back().get()});
  return *owned.back();
}

Command* Command::Child(std::string_view name) const {
  for (Command* c : children) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

bool Command::Given(std::string_view name) const {
  // Looks at the command's own flags alone; a persistent flag or an unknown name gives false.
  for (const Flag& f : flags) {
    if (f.name == name) return f.changed;
  }
  return false;
}

// The pointers lead into the flag vectors themselves, so they must not be kept across a change to
// one of these.
std::vector<Flag*> Command::AllFlags() {
  std::vector<Flag*> all;
  for (Flag& f : flags) all.push_back(&f);
  for (Command* c = this; c != nullptr; c = c->parent) {
    for (Flag& f : c->persistent_flags) all.push_back(&f);
  }
  return all;
}

std::string Command::UsageString() {
  std::string out = "Usage:";
  if (Runnable()) {
    std::string line = (parent ? parent->CommandPath() + " " : std::string()) + use;
    out += "\n  " + line + " [flags]";
  }
  if (!children.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children.empty()) {
    std::vector<Command*> sorted;
    std::ranges::copy_if(children, std::back_inserter(sorted),
                         [](Command* c) { return !c->hidden; });
    std::ranges::sort(sorted, {}, &Command::Name);
    size_t pad = kMinNamePadding;
    for (Command* c : sorted) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : sorted) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_desc);
  }
  std::vector<Flag*> local;
  for (Flag& f : flags) local.push_back(&f);
  for (Flag& f : persistent_flags) local.push_back(&f);
  out += "\n\nFlags:\n" + flagUsages(local, true, Name());
  // Drops the last line break, since each later section starts with its own. The help line ensures
  // that there is one to drop.
  out.pop_back();
  std::vector<Flag*> inherited;
  for (Command* c = parent; c != nullptr; c = c->parent) {
    for (Flag& f : c->persistent_flags) inherited.push_back(&f);
  }
  // With nothing inherited, flagUsages would return an empty text and pop_back would cut into the
  // heading.
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + flagUsages(inherited, false, Name());
    out.pop_back();
  }
  if (!children.empty()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() {
  const std::string& text = long_desc.empty() ? short_desc : long_desc;
  return text + "\n\n" + UsageString();
}

int ExecuteTree(Command& root, const std::vector<std::string>& args) {
  // Attaching comes first so that the capture and the walk below cover the attached commands as
  // well.
  AttachDefaultCommands(root);
  captureDefaults(root);

  // Walk down the tree while the next positional word names a subcommand.
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  for (;;) {
    size_t index;
    const std::string* word = firstPositional(*cmd, rest, &index);
    if (word == nullptr) break;
    Command* child = cmd->Child(*word);
    if (child == nullptr) {
      // At the root an unknown word ends the run before flags are parsed. Further down it may be
      // an argument, so the decision waits until they are.
      if (cmd == &root) {
        fmt::print(stderr, "Error: {}\nRun '{} --help' for usage.\n", unknownCommand(root, *word),
                   root.CommandPath());
        return 1;
      }
      break;  // the command's argument, or a group's unknown word once its flags are read
    }
    // Only the command's name is removed; flags before it stay in rest for parseFlags, which reads
    // them with the final command's set. "venue config NAME" is down to "NAME" after two rounds.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(index));
    cmd = child;
  }

  auto parsed = parseFlags(*cmd, rest);
  if (!parsed) {
    reportError(*cmd, parsed.error().Message());
    return 1;
  }
  // A word that names no command of a group is a typo, never a success: a script that says
  // `venue lst` must not go on as though something was listed.
  if (!cmd->Runnable() && !parsed->positionals.empty()) {
    reportError(*cmd, unknownCommand(*cmd, parsed->positionals.front()));
    return 1;
  }
  // Comes before the argument and required-flag checks, so help can be asked for without meeting
  // them. A group given no further word prints its help too and returns 0.
  if (parsed->help || !cmd->Runnable()) {
    fmt::print("{}", cmd->HelpString());
    return 0;
  }
  if (cmd->args == Args::kOne && parsed->positionals.size() != 1) {
    reportError(*cmd, fmt::format("accepts 1 arg(s), received {}", parsed->positionals.size()));
    return 1;
  }
  std::vector<std::string> missing;
  for (Flag* f : cmd->AllFlags()) {
    // What counts is changed, so a target that held a value from the start does not satisfy a
    // required flag.
    if (f->required && !f->changed) missing.push_back("\"" + f->name + "\"");
  }
  if (!missing.empty()) {
    std::ranges::sort(missing);
    reportError(*cmd, fmt::format("required flag(s) {} not set", fmt::join(missing, ", ")));
    return 1;
  }
  if (auto status = cmd->run(*cmd, parsed->positionals); !status) {
    reportError(*cmd, status.error().Message());
    return 1;
  }
  // Reached only when run succeeded. The handler may have set a status of its own, as
  // ReportApplied sets 2 when part of the configuration is left over.
  return cmd->exit_status;
}

}  // namespace corvane::cli
