/*
 * Helpers that turn WinINet error codes into texts and read parts of a request's answer head
 * through HttpQueryInfoA.
 */
#include <algorithm>

#include "platform/wininet_util.h"

std::string WinInetText(DWORD code) {
  char* buffer = nullptr;
  // Looks in wininet.dll's own message table and in the system's, so both WinINet and system codes
  // get texts.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleA("wininet.dll"), code, 0,
                                 reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? std::string(buffer, n) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "WinINet error " + std::to_string(code);
  return text;
}

// Maps the four socket errors a WinINet may pass through onto WinINet's codes for the same
// failure; every other code is returned as is.
DWORD AsWinInetCode(DWORD code) {
  switch (code) {
    case WSAETIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case WSAECONNREFUSED:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case WSAECONNABORTED:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case WSAECONNRESET:
      return ERROR_INTERNET_CONNECTION_RESET;
    default:
      return code;
  }
}

std::string AnswerHead(HINTERNET request) {
  DWORD size = 0;  // asked first, with no buffer
  // The first call, with no buffer, only reports the size needed; the second fills the block, and
  // the size it then reports trims the block to what was written.
  HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &size, nullptr);
  if (size == 0) return std::string();
  std::string block(size, '\0');
  if (!HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, block.data(), &size, nullptr)) {
    return std::string();
  }
  block.resize(std::min<size_t>(size, block.size()));
  return block;
}

int64_t AnswerContentLength(HINTERNET request) {
  char text[32] = {};
  // One byte short of the buffer, so the text always has room for its terminator.
  DWORD size = sizeof(text) - 1;
  if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) return -1;
  int64_t value = 0;
  for (DWORD i = 0; i < size; ++i) {
    // The bound keeps value * 10 + 9 within int64_t; any non-digit or overflow gives -1, e.g.
    // "1234" gives 1234 and "12a" gives -1.
    if (text[i] < '0' || text[i] > '9' || value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return size > 0 ? value : -1;
}
