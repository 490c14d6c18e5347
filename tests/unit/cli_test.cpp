// Tests of the command-tree parser on a small tree of its own.
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/member_kinds.h"
#include "cli/root.h"

namespace corvane::cli {
namespace {

// Drives the command-line parser over a small hand-made command tree, then checks the completion
// scripts, the rule for file paths and the member kinds. A test builds a Tree, passes words to
// run, and compares the exit code, the two captured streams and the fields that the flags and
// handlers wrote. The commands hold pointers into their Tree and the handlers capture its address,
// so a Tree has to stay where it was built. Nothing resets its fields between runs, so
// table-driven tests that check them build a new Tree for each case.
struct Tree {
  std::string mesh, location, guard, output = "table";
  std::vector<std::string> tags;
  bool all = false, quiet = false;
  std::vector<std::string> ran;  // positional arguments of the last handler run
  bool handled = false;

  Command root{.use = "tool",
               .short_desc = "short",
               .long_desc = "The long description.",
               .persistent_flags = {{.name = "mesh", .help = "path", .target = &mesh}}};
  Command group{.use = "venue", .short_desc = "Venue commands"};
  Command add{.use = "add <name>",
              .short_desc = "Add one",
              .args = Args::kOne,
              .run = [this](Command&, const std::vector<std::string>& a) -> base::Status {
                // The flag tells a handler that ran without arguments from one that never ran,
                // since both leave the argument list empty.
                handled = true;
                ran = a;
                return {};
              },
              .flags = {{.name = "location", .help = "loc", .target = &location, .required = true},
                        {.name = "guard", .help = "g", .target = &guard, .required = true},
                        {.name = "all", .help = "every", .target = &all},
                        {.name = "tag", .help = "a tag (repeatable)", .target = &tags}}};
  Command list{.use = "list",
               .short_desc = "List them",
               .run = [this](Command&, const std::vector<std::string>& a) -> base::Status {
                 handled = true;
                 ran = a;
                 return {};
               },
               .flags = {{.name = "output",
                          .help = "format",
                          .target = &output,
                          .shorthand = 'o',
                          .values = {"table", "json", "yaml"}},
                         {.name = "quiet", .help = "less", .target = &quiet, .shorthand = 'q'}}};
  // Its handler leaves the handled flag alone, so the error table can expect that flag to be false
  // for this command too.
  Command fails{.use = "fails",
                .short_desc = "Always fails",
                .run = [](Command&, const std::vector<std::string>&) -> base::Status {
                  return base::Fail("it broke");
                }};

  Tree() {
    group.Add({&add, &list});
    root.Add({&group, &fails});
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// Runs one command line with both streams captured. Googletest allows one capture per stream at a
// time, so both are collected here before another run can begin.
Outcome run(Tree& t, std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = ExecuteTree(t.root, args);
  // Handlers and help may leave text in the stdio buffer; it has to reach the captured descriptor
  // before that is read.
  std::fflush(stdout);
  return {code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(ParserTest, FlagsBeforeAndAfterTheArgumentInEveryForm) {
  Tree t;
  // Mixes a global flag ahead of the command names, a value after an equals sign that itself holds
  // a comma and a space, a value in the next word, and a bare boolean. What remains is the one
  // positional argument, x1.
  Outcome o = run(t, {"--mesh", "/m.yaml", "venue", "add", "--location=Gent, BE", "x1", "--guard",
                      "omada", "--all"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(t.ran, std::vector<std::string>{"x1"});
  EXPECT_EQ(t.mesh, "/m.yaml");
  EXPECT_EQ(t.location, "Gent, BE");
  EXPECT_EQ(t.guard, "omada");
  EXPECT_TRUE(t.all);
}

// The comma in the second value does not split it and the repeated value is kept, so three uses of
// the flag give exactly three entries.
TEST(ParserTest, AListFlagCollectsEveryValueInOrder) {
  Tree t;
  Outcome o = run(t, {"venue", "add", "x", "--location", "l", "--guard", "g", "--tag", "a",
                      "--tag=b,c", "--tag", "a"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b,c", "a"}));
}

// After the double dash a word that looks like a flag is taken as the argument; before it, the
// same word would be an unknown flag.
TEST(ParserTest, DoubleDashEndsFlags) {
  Tree t;
  Outcome o = run(t, {"venue", "add", "--location", "l", "--guard", "g", "--", "--odd-name"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(t.ran, std::vector<std::string>{"--odd-name"});
}

TEST(ParserTest, ErrorsGoToStderrWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The rows also fix which error wins. With neither argument nor flags given, the argument count
  // is reported, not the required flags. Missing flags are listed by name, so guard comes before
  // location although it is declared after it.
  const Case cases[] = {
      {{"venue", "add"}, "Error: accepts 1 arg(s), received 0"},
      {{"venue", "add", "a", "b", "--guard", "x"}, "Error: accepts 1 arg(s), received 2"},
      {{"venue", "add", "a"}, "Error: required flag(s) \"guard\", \"location\" not set"},
      {{"venue", "add", "a", "--guard", "x"}, "Error: required flag(s) \"location\" not set"},
      {{"venue", "add", "a", "--bogus"}, "Error: unknown flag: --bogus"},
      {{"venue", "add", "a", "--location"}, "Error: flag needs an argument: --location"},
      {{"venue", "add", "a", "--all=maybe"},
       "Error: invalid argument \"maybe\" for \"--all\" flag: must be true or false"},
      {{"fails"}, "Error: it broke"},
  };
  for (const Case& c : cases) {
    Tree t;
    Outcome o = run(t, c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(t.handled);
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    // Usage follows the error even when the handler itself failed, as the last row shows.
    EXPECT_NE(o.err.find("\nUsage:\n  tool "), std::string::npos) << o.err;
    EXPECT_TRUE(o.err.ends_with("\n\n")) << o.err;
  }
}

// At the root an unknown word gets a suggestion and a pointer to the help, without the full usage.
TEST(ParserTest, UnknownCommandAtEveryLevel) {
  Tree t;
  Outcome o = run(t, {"venu"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Error: unknown command \"venu\" for \"tool\"\n\nDid you mean this?\n\tvenue\n\n"
            "Run 'tool --help' for usage.\n");

  // Below the root the group's usage follows, even when help was asked for.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"venue", "lst"}, {"venue", "--help", "lst"}}) {
    Outcome below = run(t, args);
    EXPECT_EQ(below.code, 1);
    EXPECT_EQ(below.out, "");
    EXPECT_TRUE(below.err.starts_with(
        "Error: unknown command \"lst\" for \"tool venue\"\n\nDid you mean this?\n\tlist\n\n"
        "Usage:\n  tool venue [command]\n"))
        << below.err;
  }
  // No command is close to this word, so the suggestion block is left out and the usage follows
  // the error line directly.
  Outcome far = run(t, {"venue", "zzz"});
  EXPECT_TRUE(far.err.starts_with("Error: unknown command \"zzz\" for \"tool venue\"\nUsage:"));

  // A group alone still shows its help; a command's words are its arguments.
  Outcome group = run(t, {"venue"});
  EXPECT_EQ(group.code, 0);
  EXPECT_TRUE(group.out.starts_with("Venue commands\n\nUsage:\n  tool venue [command]\n"));
  // The help command treats the words as a path to look up. A path it cannot resolve is reported
  // on standard output, unlike an unknown command.
  Outcome help = run(t, {"help", "venue", "lst"});
  EXPECT_TRUE(help.out.starts_with("Unknown help topic \"venue lst\"\n")) << help.out;
}

TEST(ParserTest, HelpEverywhere) {
  Tree t;
  // No words at all count as a request for help, not as an error. The long description is shown in
  // place of the short one.
  Outcome root = run(t, {});
  EXPECT_EQ(root.code, 0);
  EXPECT_TRUE(root.out.starts_with("The long description.\n\nUsage:\n  tool [command]\n"));
  // The tree never adds this command itself; ExecuteTree supplies it.
  EXPECT_NE(root.out.find("\n  completion  "), std::string::npos);

  // Help wins over missing arguments and required flags.
  Outcome add = run(t, {"venue", "add", "-h"});
  EXPECT_EQ(add.code, 0);
  EXPECT_FALSE(t.handled);
  // Flags are listed by name, with help among them, and a boolean shows no value type. The local
  // and global lists are padded separately, which is why the gap after the mesh flag is narrower.
  EXPECT_EQ(add.out,
            "Add one\n\nUsage:\n  tool venue add <name> [flags]\n\nFlags:\n"
            "      --all               every\n"
            "      --guard string      g\n"
            "  -h, --help              help for add\n"
            "      --location string   loc\n"
            "      --tag stringArray   a tag (repeatable)\n\n"
            "Global Flags:\n"
            "      --mesh string   path\n");

  Outcome help_cmd = run(t, {"help", "venue", "add"});
  EXPECT_EQ(help_cmd.out, add.out);
}

// A short flag that takes a value uses the rest of its word, or the next word if nothing is left.
// In -qojson, q is boolean, so reading goes on to o, which takes json; in -qo json, o ends the
// word and takes the next one.
TEST(ParserTest, ShortFormsInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    bool quiet;
    std::vector<std::string> positionals;
  };
  const Case cases[] = {
      {{"venue", "list", "-o", "json"}, "json", false, {}},
      {{"venue", "list", "-ojson"}, "json", false, {}},
      {{"venue", "list", "-o=yaml", "extra"}, "yaml", false, {"extra"}},
      {{"venue", "list", "--output", "json", "-q"}, "json", true, {}},
      {{"venue", "list", "-qo", "json"}, "json", true, {}},
      {{"venue", "list", "-qojson"}, "json", true, {}},
      {{"venue", "list", "-q=false", "x"}, "table", false, {"x"}},
      // The value of a short flag is not taken for a subcommand's name.
      {{"venue", "-o", "json", "list"}, "table", false, {}},
  };
  for (const Case& c : cases) {
    Tree t;
    Outcome o = run(t, c.args);
    // This row is picked out by its second word; its expected output, quiet and positionals are
    // never compared.
    if (c.args[1] == "-o") {
      // `-o` belongs to list, not to the group, which reports it.
      EXPECT_EQ(o.code, 1);
      EXPECT_TRUE(o.err.starts_with("Error: unknown shorthand flag: 'o' in -o\n")) << o.err;
      continue;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(t.output, c.output) << c.args.back();
    EXPECT_EQ(t.quiet, c.quiet) << c.args.back();
    EXPECT_EQ(t.ran, c.positionals) << c.args.back();
  }
}

// Listed values are matched with case, so XML is refused just as xml is. A flag with both forms is
// named by both in the message, and an unknown letter is quoted along with the group of letters it
// stood in.
TEST(ParserTest, ShortFormErrorsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"venue", "list", "-o", "xml"},
       "Error: invalid argument \"xml\" for \"-o, --output\" flag: must be table, json or yaml"},
      {{"venue", "list", "--output=XML"},
       "Error: invalid argument \"XML\" for \"-o, --output\" flag: must be table, json or yaml"},
      {{"venue", "list", "-o"}, "Error: flag needs an argument: 'o' in -o"},
      {{"venue", "list", "-qx"}, "Error: unknown shorthand flag: 'x' in -qx"},
      {{"venue", "list", "-q=maybe"},
       "Error: invalid argument \"maybe\" for \"-q, --quiet\" flag: must be true or false"},
  };
  for (const Case& c : cases) {
    Tree t;
    Outcome o = run(t, c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_FALSE(t.handled);
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    // A refused value must not reach the target, which still holds its default.
    EXPECT_EQ(t.output, "table");
  }
  Tree t;
  Outcome help = run(t, {"venue", "list", "-h"});
  // The default is shown for the output flag, but not for the boolean, whose default is false.
  EXPECT_EQ(help.out,
            "List them\n\nUsage:\n  tool venue list [flags]\n\nFlags:\n"
            "  -h, --help            help for list\n"
            "  -o, --output string   format (default \"table\")\n"
            "  -q, --quiet           less\n\n"
            "Global Flags:\n"
            "      --mesh string   path\n");
}

TEST(CompletionTest, ScriptsNameEveryCommandAndFlag) {
  Tree t;
  // The scripts are generated without running the tree, so the default commands have to be
  // attached by hand here.
  AttachDefaultCommands(t.root);
  for (const std::string& script :
       {BashCompletion(t.root), ZshCompletion(t.root), FishCompletion(t.root)}) {
    for (const char* word : {"venue", "add", "fails", "location", "guard", "mesh"}) {
      EXPECT_NE(script.find(word), std::string::npos) << word;
    }
  }
  // Short forms are offered, and a flag's values after it.
  const std::string bash = BashCompletion(t.root);
  // The words offered for a command include the global mesh flag and help as well as its own
  // flags, long forms first.
  EXPECT_NE(bash.find("'tool venue list') echo '--help --mesh --output --quiet -o -q'"),
            std::string::npos)
      << bash;
  // The value list is keyed by the command path plus the flag, and both spellings lead to the same
  // list.
  EXPECT_NE(bash.find("'tool venue list --output'|'tool venue list -o') echo 'table json yaml'"),
            std::string::npos);
  // In fish, -x makes the flag require a value and keeps file names out of the suggestions.
  EXPECT_NE(FishCompletion(t.root).find("-l output -s o -x -a 'table json yaml' -d 'format'"),
            std::string::npos);
  EXPECT_NE(ZshCompletion(t.root).find("'tool venue list -o') reply=(table json yaml)"),
            std::string::npos);
}

// Isolates tests of the path rule, which reads process-wide state: two environment variables and
// the global that holds the mesh flag. Both ends of a test clear them, so neither the caller's
// environment nor an earlier test can decide the result.
class PathRuleTest : public testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string cannot be built from null, so
    // that case is saved as empty text.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("CORVANE_MESH");
    meshFile.clear();
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    unsetenv("CORVANE_MESH");
    meshFile.clear();
  }
  std::string saved_home_;
};

// Each step sets a source of higher rank while the lower ones stay set, which proves the order and
// not just that each source works. The requests file follows the mesh file into its directory.
TEST_F(PathRuleTest, FlagThenEnvironmentThenHome) {
  // The slash at the end must not turn into a double slash in the joined path.
  setenv("HOME", "/home/op/", 1);
  EXPECT_EQ(getMeshPath(), "/home/op/.corvane/mesh.yaml");
  EXPECT_EQ(getRequestsPath(), "/home/op/.corvane/requests.yaml");

  setenv("CORVANE_MESH", "/x/m.yaml", 1);
  EXPECT_EQ(getMeshPath(), "/x/m.yaml");
  EXPECT_EQ(getRequestsPath(), "/x/requests.yaml");

  meshFile = "~/site.yaml";  // verbatim: no home expansion
  EXPECT_EQ(getMeshPath(), "~/site.yaml");
  EXPECT_EQ(getRequestsPath(), "~/requests.yaml");

  // A mesh file without a directory gives a bare name, with no leading dot.
  meshFile = "mesh.yaml";
  EXPECT_EQ(getRequestsPath(), "requests.yaml");
  // The mesh path is returned as given, but the directory taken from it is normalised: the leading
  // dot and the doubled slash disappear.
  meshFile = "./srv//net/site.yaml";
  EXPECT_EQ(getMeshPath(), "./srv//net/site.yaml");
  EXPECT_EQ(getRequestsPath(), "srv/net/requests.yaml");

  meshFile.clear();
  setenv("CORVANE_MESH", "", 1);  // empty counts as unset
  EXPECT_EQ(getMeshPath(), "/home/op/.corvane/mesh.yaml");
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The dollar
// sign is escaped because the expected text is a regular expression.
TEST_F(PathRuleTest, NoHomeEndsTheProcess) {
  unsetenv("HOME");
  EXPECT_EXIT(getMeshPath(), testing::ExitedWithCode(1),
              "^Error: cannot determine home directory: \\$HOME is not defined\n$");
  // An empty home directory is treated like an unset one.
  setenv("HOME", "", 1);
  EXPECT_EXIT(getRequestsPath(), testing::ExitedWithCode(1), "cannot determine home directory");
}

// Comparing the kind stored in the entry with the kind asked for catches a table whose rows are
// out of step with the enum.
TEST(MemberKindsTest, EachKindHasItsOwnEntry) {
  for (mesh::Kind kind : {mesh::Kind::kVenue, mesh::Kind::kQuennet, mesh::Kind::kBrimlet}) {
    EXPECT_EQ(MemberKindOf(kind).kind, kind) << mesh::KindName(kind);
  }
  EXPECT_STREQ(MemberKindOf(mesh::Kind::kBrimlet).noun, "Tarnel Brimlet");
}

}  // namespace
}  // namespace corvane::cli
