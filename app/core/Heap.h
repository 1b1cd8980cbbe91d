#pragma once

namespace qn {

// Tunes the C allocator for streaming: the megabyte-sized buffers a transfer allocates and frees many times a
// second are reused from the heap instead of being mapped, unmapped and faulted in afresh every time (without
// this a 1 GiB receive spends about a third of its time in page faults). Call once, first thing in main.
void tuneHeapForStreaming();

} // namespace qn
