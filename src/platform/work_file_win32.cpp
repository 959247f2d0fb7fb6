#include <windows.h>

#include "platform/win32_text.h"
#include "platform/work_file.h"

bool WorkPathTaken(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(WinText(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A junction or link counts as taken even when it leads to a folder.
  return !(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

double LocalTimeOfDay() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const double seconds =
      now.wHour * 3600.0 + now.wMinute * 60.0 + now.wSecond + now.wMilliseconds / 1000.0;
  const double fraction = seconds / 86400.0;
  return fraction < 1.0 ? fraction : 0.999999999;
}

uint64_t CurrentThreadNumber() { return GetCurrentThreadId(); }
