// corvaneboot-stamp: the deployer's tool for the embedded parameter blocks.
//
//   corvaneboot-stamp [--force] INPUT OUTPUT PARAMETER-STRING
//   corvaneboot-stamp [--force] --publisher-key BASE64 INPUT OUTPUT [PARAMETER-STRING]
//   corvaneboot-stamp --show FILE
//
// Exit status: 0 done, 1 refused or failed (message on standard error),
// 2 wrong usage.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/parameter_stamp.h"
#include "tools/tool_command_line.h"

namespace {

// Printed to standard output for --help and to standard error by Usage on wrong use.
constexpr char kUsage[] =
    "usage: corvaneboot-stamp [--force] INPUT OUTPUT PARAMETER-STRING\n"
    "       corvaneboot-stamp [--force] --publisher-key BASE64 INPUT OUTPUT [PARAMETER-STRING]\n"
    "       corvaneboot-stamp --show FILE\n"
    "Writes OUTPUT, a copy of the launcher program INPUT whose embedded parameter\n"
    "blocks carry PARAMETER-STRING (UTF-8, at most 485 bytes) and, with\n"
    "--publisher-key, whose publisher key block carries the public key text that\n"
    "corvaneboot-sign keygen printed (without PARAMETER-STRING the parameter blocks\n"
    "stay as they are). --show prints the parameter string FILE carries, how the\n"
    "launcher parses it, and its publisher key.\n"
    "\n"
    "A string that cannot work is refused: an empty host, a host holding \":\" or\n"
    "\"/\", a port that is not a number from 1 to 65535, a module outside 0..18.\n"
    "  --force               stamp such a string all the same\n"
    "  --publisher-key TEXT  the publisher's public key (corvaneboot-sign keygen)\n"
    "  --show FILE           print the parameter string and key FILE carries\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "A password in the string is stored in clear text in OUTPUT. *DIR*folder$ names\n"
    "the base folder below which the browser is kept; *PROXY*$ connects directly,\n"
    "without the system's proxy settings.\n"
    "Exit status: 0 done, 1 refused or failed, 2 wrong usage.\n";

const TToolProgram kProgram("corvaneboot-stamp", kUsage);

}  // namespace

int main(int argc, char** argv) {
  TToolCommandLine line;
  int exit_status = 0;
  // --force and --show are flags (the FILE of --show is an operand); --publisher-key takes the
  // following argument as its value.
  if (!kProgram.ReadCommandLine(argc, argv, {{"--force", "--show"}, {"--publisher-key"}}, &line,
                                &exit_status)) {
    return exit_status;
  }
  const bool force = line.Has("--force");
  const bool show = line.Has("--show");
  std::optional<std::string> publisher_key;
  if (const std::string* key = line.Value("--publisher-key")) publisher_key = *key;
  const std::vector<std::string>& operands = line.operands;

  std::string error;
  if (show) {
    // --show takes exactly one operand and no other option.
    if (operands.size() != 1 || force || publisher_key) return kProgram.Usage();
    std::string report;
    if (!ShowFile(operands[0], report, error)) return kProgram.Fail(error);
    std::fputs(report.c_str(), stdout);
    return 0;
  }
  // With a publisher key the parameter string may be left out: the parameter
  // blocks then stay as the input has them.
  if (operands.size() != 3 && !(publisher_key && operands.size() == 2)) return kProgram.Usage();
  const std::string& input = operands[0];
  const std::string& output = operands[1];
  const std::optional<std::string> parameter =
      operands.size() == 3 ? std::optional<std::string>(operands[2]) : std::nullopt;

  if (parameter) {
    // Whether the string fits comes first; then whether it can work.
    std::vector<std::string> payloads;
    // Splitting first makes an over-long or non-UTF-8 string fail even with --force; only the
    // later soundness check can be overridden.
    if (!SplitParameterString(*parameter, payloads, error)) return kProgram.Fail(error);
    if (!CheckStampParameter(*parameter, error)) {
      if (!force) return kProgram.Fail(error + " (--force stamps it all the same)");
      kProgram.Warn(error + "; stamped all the same (--force)");
    }
  }
  // Without a publisher key three operands were required above, so *parameter is set here.
  const bool stamped = publisher_key ? StampFile(input, output, parameter, *publisher_key, error)
                                     : StampFile(input, output, *parameter, error);
  if (!stamped) return kProgram.Fail(error);
  // The password warning comes only after the output was written.
  if (parameter && StampParameterHasPassword(*parameter))
    kProgram.Warn("the password is stored in clear text in " + output +
                  "; anyone who can read the file can read it");
  return 0;
}
