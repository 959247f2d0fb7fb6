// The terminal front end: the launcher's entry and start sequence without a
// window, for machines without a display and for scripts.
//
//   corvaneboot-cli [OPTION]... [PARAMETER-STRING]
//
// Standard output receives the address, port, module and company code, one
// "name：value" line each (UTF-8). Standard error receives the "mPARA_STR:"
// message (three lines), the message line and status texts as lines, what
// is wrong with a parameter string, the cause of a failure, the progress
// line (redrawn in place on a terminal, a line at every tenth otherwise)
// and the download's summary. Every run is also written to the launcher's
// log (ui/launcher_log.h).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pack/progress.h"
#include "ui/exit_status.h"
#include "ui/launcher_log.h"

// The one line said when the program carries no publisher key.
inline constexpr char16_t kPublicationsNotChecked[] = u"未設定發行者公鑰：不檢查發行簽章";

struct TCliOptions {
  bool help = false;
  bool version = false;
  bool check = false;     // only ask whether an update is due
  bool no_start = false;  // bring the browser up to date, do not start it
  bool quiet = false;     // print failures only
  std::string parameter;  // the parameter string; empty: the embedded blocks
};

// Reads the arguments after the program name, GNU style: long options,
// -h, -V and -q (also bundled, "-qV"), "--" ending the options; at most one
// parameter string. False with error for an unknown option or a second
// parameter string.
bool ParseCliArguments(const std::vector<std::string>& args, TCliOptions& options,
                       std::string& error);

// The --help text; it names log_path, the launcher's log, when that is not
// empty.
std::string CliUsage(const std::string& log_path);

// Where the front end writes. columns: the width of standard error's
// terminal (0 unknown); asked at every redraw.
struct TCliOutput {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  std::function<int()> columns;
};

// Runs corvaneboot-cli with args (argv[1]...): options, launch parameters,
// then the start sequence once (or --check's question). cancel is the
// terminating flag (set from the SIGINT handler). Returns the exit status.
int RunCliFrontEnd(const std::vector<std::string>& args, const TCliOutput& output,
                   TCancelToken& cancel, TLauncherLog& log);
