#include "platform/heap.h"

// The Windows process heap is shared by all threads already.
void ShareHeapWithNewThreads() {}
