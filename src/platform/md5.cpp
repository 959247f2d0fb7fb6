// What MD5 does the same on every platform: the digest's text form, over
// the Finish of the platform's file (md5_openssl.cpp, md5_win32.cpp).
#include "platform/md5.h"

#include "base/coding.h"

std::string TMd5::FinishHex() {
  uint8_t digest[kSize];
  Finish(digest);
  return HexText(std::string_view(reinterpret_cast<const char*>(digest), kSize), THexCase::kUpper);
}

std::string Md5Hex(const void* data, size_t size) {
  TMd5 md5;
  md5.Update(data, size);
  return md5.FinishHex();
}
