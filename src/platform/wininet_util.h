// What the two WinINet files (http_transport_win32.cpp, transfer_set_win32.cpp)
// share: the texts of WinINet's errors and the answer's head. Windows only,
// for those two files.
#pragma once

// clang-format off
#include <windows.h>
#include <wininet.h>
// clang-format on

#include <cstdint>
#include <string>

// The system's message for a WinINet or system error code, in the ANSI code
// page, without its closing line break; "WinINet error <code>" when the
// system has none.
std::string WinInetText(DWORD code);

// Some WinINets (wine's) pass socket errors on as they are; the WinINet code
// for the same failure has the message users know.
DWORD AsWinInetCode(DWORD code);

// The answer's status line and header lines, CR LF-ended; empty when there
// are none.
std::string AnswerHead(HINTERNET request);

// The answer's Content-Length, or -1 when it has none (chunked, or up to the
// close).
int64_t AnswerContentLength(HINTERNET request);
