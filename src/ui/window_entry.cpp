#include "ui/window_entry.h"

#include <cstdio>
#include <exception>

#include "app/launch_params.h"
#include "base/utf.h"

std::string WindowUsage(const std::string& log_path, const std::string& platform_note) {
  return "usage: corvaneboot [PARAMETER-STRING]\n"
         "Shows the launcher window, brings the browser Nimbara.exe up to date from the\n"
         "server the parameter string names and starts it. Without PARAMETER-STRING\n"
         "the string comes from the parameter blocks embedded in this program.\n"
         "\n"
         "  -h, --help       show this help and exit\n"
         "  -V, --version    show the version and exit\n"
         "\n"
         "PARAMETER-STRING, every field ending in \"$\":\n"
         "  host$port$[*DIR*folder$][*PROXY*$]module$company$login id$password$\n" +
         platform_note + kParameterFieldsNote +
         "\n"
         "Exit status once the window closes: 0 browser started, 1 closed before it\n"
         "was started, 2 server check failed or unusable parameters, 3 download failed,\n"
         "4 browser not started, 5 publication signature refused; 64 wrong usage.\n"
         "Failures are also written to " +
         (log_path.empty() ? std::string("the launcher's log") : log_path) + ".\n";
}

bool WindowOptionEnds(const std::vector<std::string>& args, const std::string& usage,
                      const std::string& version, int& exit_status) {
  if (args.size() < 2) return false;
  const std::string& arg = args[1];
  if (arg == "--help" || arg == "-h") {
    std::fputs(usage.c_str(), stdout);
    exit_status = 0;
    return true;
  }
  if (arg == "--version" || arg == "-V") {
    std::fputs(version.c_str(), stdout);
    exit_status = 0;
    return true;
  }
  if (arg.rfind("--", 0) == 0) {
    std::fprintf(stderr,
                 "corvaneboot: unrecognized option '%s'\nusage: corvaneboot [PARAMETER-STRING]\n"
                 "Try 'corvaneboot --help' for more information.\n",
                 arg.c_str());
    exit_status = kWindowUsageStatus;
    return true;
  }
  return false;
}

std::u16string WindowParameterProblem(const std::u16string& first_argument) {
  return Utf8ToWide(LaunchParamsProblem(first_argument, std::string()));
}
