// What TFileStream does the same on every platform, over the ReadAt and
// WriteAt of the platform's file (file_stream_posix.cpp, file_stream_win32.cpp).
#include "platform/file_stream.h"

TFileStream::TFileStream(TFileStream&& other) noexcept = default;
TFileStream& TFileStream::operator=(TFileStream&& other) noexcept = default;
TFileStream::~TFileStream() = default;

// On Windows the C runtime's close of the descriptor closes the handle too.
void TFileStream::Close() { fd_.Reset(); }

void TFileStream::SetPosition(int64_t position) {
  if (position < 0) throw EStreamError("Stream position out of range");
  position_ = position;
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (!fd_.Valid() || count <= 0) return 0;
  int64_t done = 0;
  while (done < count) {
    const int64_t n = ReadAt(static_cast<char*>(buffer) + done, count - done, position_ + done);
    if (n == 0) break;
    done += n;
  }
  position_ += done;
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (!fd_.Valid()) throw EStreamError("Stream write error");
  int64_t done = 0;
  while (done < count)
    done += WriteAt(static_cast<const char*>(buffer) + done, count - done, position_ + done);
  position_ += done;
  return done;
}
