// TMemoryStream: the stream in memory (TStream: base/stream.h).
//
// TMemoryStream keeps its bytes in memory and exposes them;
// every request body, answer body and container entry is one.
// TFileStream (platform/file_stream.h) is the stream over a work file.
//
// Errors: reads past the end simply deliver fewer bytes; ReadBuffer and
// WriteBuffer, and every operation of a file stream that the file system
// refuses, throw EStreamError carrying a message.
#pragma once

#include <cstdint>
#include <string>

#include "base/stream.h"

class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override;
  void SetSize(int64_t size) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  TMemoryStream* AsMemoryStream() override { return this; }

  // Empties the stream: size 0, position 0, memory released.
  void Clear();
  // The bytes, exposed directly; valid until the next change of size.
  char* Memory() { return bytes_.data(); }
  const char* Memory() const { return bytes_.data(); }
  const std::string& Bytes() const { return bytes_; }
  // Takes the bytes out, leaving the stream empty.
  std::string TakeBytes();
  // Replaces the whole content with the given file's bytes (position 0).
  // Throws EStreamError when the file cannot be read.
  void LoadFromFile(const std::u16string& path);

 private:
  std::string bytes_;
  int64_t position_ = 0;
};
