/*
 * Builds the --help text and handles the steps that run before any window opens.
 * WindowOptionOutcome turns args[1] into a decision without printing anything: help, version, a
 * refused long option, or no option at all. WindowOptionEnds prints that decision and passes back
 * the exit status. WindowParameterProblem reports what is wrong with the parameter string,
 * converted to UTF-16 for the window.
 */
#include "ui/window_entry.h"

#include <cstdio>
#include <exception>

#include "app/launch_params.h"
#include "base/utf.h"

std::string WindowUsage(const std::string& log_path, const std::string& platform_note) {
  // The caller's platform_note and kParameterFieldsNote go in right after the parameter string's
  // form. An empty log_path falls back to a generic phrase, so the last sentence is always
  // complete.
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

TWindowOptionEnd WindowOptionOutcome(const std::vector<std::string>& args, const std::string& usage,
                                     const std::string& version) {
  TWindowOptionEnd end;
  // With only the program name in args, the default TWindowOptionEnd comes back: ends false and
  // exit status 0.
  if (args.size() < 2) return end;
  const std::string& arg = args[1];
  if (arg == "--help" || arg == "-h") {
    end.ends = true;
    end.text = usage;
  } else if (arg == "--version" || arg == "-V") {
    end.ends = true;
    end.text = version;
  } else if (arg.rfind("--", 0) == 0) {
    end.ends = true;
    end.refused = true;
    end.exit_status = kWindowUsageStatus;
    end.text = "corvaneboot: unrecognized option '" + arg +
               "'\nusage: corvaneboot [PARAMETER-STRING]\n"
               "Try 'corvaneboot --help' for more information.\n";
  }
  return end;
}

bool WindowOptionEnds(const std::vector<std::string>& args, const std::string& usage,
                      const std::string& version, int& exit_status) {
  const TWindowOptionEnd end = WindowOptionOutcome(args, usage, version);
  if (!end.ends) return false;
  // Refused text goes to standard error; help and version go to standard output.
  std::fputs(end.text.c_str(), end.refused ? stderr : stdout);
  exit_status = end.exit_status;
  return true;
}

std::u16string WindowParameterProblem(const std::u16string& first_argument) {
  // No extra note is passed. The UTF-8 problem text becomes UTF-16, and it stays empty when
  // nothing is wrong.
  return Utf8ToWide(LaunchParamsProblem(first_argument, std::string()));
}
