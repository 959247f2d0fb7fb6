// Fuzz target for the texts of the file download: the file-time text both
// ways (every time survives a round trip, every accepted text means the time
// it prints back as), the 32-bit number text and the comma text of the
// file-information answer. The input is read as UTF-16 code units (two
// bytes each, little-endian).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sync/download_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    uint64_t time = 0;
    std::memcpy(&time, data, 8);
    uint64_t back = ~time;
    if (!TextToFileTime(FileTimeToText(time), back) || back != time) __builtin_trap();
  }
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  uint64_t time = 0;
  if (TextToFileTime(text, time)) {
    uint64_t again = ~time;
    if (!TextToFileTime(FileTimeToText(time), again) || again != time) __builtin_trap();
  }
  int32_t number = 0;
  if (TextToInt32(text, number)) {
    int32_t again = ~number;
    if (!TextToInt32(ZeroPad(number, 0), again) || again != number) __builtin_trap();
  }
  for (const std::u16string& item : SplitCommaText(text)) {
    if (item.size() > text.size()) __builtin_trap();
  }
  return 0;
}
