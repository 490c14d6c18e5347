// Entry point: hands the build's version to the command layer and runs the command tree.
#include "cli/root.h"

namespace {
constexpr const char* kVersion = CORVANE_VERSION;
}

int main(int argc, char** argv) {
  corvane::cli::version = kVersion;
  return corvane::cli::Execute(argc, argv);
}
