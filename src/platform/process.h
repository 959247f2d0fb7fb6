// Starting programs and asking about the running one, at the platform edge.
// (The process queries of platform/process_identity.h are implemented beside
// these, in process_posix.cpp.)
#pragma once

#include <cstdint>
#include <string>

// The full path of the running program's file, or empty.
std::u16string SelfExecutablePath();

// Starts file with argument as its one argument (argv[0] is file), in the
// caller's folder and environment, without waiting for it. A regular file
// without owner execute permission gets it first. On success pid receives
// the process identifier of the started program. False when the program
// could not be started, its exec included (then no child is left behind and
// pid is left alone); error (base/error.h) receives
// "cannot start <path>: <reason>". show_command is the window state the
// program is asked to start in (1: normal); it means something on Windows
// only. On Windows the shell starts the program (ShellExecuteExW, so a
// program that asks for administrator rights gets the consent prompt) and
// pid may be 0 after a success when no process identifier can be read.
bool SpawnProgram(const std::u16string& file, const std::u16string& argument, int64_t& pid,
                  std::string* error = nullptr, int32_t show_command = 1);
