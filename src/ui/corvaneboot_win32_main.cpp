// corvaneboot.exe: the launcher window on Windows.
//
//   corvaneboot [PARAMETER-STRING]
//   corvaneboot --help | --version
//
// Without an argument the parameter string comes from the program's embedded
// parameter blocks. With host and port known the start sequence runs by
// itself as soon as the window is shown. --help and --version print and
// exit without opening a window; any other argument starting with "--" is
// refused with exit status 64.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "base/utf.h"
#include "corvane_version.h"
#include "launcher/start_up.h"
#include "platform/console.h"
#include "ui/launcher_log.h"
#include "ui/main_window_win32.h"

namespace {

constexpr int kUsageStatus = 64;

std::string Usage() {
  std::string log = TLauncherLog::DefaultPath();
  std::replace(log.begin(), log.end(), '/', '\\');
  if (log.empty()) log = "the launcher's log";
  return "usage: corvaneboot [PARAMETER-STRING]\n"
         "Shows the launcher window, brings the browser Nimbara.exe up to date from the\n"
         "server the parameter string names and starts it. Without PARAMETER-STRING\n"
         "the string comes from the parameter blocks embedded in this program.\n"
         "\n"
         "  -h, --help       show this help and exit\n"
         "  -V, --version    show the version and exit\n"
         "\n"
         "PARAMETER-STRING, every field ending in \"$\":\n"
         "  host$port$[*DIR*folder$][*PROXY*$]module$company$login id$password$\n"
         "Failures are also written to " +
         log + ".\n";
}

// The parameter string as the window will read it, for explaining it.
std::u16string ParameterString(const std::u16string& first_argument) {
  if (!first_argument.empty()) return first_argument;
  try {
    return ReadAttachedParams();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  // From the wide command line, so that no character is lost to the ANSI
  // code page.
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  if (args.size() > 1) {
    const std::string& arg = args[1];
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::fputs(VersionText("corvaneboot").c_str(), stdout);
      return 0;
    }
    if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "corvaneboot: unrecognized option '%s'\nusage: corvaneboot [PARAMETER-STRING]\n"
                   "Try 'corvaneboot --help' for more information.\n",
                   arg.c_str());
      return kUsageStatus;
    }
  }

  // The data folder exists from the start, before the window opens.
  PrepareDataFolder();

  const std::u16string first_argument = args.size() > 1 ? Utf8ToWide(args[1]) : std::u16string();
  TMessageBoxSink messages;
  LoadLaunchParams(first_argument, messages);
  TLauncherLog log(TLauncherLog::DefaultPath(), "corvaneboot");
  log.Write(LaunchParamsLogText(LaunchParams, ProxyType));

  TCorvaneBootMainForm form;
  form.SetLog(&log);
  std::string error;
  if (!form.Create(error)) {
    std::fprintf(stderr, "corvaneboot: %s\n", error.c_str());
    log.Write("failure: " + error);
    return 1;
  }
  form.SetParameterProblem(Utf8ToWide(ParameterStringProblem(ParameterString(first_argument))));
  form.FillFromLaunchParams(LaunchParams, ProxyType);
  return form.Run();
}
