// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on

#include "ui/program_text_win32.h"

#include "base/utf.h"
#include "platform/win32_text.h"

namespace {

// Writes text to handle: as UTF-16 to a console, as its UTF-8 bytes to a
// file or pipe. False when the handle takes nothing.
bool WriteText(HANDLE handle, const std::string& text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = WinText(Utf8ToWide(text));
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) !=
           0;
  }
  return WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
}

}  // namespace

void ShowProgramText(const std::string& text, bool refused) {
  if (WriteText(GetStdHandle(refused ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), text)) return;
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    // The command prompt does not wait for a window program and has shown
    // its prompt already: the text starts on a line of its own.
    const bool shown = WriteText(console, "\n" + text);
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    FreeConsole();
    if (shown) return;
  }
  MessageBoxW(nullptr, WinText(Utf8ToWide(text)).c_str(), L"corvaneboot",
              static_cast<UINT>(MB_OK | (refused ? MB_ICONERROR : MB_ICONINFORMATION)));
}
