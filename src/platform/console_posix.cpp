/*
 * Passes argv through unchanged and leaves the console as it is.
 */
#include "platform/console.h"

std::vector<std::string> ProgramArguments(int argc, const char* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void PrepareConsoleOutput() {}
