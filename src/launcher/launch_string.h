// The launch string handed to the browser, and starting a program with it.
#pragma once

#include <cstdint>
#include <string>

class THeldProgram;

// "CORVANEBOOT=TRUE,BASE=<b64>,PORT=<b64>,...,PROXY_TYPE=<b64>" from
// LaunchParams, ProxyType, the browser folder and the parent's path.
std::u16string BuildLaunchString(const std::u16string& browser_folder,
                                 const std::u16string& parent_exe_name);

// Starts file with parameters as its one argument, without waiting; the
// process identifier, or 0 when it could not be started.
int64_t StartProgram(const std::u16string& file, const std::u16string& parameters,
                     int32_t show_command);
// The same; when it returns 0, reason receives why in the system's words
// (e.g. "Permission denied"), without the program's path; else it is cleared.
int64_t StartProgram(const std::u16string& file, const std::u16string& parameters,
                     int32_t show_command, std::u16string* reason);

// The same for a program held open (platform/process.h): starts exactly the
// held file.
int64_t StartProgram(const THeldProgram& program, const std::u16string& parameters,
                     int32_t show_command, std::u16string* reason);

// The full path of the running program (/proc/self/exe).
std::u16string OwnExecutablePath();
