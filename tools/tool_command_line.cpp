/*
 * Parses tool arguments into flags, valued options and operands, and turns the outcome into the
 * output and exit statuses both tools share. ReadCommandLine fetches the program's arguments,
 * drops the program name and parses the rest; on help or version it prints to standard output and
 * reports status 0, on wrong usage it prints the error and the usage and reports status 2. Fail,
 * Warn and Usage print with the tool's name as prefix.
 */
#include "tools/tool_command_line.h"

#include <cstdio>
#include <utility>

#include "corvane_version.h"
#include "platform/console.h"

TToolParse ParseToolCommandLine(const std::vector<std::string>& args, const TToolOptions& options,
                                TToolCommandLine* line, std::string* error) {
  *line = TToolCommandLine();
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is an operand, as is everything after "--"; options may come
    // between operands, so "a --force b" gives operands a and b.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      line->operands.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      return TToolParse::kHelp;
    } else if (arg == "--version" || arg == "-V") {
      return TToolParse::kVersion;
    } else if (options.flags.count(arg) != 0) {
      line->flags.insert(arg);
    } else if (options.valued.count(arg) != 0) {
      if (i + 1 >= args.size()) {
        *error = "option '" + arg + "' needs a value";
        return TToolParse::kWrongUsage;
      }
      // A repeated valued option keeps its last value; the value is taken as it stands, even when
      // it begins with '-'.
      line->values[arg] = args[++i];
    } else {
      *error = "unrecognized option '" + arg + "'";
      return TToolParse::kWrongUsage;
    }
  }
  return TToolParse::kRun;
}

TToolProgram::TToolProgram(std::string name, std::string usage)
    : name_(std::move(name)), usage_(std::move(usage)) {}

bool TToolProgram::ReadCommandLine(int argc, const char* const* argv, const TToolOptions& options,
                                   TToolCommandLine* line, int* exit_status) const {
  // On Windows the arguments come from the wide command line: argv holds
  // them in the ANSI code page, which turns Chinese letters into "?" or into
  // bytes that are not UTF-8.
  PrepareConsoleOutput();
  std::vector<std::string> args = ProgramArguments(argc, argv);
  // The first argument is the program name, which is not an operand.
  if (!args.empty()) args.erase(args.begin());
  std::string error;
  switch (ParseToolCommandLine(args, options, line, &error)) {
    case TToolParse::kRun:
      return true;
    case TToolParse::kHelp:
      std::fputs(usage_.c_str(), stdout);
      *exit_status = 0;
      return false;
    case TToolParse::kVersion:
      std::fputs(VersionText(name_).c_str(), stdout);
      *exit_status = 0;
      return false;
    case TToolParse::kWrongUsage:
      std::fprintf(stderr, "%s: %s\n", name_.c_str(), error.c_str());
      *exit_status = Usage();
      return false;
  }
  // Reached only for a value outside the four enumerators.
  return false;
}

int TToolProgram::Fail(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", name_.c_str(), message.c_str());
  return 1;
}

void TToolProgram::Warn(const std::string& message) const {
  std::fprintf(stderr, "%s: warning: %s\n", name_.c_str(), message.c_str());
}

int TToolProgram::Usage() const {
  std::fputs(usage_.c_str(), stderr);
  return 2;
}
