#include "platform/heap.h"

// The Windows process heap is shared by all threads already.
void ShareHeapWithNewThreads() {}

// The Windows process heap has no such switches; left as it is.
void KeepPieceBuffersOnTheHeap() {}
