// TStream: the byte sequence every layer of the system passes around.
//
// A stream has a size and a position and can be read, written, positioned
// and resized. The memory stream (pack/stream.h) and the file stream
// (platform/file_stream.h) implement it.
//
// Errors: reads past the end simply deliver fewer bytes; ReadBuffer and
// WriteBuffer, and every operation an implementation cannot carry out,
// throw EStreamError carrying a message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMemoryStream;

class TStream {
 public:
  virtual ~TStream() = default;

  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  // Any position from 0 on is allowed; a write past the end grows the stream.
  virtual void SetPosition(int64_t position) = 0;
  // Cuts or extends (with zero bytes) the stream; the position is kept but
  // lowered to the new size when it lies beyond it.
  virtual void SetSize(int64_t size) = 0;
  // Reads up to count bytes at the position and advances it; returns the
  // number of bytes read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes at the position and advances it; returns count or
  // throws EStreamError.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;

  // The memory stream behind this object, or nullptr for any other stream.
  // Operations that treat a memory destination specially ask this.
  virtual TMemoryStream* AsMemoryStream() { return nullptr; }

  // Reads exactly count bytes or throws EStreamError("Stream read error").
  void ReadBuffer(void* buffer, int64_t count);
  // Writes exactly count bytes or throws EStreamError("Stream write error").
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position on (count 0: the whole source
  // from its start) to this stream's position; throws when source runs short.
  int64_t CopyFrom(TStream& source, int64_t count);
};
