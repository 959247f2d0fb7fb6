// Fuzz target for UnpackStream: a packed stream, plain or marked as large
// data (then decoded through a work file), with an output cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pack/compression.h"
#include "pack/stream.h"

namespace {

constexpr int64_t kOutputCap = 16 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream source(std::string(reinterpret_cast<const char*>(data), size));
  TMemoryStream dest;
  try {
    UnpackStream(source, dest, nullptr, kOutputCap);
  } catch (const ECompressionError&) {
    return 0;
  } catch (const EStreamError&) {
    return 0;
  }
  if (dest.Size() > kOutputCap) __builtin_trap();
  return 0;
}
