// Child processes: start a program by bare name through PATH, with an argument list and no shell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::base {

// Where a child's standard output and standard error go.
enum class Output {
  kCapture,      // collected in memory; stderr collected apart
  kCombined,     // stdout and stderr collected together, in the order written, as `out`
  kPassThrough,  // straight to this process's stdout; stderr copied to ours as it comes, and kept
                 // (its first kStderrKept bytes) in `err` for the error
  kDiscard,      // to /dev/null
};

// The most a captured stream may hold by default: room for `wg show` of many thousands of peers,
// yet a child that floods its output cannot make us grow without bound.
inline constexpr size_t kDefaultOutputLimit = 64 << 20;

// How much of a passed-through child's standard error is kept for its error message.
inline constexpr size_t kStderrKept = 64 << 10;

struct ProcessRequest {
  std::string program;               // searched through PATH
  std::vector<std::string> args;     // without the program name
  std::optional<std::string> input;  // fed as the whole stdin; none: stdin is /dev/null
  Output output = Output::kCapture;
  size_t output_limit = kDefaultOutputLimit;  // per captured stream
  // Reads the child's own words for its failure out of its standard error; unset, they are
  // FirstLine's. A tool that tells the steps it runs as it goes (wg-quick) is read its own way.
  std::string_view (*reason)(std::string_view err) = nullptr;
};

struct ProcessOutput {
  std::string out;
  std::string err;
};

// The first line of `err` that holds something, without surrounding blanks; empty when none.
std::string_view FirstLine(std::string_view err);

// Whether `program` (a bare name) is an executable file in a directory of PATH.
bool FindsProgram(const std::string& program);

// Runs the program and waits for it. Fails with the system's reason when it cannot start,
// "exit status N" for a non-zero exit and "signal: NAME" when a signal ended it, each followed
// by ": " and the child's reason from its standard error when it gave one (not in kCombined,
// whose caller shows the whole output). A child whose captured output passes `output_limit` is
// killed: "output exceeds N bytes".
// While children run, a SIGTERM to this process is passed on to them before it ends us, so that
// a child that hangs does not outlive us; a terminal's signals reach them by their group.
Result<ProcessOutput> RunProcess(const ProcessRequest& request);

// As RunProcess, but what the child wrote is kept in `output` whatever the outcome, so that a
// failing child's words can be shown with its exit status.
Status RunProcessInto(const ProcessRequest& request, ProcessOutput& output);

}  // namespace corvane::base
