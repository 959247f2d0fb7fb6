/*
 * Reads environment variables as wide text, growing the buffer until the value fits.
 */
#include <windows.h>

#include <vector>

#include "platform/environment.h"
#include "platform/win32_text.h"

std::u16string EnvironmentVariable(const char* name) {
  std::wstring wide_name;
  // Each byte of the name becomes the code unit of the same value.
  for (const char* p = name; *p; ++p)
    wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  std::vector<wchar_t> buffer(256);
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    // A missing variable and an empty one both give an empty text.
    if (n == 0) return std::u16string();
    if (n < buffer.size()) return FromWinText(buffer.data(), n);
    // n was the size needed, terminator included, so the next try fits unless the value grew.
    buffer.resize(n);
  }
}

std::u16string HomeFolder() { return EnvironmentVariable("USERPROFILE"); }
