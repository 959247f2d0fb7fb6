/*
 * Writes the request log. Each line is built whole, then handed to write() on a descriptor held in
 * an atomic, so writer threads take no lock. OpenLogFile moves the log from standard error to a
 * file on the first call, and on later calls swaps the file underneath the same descriptor number;
 * only these openings are serialised by open_mutex.
 */
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/mutex.h"
#include "server_log.h"

namespace {

// Where lines go. Set once from standard error to a descriptor of our own;
// a reopening replaces what that descriptor refers to (dup2 is atomic), so
// a writer never sees a closed or reused number.
std::atomic<int> log_fd{STDERR_FILENO};
// Serialises the openings; the writers need no lock.
TMutex open_mutex;

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  // Milliseconds are taken once and split, so the seconds and the ".mmm" part come from the same
  // instant: a count ending in ...345 prints ".345Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const time_t seconds = static_cast<time_t>(ms.count() / 1000);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ms.count() % 1000));
  return buffer;
}

void WriteLine(std::string line) {
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // Loops on partial writes; a line usually goes out in one write() but may take several.
  while (left > 0) {
    const ssize_t n = write(log_fd.load(), p, left);
    if (n <= 0) return;  // a closed standard error only loses the log
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

bool OpenLogFile(const std::string& path, std::string* error) {
  TMutexLock lock(open_mutex);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot open the log file " + path + ": " + ErrnoText(errno);
    return false;
  }
  // The first opening keeps standard error open and just points the log at the new descriptor;
  // later ones overwrite that descriptor in place.
  if (log_fd.load() == STDERR_FILENO) {
    log_fd = fd;
    return true;
  }
  // dup3 makes the existing log number refer to the new file, and the temporary descriptor is
  // closed. For example, a first call gives log number 5; a second opens 7, duplicates it onto 5
  // and closes 7. On failure the old file stays the log.
  const bool replaced = dup3(fd, log_fd.load(), O_CLOEXEC) >= 0;
  if (!replaced) *error = "cannot reopen the log file " + path + ": " + ErrnoText(errno);
  close(fd);
  return replaced;
}

std::string EscapeLogText(const std::string& text, bool blank_too) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes, DEL and, for commands, the blank become \xNN, e.g. command "A B" is logged as
    // "A\x20B", so the command stays one field.
    if (c < 0x20 || c == 0x7F || (blank_too && c == ' ')) {
      char buffer[8];
      snprintf(buffer, sizeof(buffer), "\\x%02X", c);
      out += buffer;
    } else if (!blank_too && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (blank_too && c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void LogRequest(const std::string& peer, const std::string& command, bool ok,
                const std::string& error_text, size_t payload_bytes, double ms) {
  // The command is cut to 200 bytes and the error text to 2000 bytes before escaping, so escaping
  // may still make them longer; an empty peer or command prints "-".
  std::string line = UtcNow() + " " + (peer.empty() ? "-" : peer) + " " +
                     (command.empty() ? "-" : EscapeLogText(command.substr(0, 200), true)) + " ";
  line += ok ? "ok" : "error=\"" + EscapeLogText(error_text.substr(0, 2000), false) + "\"";
  char tail[64];
  snprintf(tail, sizeof(tail), " %zu %.3fms", payload_bytes, ms);
  line += tail;
  WriteLine(std::move(line));
}

// Escaped like an error text, so a newline inside the text becomes \x0A and the entry stays one
// line.
void LogLine(const std::string& text) { WriteLine(UtcNow() + " " + EscapeLogText(text, false)); }
