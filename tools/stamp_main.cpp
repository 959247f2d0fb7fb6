// corvaneboot-stamp: the deployer's tool for the embedded parameter blocks.
//
//   corvaneboot-stamp INPUT OUTPUT PARAMETER-STRING
//   corvaneboot-stamp --show FILE
//
// Exit status: 0 done, 1 refused or failed (message on standard error),
// 2 wrong usage.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tools/parameter_stamp.h"

namespace {

constexpr char kUsage[] =
    "usage: corvaneboot-stamp INPUT OUTPUT PARAMETER-STRING\n"
    "       corvaneboot-stamp --show FILE\n"
    "Writes OUTPUT, a copy of the launcher program INPUT whose embedded parameter\n"
    "blocks carry PARAMETER-STRING (UTF-8, at most 485 bytes), or shows the\n"
    "parameter string FILE carries and how the launcher parses it.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "corvaneboot-stamp: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsoleOutput();
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string error;
  if (args.size() == 3 && args[1] == "--show") {
    std::string report;
    if (!ShowFile(args[2], report, error)) return Fail(error);
    std::fputs(report.c_str(), stdout);
    return 0;
  }
  if (args.size() == 4 && args[1].compare(0, 2, "--") != 0) {
    if (!StampFile(args[1], args[2], args[3], error)) return Fail(error);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
