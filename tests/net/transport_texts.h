// The texts the HTTP transport gives for the failures the link tests provoke.
// On Windows they are the system's messages for the WinINet error codes (so
// they read as the installed system words them); elsewhere the transport's
// own causes.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#include <wininet.h>

// The system's message for a WinINet or Windows error code, without its
// closing line break.
inline std::string WinInetMessage(DWORD code) {
  char buffer[512] = {};
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleA("wininet.dll"), code, 0, buffer, sizeof(buffer), nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}
#endif
