#include <unistd.h>

#include "platform/console.h"

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool ErrorOutputIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void PrepareConsoleOutput() {}
