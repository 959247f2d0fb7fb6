#include <malloc.h>

#include "platform/heap.h"

namespace {

// Above every block a download asks for (a 512 KiB piece grows its stream to
// 1 MiB; an answer's frame is a little larger than its packed piece).
constexpr int kMapThreshold = 1536 * 1024;
constexpr int kTrimThreshold = 4 * 1024 * 1024;

}  // namespace

void ShareHeapWithNewThreads() { mallopt(M_ARENA_MAX, 1); }

void KeepPieceBuffersOnTheHeap() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}
