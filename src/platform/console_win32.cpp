// windows.h comes first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "base/utf.h"
#include "platform/console.h"
#include "platform/win32_text.h"

std::vector<std::string> ProgramArguments(int argc, const char* const* argv) {
  int count = 0;
  // Parses the process's own wide command line; argc and argv are used only when parsing fails.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(WideToUtf8(FromWinText(wide[i])));
  // The whole array is one allocation, freed once.
  LocalFree(wide);
  return arguments;
}

void PrepareConsoleOutput() {
  // Only a process with a console attached switches its output code page.
  if (GetConsoleWindow() != nullptr) SetConsoleOutputCP(CP_UTF8);
}
