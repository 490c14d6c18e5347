// Entry point: hands the build's version to the command layer and runs the command tree.
#include <unistd.h>

#include <cstdio>

#include "cli/root.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {
constexpr const char* kVersion = CORVANE_VERSION;
}

int main(int argc, char** argv) {
  corvane::cli::version = kVersion;
  const int status = corvane::cli::Execute(argc, argv);
  // The command is done and its files are saved. What exit() would still do is flush the output
  // and run the static destructors of the command tree and the libraries, which give back memory
  // that goes with the process anyway and cost a short command (version, a list) a tenth of its
  // time. So the output is flushed here and the process ends at once. The leak check that
  // AddressSanitizer runs at exit is run by hand first.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  _exit(status);
}
