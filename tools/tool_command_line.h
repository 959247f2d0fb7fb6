// The command line the deployer's and publisher's programs share: options
// may stand before, between or after the operands, "--" ends the options, a
// lone "-" is an operand, "-h"/"--help" and "-V"/"--version" are answered at once,
// and every message starts with the program's name.
//
// Exit statuses: 0 done, 1 refused or failed, 2 wrong usage.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// The options a program knows besides help and version.
struct TToolOptions {
  std::set<std::string> flags;   // options without a value ("--force")
  std::set<std::string> valued;  // options followed by their value ("--sequence N")
};

struct TToolCommandLine {
  std::set<std::string> flags;                // the flags given
  std::map<std::string, std::string> values;  // valued options given: the last value of each
  std::vector<std::string> operands;

  bool Has(const std::string& option) const {
    return flags.count(option) != 0 || values.count(option) != 0;
  }
  // The value of a valued option, or null when it was not given.
  const std::string* Value(const std::string& option) const {
    const auto it = values.find(option);
    return it == values.end() ? nullptr : &it->second;
  }
};

enum class TToolParse { kRun, kHelp, kVersion, kWrongUsage };

// Reads args (the arguments after the program name) into *line. kWrongUsage
// puts the reason into *error (an unknown option, or an option missing its
// value); help and version win over anything that comes after them.
TToolParse ParseToolCommandLine(const std::vector<std::string>& args, const TToolOptions& options,
                                TToolCommandLine* line, std::string* error);

// The messages and exit statuses of one program.
class TToolProgram {
 public:
  // name: what messages and the version start with; usage: the help text.
  TToolProgram(std::string name, std::string usage);

  // Reads the arguments as UTF-8 (on Windows from the wide command line,
  // argv serving only when that cannot be had). true: the program goes on with *line. false: it
  // ends with *exit_status (help or version printed on standard output: 0; wrong usage explained on
  // standard error: 2).
  bool ReadCommandLine(int argc, const char* const* argv, const TToolOptions& options,
                       TToolCommandLine* line, int* exit_status) const;
  // "<name>: message" on standard error; 1.
  int Fail(const std::string& message) const;
  // "<name>: warning: message" on standard error.
  void Warn(const std::string& message) const;
  // The usage on standard error; 2.
  int Usage() const;

 private:
  std::string name_;
  std::string usage_;
};
