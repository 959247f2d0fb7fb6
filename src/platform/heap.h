// The process heap.
#pragma once

// Threads started after this call share the heap of the threads before
// them instead of each taking a heap of its own. With a heap per thread, a
// block freed by one thread stays resident in that thread's heap until the
// same heap needs it again, so a run that passes piece-sized buffers through
// many threads grows by about a piece per thread. For the rest of the
// process; any thread; calling it again changes nothing.
void ShareHeapWithNewThreads();

// Blocks up to a few MiB (answers, inflated pieces, read buffers) are taken
// from the heap and go back to it when freed, and the heap keeps up to
// 4 MiB of freed memory at its end, instead of every piece-sized block being
// mapped from the system and unmapped again when freed: a fresh mapping
// arrives as zeroed pages, one page fault each, and that cost a fresh
// download a large share of its processor time in page faults.
// Keeping much more at the end kept the high-water mark of a burst of
// data answers resident for the rest of the run.
// For the rest of the process; any thread.
void KeepPieceBuffersOnTheHeap();
