// Tests of readying the heap for a burst of allocations: large blocks come from the heap, in a
// range the kernel is asked to back with huge pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/heap.h"

namespace corvane::base {
namespace {

// The VmFlags line of the mapping of this process that holds `address`, or "" if none does.
[[maybe_unused]] std::string VmFlagsAt(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(HeapTest, LargeBlocksComeFromTheHeapAdvisedForHugePages) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only glibc's own allocator is readied";
#else
  if (::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  ReserveHeap(8 << 20);
  // A megabyte would have a mapping of its own from glibc otherwise; now it is cut from the
  // grown heap, below the program break, in the range advised for huge pages.
  void* block = std::malloc(1 << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(block), reinterpret_cast<uintptr_t>(::sbrk(0)));
  const std::string flags = VmFlagsAt(block);
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
  std::free(block);
#endif
}

}  // namespace
}  // namespace corvane::base
