// Where a window program on Windows shows what it has to say before any
// window opens (--help, --version, a refused option): a program of the
// window subsystem is given no console of its own.
#pragma once

#include <string>

// Shows text (UTF-8) where its user can see it: on the standard handle the
// program was given (standard error when refused), when it has one (a
// file, a pipe, a console); else on the console of the program that
// started it (AttachConsole(ATTACH_PARENT_PROCESS), a command prompt);
// else in a message box, an error box when refused. Main thread.
void ShowProgramText(const std::string& text, bool refused);
