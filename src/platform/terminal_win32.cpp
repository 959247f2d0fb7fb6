/*
 * Windows side of terminal.h: a stream is a terminal when its handle has a console mode, and its
 * width is the console window's.
 */
#include <windows.h>

#include "platform/terminal.h"

namespace {

HANDLE Handle(TStdStream stream) {
  return GetStdHandle(stream == TStdStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool StreamIsTerminal(TStdStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(Handle(stream), &mode) != 0;
}

int TerminalColumns(TStdStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!StreamIsTerminal(stream) || !GetConsoleScreenBufferInfo(Handle(stream), &info)) return 0;
  // The window's edges are inclusive, so Left 0 and Right 79 give 80 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 0;
}
