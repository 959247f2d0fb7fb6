#include <malloc.h>

#include "memory_release.h"

namespace {

// Each request allocates and frees buffers on its worker's heap arena (a
// piece and its packed form are about 0.5 MiB each). By default glibc serves
// such sizes with mmap and gives freed memory at the top of an arena back to
// the system, so every request paid system calls and fresh page faults: keep
// them on the heap (a fixed value also stops the allocator from moving it),
// and give free pages back in ReturnFreedMemory instead, every few seconds.
constexpr int kOwnMappingBytes = 32 << 20;
// Free memory at the top of a heap beyond this is given back at once.
constexpr int kTrimThresholdBytes = 8 << 20;

}  // namespace

void ConfigureMemoryRelease() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);     // NOLINT(concurrency-mt-unsafe): one thread yet
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);  // NOLINT(concurrency-mt-unsafe): one thread yet
}

void ReturnFreedMemory() { malloc_trim(0); }
