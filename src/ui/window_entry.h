// The window program's entry steps that come before any window, the same
// for the Qt window (corvaneboot_main.cpp) and the Win32 one
// (corvaneboot_win32_main.cpp). Main thread only.
#pragma once

#include <string>
#include <vector>

// The optional fields of the parameter string, as both programs' --help
// explain them.
inline constexpr char kParameterFieldsNote[] =
    "*DIR*folder$ names the base folder below which the browser is kept; *PROXY*$\n"
    "connects directly, without the system's proxy settings.\n";

// The exit status of a refused option.
inline constexpr int kWindowUsageStatus = 64;

// The --help text. log_path: where failures are written
// (TLauncherLog::DefaultPath; "the launcher's log" when empty);
// platform_note: lines of the platform's own after the parameter string's
// form.
std::string WindowUsage(const std::string& log_path, const std::string& platform_note);

// What an option in args[1] asks for, before any window opens.
struct TWindowOptionEnd {
  bool ends = false;  // the program ends here, with exit_status
  int exit_status = 0;
  std::string text;      // what it shows
  bool refused = false;  // text is an error (standard error, an error box)
};

// --help and -h show usage, --version and -V show version, both with exit
// status 0; any other argument starting with "--" is refused with
// kWindowUsageStatus and a short message. ends is false when args hold no
// option.
TWindowOptionEnd WindowOptionOutcome(const std::vector<std::string>& args, const std::string& usage,
                                     const std::string& version);

// WindowOptionOutcome written out: the text on standard output, or on
// standard error when refused. True with exit_status set when the program
// ends there; false when args hold no option.
bool WindowOptionEnds(const std::vector<std::string>& args, const std::string& usage,
                      const std::string& version, int& exit_status);

// What is wrong with the parameter string the window reads (first_argument,
// or DefaultLaunchParams when it is empty), as SetParameterProblem takes
// it; empty when host and port are usable.
std::u16string WindowParameterProblem(const std::u16string& first_argument);
