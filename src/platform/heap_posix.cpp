#include <malloc.h>

#include "platform/heap.h"

namespace {

// Above every block a download asks for (a 512 KiB piece grows its stream to
// 1 MiB; an answer's frame is a little larger than its packed piece).
constexpr int kMapThreshold = 1536 * 1024;
constexpr int kTrimThreshold = 4 * 1024 * 1024;

}  // namespace

// mallopt sets its values under the main heap's lock; a thread that reads
// one unlocked at that moment at worst uses the old value once.
void ShareHeapWithNewThreads() { mallopt(M_ARENA_MAX, 1); }  // NOLINT(concurrency-mt-unsafe)

void KeepPieceBuffersOnTheHeap() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);   // NOLINT(concurrency-mt-unsafe)
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);  // NOLINT(concurrency-mt-unsafe)
}
