/*
 * Defines the exact-count read and write helpers and a chunked copy built on them.
 */
#include "base/stream.h"

#include <algorithm>
#include <vector>

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count <= 0) return;
  if (Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count <= 0) return;
  if (Write(buffer, count) != count) throw EStreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // Copies through a buffer of at most 1 MiB. For example, 2.5 MiB moves as 1 MiB, 1 MiB and 0.5
  // MiB, and ReadBuffer throws if the source runs short.
  constexpr int64_t kChunk = 1 << 20;
  std::vector<char> buffer(static_cast<size_t>(std::min(count, kChunk)));
  int64_t left = count;
  while (left > 0) {
    const int64_t n = std::min(left, kChunk);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}
