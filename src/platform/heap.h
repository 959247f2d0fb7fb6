// The process heap.
#pragma once

// Threads started after this call share the heap of the threads before
// them instead of each taking a heap of its own. With a heap per thread, a
// block freed by one thread stays resident in that thread's heap until the
// same heap needs it again, so a run that passes piece-sized buffers through
// many threads grows by about a piece per thread. For the rest of the
// process; any thread; calling it again changes nothing.
void ShareHeapWithNewThreads();
