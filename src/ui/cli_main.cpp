// corvaneboot-cli: the launcher in a terminal (see ui/cli_front_end.h for
// the options and exit statuses).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "pack/progress.h"
#include "platform/console.h"
#include "platform/terminal.h"
#include "ui/cli_front_end.h"

namespace {

TCancelToken cancel_token;

// Ctrl-C: the download stops at its next step, nothing is started and the
// program ends with 130. A second Ctrl-C ends the program at once.
extern "C" void OnInterrupt(int) {
  cancel_token.Cancel();
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, OnInterrupt);
  PrepareConsoleOutput();
  // UTF-8 arguments also on Windows, where argv is in the ANSI code page.
  const std::vector<std::string> all = ProgramArguments(argc, argv);
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  const TCliOutput output{std::cout, std::cerr, StreamIsTerminal(TStdStream::kError),
                          [] { return TerminalColumns(TStdStream::kError); }};
  TLauncherLog log(TLauncherLog::DefaultPath(), "corvaneboot-cli");
  return RunCliFrontEnd(args, output, cancel_token, log);
}
