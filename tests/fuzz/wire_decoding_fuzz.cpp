// Fuzz target for the readers of the named-stream container and the
// string-list stream, and the header-field decoding. The first byte picks
// the reader; the rest is its input. What a reader accepts must come back
// byte for byte when written out again with the launcher's writers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pack/compression.h"
#include "pack/my_streams.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"
#include "wire_decoding.h"

namespace {

void Container(const std::string& bytes) {
  TContainerEntries entries;
  std::string error;
  if (!ParseContainer(bytes, &entries, &error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  TMyStreams streams;
  for (const auto& [name, data] : entries) {
    TMemoryStream entry(data);
    streams.AddStream(Utf8ToWide(name), &entry);
  }
  // Names that are empty, or not UTF-8, do not survive the round trip.
  for (const auto& [name, data] : entries) {
    if (name.empty() || WideToUtf8(Utf8ToWide(name)) != name) return;
  }
  TMemoryStream written;
  streams.WriteTo(written);
  if (written.Bytes() != bytes) __builtin_trap();
}

void StringList(const std::string& bytes) {
  std::vector<std::string> strings;
  std::string error;
  if (!ParseStringList(bytes, &strings, &error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  TMemoryStream written;
  WriteStringList(strings, written);
  if (written.Bytes() != bytes) __builtin_trap();
}

void HeaderField(const std::string& bytes) {
  std::string plain;
  std::string error;
  if (!DecodeHeaderField(bytes, &plain, &error) && error.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Container(bytes);
      break;
    case 1:
      StringList(bytes);
      break;
    default:
      HeaderField(bytes);
      break;
  }
  return 0;
}
