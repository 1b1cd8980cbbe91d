#include "Heap.h"

#include <malloc.h>

namespace qn {

void tuneHeapForStreaming() {
    // Blocks up to 4 MiB come from the heap; up to 16 MiB of free space stays at its top before it is returned.
    // Setting the trim threshold alone would fix the mapping threshold at its 128 KiB default, which is worse.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

} // namespace qn
