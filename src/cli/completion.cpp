// Shell completion scripts generated from the command tree, and the commands that print them.
//
// Every script works the same way: it walks the words typed so far, descending into a
// subcommand while the word names one and skipping flags (and the value of a text flag), then
// offers the subcommands or the flags of the command reached, or files after a text flag. For a
// command whose argument is completed it asks `corvane __complete PATH...` (with the --mesh
// typed, if any) for the words to offer.
#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "cli/help.h"

namespace corvane::cli {
namespace {

// A command paired with its full path. The generated scripts rebuild that path from the typed
// words and use it as the lookup key, so the text here must equal what they build by joining
// command names with single spaces. The pointer is borrowed from the tree.
struct Node {
  std::string path;  // command path, e.g. "corvane venue add"
  Command* cmd;
};

// The commands below `cmd` that the scripts offer, by name.
std::vector<Command*> sortedChildren(const Command& cmd) {
  std::vector<Command*> sorted;
  std::ranges::copy_if(cmd.children, std::back_inserter(sorted),
                       [](const Command* c) { return !c->hidden; });
  std::ranges::sort(sorted, {}, &Command::Name);
  return sorted;
}

void collect(Command& cmd, std::vector<Node>& out) {
  out.push_back({cmd.CommandPath(), &cmd});
  for (Command* c : sortedChildren(cmd)) collect(*c, out);
}

// The paths of the commands whose argument is completed, as case patterns of the scripts.
std::string argumentPaths(Command& root, const char* separator) {
  std::vector<Node> nodes;
  collect(root, nodes);
  std::string out;
  for (const Node& n : nodes) {
    if (!n.cmd->complete) continue;
    if (!out.empty()) out += separator;
    out += base::ShellQuote(n.path);
  }
  return out.empty() ? "''" : out;
}

// The words a flag is typed as: "--name", and "-x" when it has a short form.
std::vector<std::string> spellings(const Flag& f) {
  std::vector<std::string> out{"--" + f.name};
  if (f.shorthand != 0) out.push_back(std::string("-") + f.shorthand);
  return out;
}

// All the flag words offered at one command, inherited ones included. --help is put in by hand,
// next to what AllFlags returns.
std::vector<std::string> flagWords(Command& cmd) {
  std::vector<std::string> words{"--help"};
  for (Flag* f : cmd.AllFlags()) {
    for (std::string& w : spellings(*f)) words.push_back(std::move(w));
  }
  std::ranges::sort(words);
  return words;
}

// Text flags anywhere in the tree: their next word is a value, not a command.
std::string valueFlags(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  // The set drops repeats, since an inherited flag turns up again at each command below the one
  // that declares it. The result is one list for the whole tree, not one per command, so a flag
  // name should not be a switch on one command and a text flag on another: the scripts would skip
  // the word after it in both places.
  std::set<std::string> names;
  for (const Node& n : nodes) {
    for (Flag* f : n.cmd->AllFlags()) {
      if (f->IsBool()) continue;
      for (std::string& w : spellings(*f)) names.insert(std::move(w));
    }
  }
  return fmt::format("{}", fmt::join(names, " "));
}

// The case arms that map "COMMAND-PATH FLAG" to the flag's accepted values, for every text flag
// that has a fixed set of them; `arm` formats one arm from the pattern and the values.
std::string valueArms(const std::vector<Node>& nodes,
                      std::string (*arm)(const std::string&, const std::vector<std::string>&)) {
  std::string out;
  for (const Node& n : nodes) {
    for (Flag* f : n.cmd->AllFlags()) {
      if (f->values.empty()) continue;
      std::string pattern;
      for (const std::string& w : spellings(*f)) {
        if (!pattern.empty()) pattern += '|';
        pattern += base::ShellQuote(n.path + " " + w);
      }
      out += arm(pattern, f->values);
    }
  }
  return out;
}

// A command without children gives an empty string, so its case arm in the scripts offers nothing.
std::string joinNames(const std::vector<Command*>& cmds) {
  std::string out;
  for (Command* c : cmds) {
    if (!out.empty()) out += ' ';
    out += c->Name();
  }
  return out;
}

// The command that `words` name from the root, as far as they name one.
Command* walk(Command& root, const std::vector<std::string>& words) {
  Command* cmd = &root;
  for (const std::string& w : words) {
    Command* child = cmd->Child(w);
    if (child == nullptr) break;
    cmd = child;
  }
  return cmd;
}

// One supported shell: the subcommand name, the function that writes its script, and the line that
// loads the script, which is shown in the command's description.
struct Shell {
  const char* name;
  std::string (*script)(Command&);
  const char* how;
};

// The handlers made in AttachDefaultCommands keep references to these entries, so the table has to
// live as long as the program does.
constexpr Shell kShells[] = {
    {"bash", BashCompletion, "source <(corvane completion bash)"},
    {"zsh", ZshCompletion, "source <(corvane completion zsh)"},
    {"fish", FishCompletion, "corvane completion fish | source"},
};

}  // namespace

void AttachDefaultCommands(Command& root) {
  if (root.Child("help") != nullptr) return;
  Command& completion =
      root.Adopt({.use = "completion",
                  .short_desc = "Generate the autocompletion script for the specified shell"});
  for (const Shell& shell : kShells) {
    completion.Adopt(
        {.use = shell.name,
         .short_desc = fmt::format("Generate the autocompletion script for {} (load it with: {})",
                                   shell.name, shell.how),
         .run = [&root, &shell](Command&, const std::vector<std::string>&) -> base::Status {
           fmt::print("{}", shell.script(root));
           return {};
         }});
  }
  // The completion scripts ask this hidden command for the words of an argument that depend
  // on the inventory: `corvane __complete venue remove [--mesh PATH]` prints the names of the
  // venues, one per line. It never fails; what it cannot read gives no words.
  root.Adopt({.use = "__complete",
              .short_desc = "Print the words that complete a command's argument",
              .run = [&root](Command&, const std::vector<std::string>& words) -> base::Status {
                Command* cmd = walk(root, words);
                if (cmd->complete) {
                  for (const std::string& w : cmd->complete()) fmt::print("{}\n", w);
                }
                return {};
              },
              .hidden = true});
  AttachHelp(root);
}

// The part of the bash and zsh scripts' walk over the words typed that both shells read alike:
// the value of a text flag skipped (that of --mesh kept for __complete), flags passed over, and
// nothing more descended into once a word named no subcommand.
constexpr std::string_view kWalkFlags = R"SH(        if (( skip )); then
            skip=0
            [[ "$flag" == --mesh ]] && mesh=(--mesh "$w")
            continue
        fi
        case "$w" in
            --mesh=*) mesh=(--mesh "${w#--mesh=}"); continue ;;
            --*=*) continue ;;
            -*) [[ "$valueflags" == *" $w "* ]] && skip=1 && flag=$w; continue ;;
        esac
        (( stop )) && continue
)SH";

std::string BashCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  const std::string name = root.Name();
  std::string subs, flags;
  for (const Node& n : nodes) {
    subs += fmt::format("        {}) echo {} ;;\n", base::ShellQuote(n.path),
                        base::ShellQuote(joinNames(sortedChildren(*n.cmd))));
    flags += fmt::format("        {}) echo {} ;;\n", base::ShellQuote(n.path),
                         base::ShellQuote(fmt::format("{}", fmt::join(flagWords(*n.cmd), " "))));
  }
  const std::string values =
      valueArms(nodes, [](const std::string& pattern, const std::vector<std::string>& v) {
        return fmt::format("        {}) echo {} ;;\n", pattern,
                           base::ShellQuote(fmt::format("{}", fmt::join(v, " "))));
      });
  return fmt::format(R"SH(# bash completion for {0}
_{0}_subcommands() {{
    case "$1" in
{1}    esac
}}
_{0}_flags() {{
    case "$1" in
{2}    esac
}}
_{0}_values() {{
    case "$1" in
{4}    esac
}}
_{0}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" cmdpath="{0}" w i skip=0 stop=0 flag= values
    local valueflags=" {3} "
    local -a mesh=() words=()
    for (( i = 1; i < COMP_CWORD; i++ )); do
        w="${{COMP_WORDS[i]}}"
{6}        if [[ " $(_{0}_subcommands "$cmdpath") " == *" $w "* ]]; then
            cmdpath="$cmdpath $w"
        else
            stop=1
        fi
    done
    if (( skip )); then
        values=$(_{0}_values "$cmdpath $flag")
        if [[ -n "$values" ]]; then
            COMPREPLY=( $(compgen -W "$values" -- "$cur") )
        else
            COMPREPLY=( $(compgen -f -- "$cur") )
        fi
    elif [[ "$cur" == -* ]]; then
        COMPREPLY=( $(compgen -W "$(_{0}_flags "$cmdpath")" -- "$cur") )
    elif (( ! stop )); then
        COMPREPLY=( $(compgen -W "$(_{0}_subcommands "$cmdpath")" -- "$cur") )
        case "$cmdpath" in
            {5})
                mapfile -t words < <("${{COMP_WORDS[0]}}" __complete ${{cmdpath#{0} }} "${{mesh[@]}}" 2>/dev/null)
                for w in "${{words[@]}}"; do
                    [[ "$w" == "$cur"* ]] && COMPREPLY+=( "$(printf '%q' "$w")" )
                done ;;
        esac
    fi
}}
complete -o default -F _{0} {0}
)SH",
                     name, subs, flags, valueFlags(root), values, argumentPaths(root, "|"),
                     kWalkFlags);
}

std::string ZshCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  const std::string name = root.Name();
  std::string subs, flags;
  for (const Node& n : nodes) {
    std::string items;
    for (Command* c : sortedChildren(*n.cmd)) {
      items += ' ';
      items += base::ShellQuote(c->Name() + ":" + c->short_desc);
    }
    subs += fmt::format("        {}) reply=({}) ;;\n", base::ShellQuote(n.path), items);
    flags += fmt::format("        {}) reply=({}) ;;\n", base::ShellQuote(n.path),
                         fmt::join(flagWords(*n.cmd), " "));
  }
  const std::string values =
      valueArms(nodes, [](const std::string& pattern, const std::vector<std::string>& v) {
        return fmt::format("        {}) reply=({}) ;;\n", pattern, fmt::join(v, " "));
      });
  return fmt::format(R"SH(#compdef {0}
# zsh completion for {0}
_{0}_subcommands() {{
    reply=()
    case "$1" in
{1}    esac
}}
_{0}_flags() {{
    reply=()
    case "$1" in
{2}    esac
}}
_{0}_values() {{
    reply=()
    case "$1" in
{4}    esac
}}
_{0}() {{
    local cmdpath="{0}" w i skip=0 stop=0 flag=
    local valueflags=" {3} "
    local -a reply names mesh
    for (( i = 2; i < CURRENT; i++ )); do
        w="${{words[i]}}"
{6}        _{0}_subcommands "$cmdpath"
        names=(${{reply%%:*}})
        if (( ${{names[(Ie)$w]}} )); then
            cmdpath="$cmdpath $w"
        else
            stop=1
        fi
    done
    if (( skip )); then
        _{0}_values "$cmdpath $flag"
        if (( ${{#reply}} )); then
            compadd -- $reply
        else
            _files
        fi
    elif [[ "${{words[CURRENT]}}" == -* ]]; then
        _{0}_flags "$cmdpath"
        compadd -- $reply
    elif (( ! stop )); then
        _{0}_subcommands "$cmdpath"
        _describe -t commands 'command' reply
        case "$cmdpath" in
            {5})
                names=(${{(f)"$(${{words[1]}} __complete ${{=cmdpath#{0} }} "${{mesh[@]}}" 2>/dev/null)"}})
                compadd -- "${{names[@]}}" ;;
        esac
    fi
}}
if [[ "$funcstack[1]" == "_{0}" ]]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)SH",
                     name, subs, flags, valueFlags(root), values, argumentPaths(root, "|"),
                     kWalkFlags);
}

std::string FishCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  const std::string name = root.Name();
  std::string subs, lines;
  for (const Node& n : nodes) {
    std::vector<Command*> children = sortedChildren(*n.cmd);
    subs += fmt::format("        case {}\n            echo {}\n", base::ShellQuote(n.path),
                        joinNames(children));
    // Unquoted: fish expands no command substitution inside double quotes before 3.4. The
    // path is one line, so it stays one argument.
    const std::string cond = base::ShellQuote("test (__" + name + "_path) = \"" + n.path + "\"");
    for (Command* c : children) {
      lines += fmt::format("complete -c {} -n {} -a {} -d {}\n", name, cond, c->Name(),
                           base::ShellQuote(c->short_desc));
    }
    for (Flag* f : n.cmd->AllFlags()) {
      std::string how = f->shorthand != 0 ? fmt::format(" -s {}", f->shorthand) : "";
      if (!f->values.empty()) {
        how += " -x -a " + base::ShellQuote(fmt::format("{}", fmt::join(f->values, " ")));
      } else if (!f->IsBool()) {
        how += " -r -F";
      }
      lines += fmt::format("complete -c {} -n {} -l {}{} -d {}\n", name, cond, f->name, how,
                           base::ShellQuote(f->help));
    }
  }
  return fmt::format(R"SH(# fish completion for {0}
function __{0}_subcommands
    switch "$argv[1]"
{1}    end
end
function __{0}_path
    set -l cmdpath {0}
    set -l skip 0
    set -l prev
    set -g __{0}_stop 0
    set -g __{0}_mesh
    for w in (commandline -opc)[2..-1]
        if test $skip -eq 1
            set skip 0
            test "$prev" = --mesh; and set -g __{0}_mesh --mesh $w
            continue
        end
        set prev $w
        switch $w
            case '--mesh=*'
                set -g __{0}_mesh --mesh (string replace -- --mesh= '' $w)
                continue
            case '--*=*'
                continue
            case {3}
                set skip 1
                continue
            case '-*'
                continue
        end
        test $__{0}_stop -eq 1; and continue
        if contains -- $w (string split ' ' (__{0}_subcommands $cmdpath))
            set cmdpath "$cmdpath $w"
        else
            set -g __{0}_stop 1
        end
    end
    echo $cmdpath
end
function __{0}_arguments
    set -l cmdpath (__{0}_path)
    test $__{0}_stop -eq 0; or return
    switch $cmdpath
        case {4}
            set -l program (commandline -opc)[1]
            $program __complete (string split ' ' -- $cmdpath)[2..-1] $__{0}_mesh 2>/dev/null
    end
end
complete -c {0} -f
complete -c {0} -l help -s h -d 'help for this command'
complete -c {0} -a '(__{0}_arguments)'
{2})SH",
                     name, subs, lines, valueFlags(root), argumentPaths(root, " "));
}

}  // namespace corvane::cli
