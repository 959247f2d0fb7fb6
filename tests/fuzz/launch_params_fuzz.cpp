// Fuzz target for the parameter string and the embedded parameter blocks.
// The first byte picks: even, the rest is a parameter string as UTF-16 code
// units (two bytes each, little-endian); odd, the rest is one parameter
// block's bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/exe_attach.h"
#include "app/launch_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    std::u16string text;
    for (size_t i = 1; i + 1 < size; i += 2) {
      text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
    TLaunchParams params;
    int32_t proxy_type = 0;
    try {
      ParseLaunchParams(text, params, proxy_type);
    } catch (const std::invalid_argument&) {
    }
    if (proxy_type != 0 && proxy_type != 1) __builtin_trap();
    return 0;
  }
  const std::string_view block(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const std::string payload = ExeAttachPayload(block);
    if (payload.size() > kExeAttachPayloadAreaSize) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
