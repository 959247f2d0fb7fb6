// What a terminal program needs from the platform besides platform/terminal.h:
// its arguments as UTF-8 and a console that shows UTF-8.
#pragma once

#include <string>
#include <vector>

// The program's arguments, argv[0] included, as UTF-8 texts. On Windows they
// come from the wide command line, so no character is lost to the ANSI code
// page; elsewhere they are argv as given.
std::vector<std::string> ProgramArguments(int argc, const char* const* argv);

// Makes a console show the UTF-8 the programs write (Windows: the console's
// output code page becomes UTF-8); nothing elsewhere.
void PrepareConsoleOutput();
