/*
 * POSIX side of terminal.h: each stream maps to its file descriptor, and the width comes from the
 * TIOCGWINSZ window size, else a positive $COLUMNS, and only when the stream is a terminal.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/decimal.h"
#include "platform/terminal.h"

namespace {

int Descriptor(TStdStream stream) {
  return stream == TStdStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool StreamIsTerminal(TStdStream stream) { return isatty(Descriptor(stream)) == 1; }

int TerminalColumns(TStdStream stream) {
  if (!StreamIsTerminal(stream)) return 0;
  winsize size{};
  // A zero ws_col counts as unknown and falls through to $COLUMNS.
  if (ioctl(Descriptor(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    uint64_t value = 0;
    if (ParseUnsignedDecimal(columns, 9999, value) && value > 0) return static_cast<int>(value);
  }
  return 0;
}
