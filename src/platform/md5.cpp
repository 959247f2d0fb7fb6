// What MD5 does the same on every platform: the digest's text form, over
// the Finish of the platform's file (md5_openssl.cpp, md5_win32.cpp).
#include "platform/md5.h"

std::string TMd5::FinishHex() {
  uint8_t digest[kSize];
  Finish(digest);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kSize * 2);
  for (const uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::string Md5Hex(const void* data, size_t size) {
  TMd5 md5;
  md5.Update(data, size);
  return md5.FinishHex();
}
