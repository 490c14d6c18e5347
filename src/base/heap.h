// Readying the heap for a burst of allocations, such as a large file read whole and the records
// parsed from it.
#pragma once

#include <cstddef>

namespace corvane::base {

// Grows the C library's heap once by about `bytes` and has the kernel back it with transparent
// huge pages where it offers them (its "madvise" mode), so that filling it costs a page fault
// per 2 MiB instead of one per 4 KiB: on a virtual machine a fault can cost tens of
// microseconds. Blocks of up to 32 MiB are then taken from the heap instead of mappings of
// their own, and freed memory stays in it. Meant for short commands; only the first call in a
// process that asks for 4 MiB or more does anything, and a step the system refuses leaves the
// heap as it would have been.
void ReserveHeap(size_t bytes);

}  // namespace corvane::base
