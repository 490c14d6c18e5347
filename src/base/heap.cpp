// Growing glibc's heap in one step and advising huge pages for it.
#include "base/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::base {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr size_t kMinimum = size_t{4} << 20;
// glibc's largest threshold for serving a block from a mapping of its own.
constexpr size_t kMaxInHeap = size_t{32} << 20;

uintptr_t roundUp(uintptr_t v, uintptr_t to) { return (v + to - 1) & ~(to - 1); }

// The block before the huge pages, kept for good; volatile, since nothing reads it.
void* volatile held = nullptr;

}  // namespace

void ReserveHeap(size_t bytes) {
#if defined(__GLIBC__)
  static bool done = false;
  if (done || bytes < kMinimum) return;
  done = true;
  if (bytes > kMaxInHeap - kHugePage) bytes = kMaxInHeap - kHugePage;
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMaxInHeap)) == 0 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMaxInHeap * 2)) == 0) {
    return;
  }
  // One block as large as the burst grows the heap's end (the program break) by that much
  // when it is taken from the heap's top; freed, it is the free space the next blocks are cut
  // from, in order.
  const auto before = reinterpret_cast<uintptr_t>(::sbrk(0));
  void* probe = std::malloc(bytes + kHugePage);
  const auto start = reinterpret_cast<uintptr_t>(probe);
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  const bool from_top = probe != nullptr && end > before && start <= end - bytes;
  std::free(probe);
  if (!from_top) return;
  // Only whole aligned 2 MiB ranges can be huge pages. The blocks that follow start at the
  // first boundary: a block held for good covers the way there, untouched but for its header.
  const uintptr_t aligned = roundUp(start, kHugePage);
  if (::madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE) != 0) return;
  // A block of n bytes takes n + 8 rounded up to 16 from the top, its header included, and
  // the next block's header comes first: after this one, the next block's data starts on the
  // boundary.
  const size_t gap = aligned - start;
  if (gap > 64) held = std::malloc(gap - 8);
#else
  (void)bytes;
#endif
}

}  // namespace corvane::base
