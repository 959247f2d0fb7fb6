// corvaneboot-stamp: the deployer's tool for the embedded parameter blocks.
//
//   corvaneboot-stamp [--force] INPUT OUTPUT PARAMETER-STRING
//   corvaneboot-stamp --show FILE
//
// Exit status: 0 done, 1 refused or failed (message on standard error),
// 2 wrong usage.

#include <cstdio>
#include <string>
#include <vector>

#include "corvane_version.h"
#include "tools/parameter_stamp.h"

namespace {

constexpr char kUsage[] =
    "usage: corvaneboot-stamp [--force] INPUT OUTPUT PARAMETER-STRING\n"
    "       corvaneboot-stamp --show FILE\n"
    "Writes OUTPUT, a copy of the launcher program INPUT whose embedded parameter\n"
    "blocks carry PARAMETER-STRING (UTF-8, at most 485 bytes), or shows the\n"
    "parameter string FILE carries and how the launcher parses it.\n"
    "\n"
    "A string that cannot work is refused: an empty host, a host holding \":\" or\n"
    "\"/\", a port that is not a number from 1 to 65535, a module outside 0..18.\n"
    "  --force      stamp such a string all the same\n"
    "  --show FILE  print the parameter string FILE carries\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "A password in the string is stored in clear text in OUTPUT.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "corvaneboot-stamp: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool force = false;
  bool show = false;
  std::vector<std::string> operands;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::fputs(VersionText("corvaneboot-stamp").c_str(), stdout);
      return 0;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--show") {
      show = true;
    } else {
      std::fprintf(stderr, "corvaneboot-stamp: unrecognized option '%s'\n", arg.c_str());
      return Usage();
    }
  }

  std::string error;
  if (show) {
    if (operands.size() != 1 || force) return Usage();
    std::string report;
    if (!ShowFile(operands[0], report, error)) return Fail(error);
    std::fputs(report.c_str(), stdout);
    return 0;
  }
  if (operands.size() != 3) return Usage();
  const std::string& input = operands[0];
  const std::string& output = operands[1];
  const std::string& parameter = operands[2];

  // Whether the string fits comes first; then whether it can work.
  std::vector<std::string> payloads;
  if (!SplitParameterString(parameter, payloads, error)) return Fail(error);
  if (!CheckStampParameter(parameter, error)) {
    if (!force) return Fail(error + " (--force stamps it all the same)");
    std::fprintf(stderr, "corvaneboot-stamp: warning: %s; stamped all the same (--force)\n",
                 error.c_str());
  }
  if (!StampFile(input, output, parameter, error)) return Fail(error);
  if (StampParameterHasPassword(parameter))
    std::fprintf(stderr,
                 "corvaneboot-stamp: warning: the password is stored in clear text in %s; "
                 "anyone who can read the file can read it\n",
                 output.c_str());
  return 0;
}
