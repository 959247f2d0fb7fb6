#include "platform/whole_inflate.h"

// No whole-buffer decoder in the Windows build: answers take the streaming
// path.
bool WholeInflateAvailable() { return false; }

TWholeInflate InflateWhole([[maybe_unused]] const char* in, [[maybe_unused]] size_t in_size,
                           [[maybe_unused]] char* out, [[maybe_unused]] size_t capacity,
                           size_t& in_used, size_t& out_size) {
  in_used = 0;
  out_size = 0;
  return TWholeInflate::kNotAvailable;
}
