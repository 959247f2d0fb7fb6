#include <malloc.h>

#include "platform/heap.h"

void ShareHeapWithNewThreads() { mallopt(M_ARENA_MAX, 1); }
