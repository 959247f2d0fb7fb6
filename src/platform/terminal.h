// The terminal behind the process's standard streams.
#pragma once

enum class TStdStream { kOutput, kError };

// True when the stream is a terminal.
bool StreamIsTerminal(TStdStream stream);

// The width of the stream's terminal in columns: the terminal's own size,
// else $COLUMNS when it holds a positive number, else 0 (not a terminal, or
// the width is unknown). Asked again on every call, so a resized window
// counts at once.
int TerminalColumns(TStdStream stream);
