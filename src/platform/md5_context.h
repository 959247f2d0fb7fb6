// One MD5 digest in progress over the system's crypto library. Each
// platform's MD5 file (md5_openssl.cpp, md5_win32.cpp) defines these
// members; md5.cpp builds TMd5 and Md5Hex on them.
//
// Every member throws std::runtime_error when the library fails (out of
// memory). One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMd5Size = 16;

class TMd5Context {
 public:
  TMd5Context();
  ~TMd5Context();
  TMd5Context(const TMd5Context&) = delete;
  TMd5Context& operator=(const TMd5Context&) = delete;

  void Update(const void* data, size_t size);
  // The digest's bytes; once, after the last Update.
  void Finish(uint8_t (&digest)[kMd5Size]);

 private:
  void* handle_ = nullptr;  // the library's digest context
};
