// The command line of corvane-server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server_types.h"

// What the program's command line holds: the server's options (with the
// configuration file applied) and the program's own switches.
struct TServerProgramOptions {
  TServerOptions server;
  std::string config_file;  // from --config, empty when none
  bool help = false;
  bool version = false;
  bool check_config = false;
};

// The text printed by --help.
std::string ServerUsageText();

// Parses the arguments after the program name into *options (which keeps its
// defaults for options not given). *help is set by --help. False with a
// message naming the offending option on any bad option or value; --root is
// required unless --help is given.
bool ParseServerOptions(const std::vector<std::string>& args, TServerOptions* options, bool* help,
                        std::string* error);

// Parses the program's arguments: the defaults, then the configuration file
// named by --config, then the command line (so the command line wins). With
// --help or --version nothing else is checked. False with a message naming
// the option, or the file and line of the configuration.
bool ParseServerProgramOptions(const std::vector<std::string>& args, TServerProgramOptions* out,
                               std::string* error);

// Applies a configuration file's text: one "name = value" per line, the
// option names with or without their "--", blanks around either side
// ignored, "#" to the end of the line a comment; a switch takes true/false
// (yes/no, on/off, 1/0) or stands alone. A value that starts with a double
// or single quote must end with the same one; both are dropped, "#" between
// them is no comment, and a backslash keeps that quote or a backslash
// inside (any other backslash stands for itself). Quotes inside an unquoted
// value are kept; one at its end alone is refused. The text must be UTF-8
// without control characters (C0 or C1) but tab (a leading byte-order mark
// and "\r" line ends are fine). Stops at the first fault, with
// "FILE:LINE: message" in *error; options already applied from earlier
// lines stay in *options.
bool ApplyConfigText(const std::string& text, const std::string& file_name, TServerOptions* options,
                     std::string* error);

// "1048576", "512K", "256M", "2G" (binary multiples; also KiB/MiB/GiB).
bool ParseByteCount(const std::string& text, int64_t* bytes);
// The shortest text ParseByteCount reads back as bytes: "256M", "1536K", "100".
std::string ByteCountText(int64_t bytes);
