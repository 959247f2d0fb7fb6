/*
 * Checks the server settings before serving and sorts what it finds into the problems and notes of
 * a TSettingFindings. CheckServerSettings checks the served folder first. Only when that adds no
 * problem does it go on: to the browser file when there is no mirror host, or, for a mirror, to
 * write access to the served folder. The log file, listening address and memory limits are checked
 * afterwards whatever came before, each adding to the same findings. As root, access() is not
 * enough, so the mode bits for other users are checked too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/scoped_fd.h"
#include "listening_socket.h"
#include "setting_checks.h"

namespace {

constexpr char kBrowserFile[] = "/_WEBPATH/CorvanePage/Nimbara.exe";

// Only the permission and special bits are kept, so at most four octal digits fit the eight-byte
// buffer: a folder's 040755 gives "0755".
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Run as root, access() answers for root: the packaged service runs as a
// user of its own, so what counts is what other users may do.
bool AsRoot() { return geteuid() == 0; }

// The first folder on the way to path (path included when it is a folder)
// that other users cannot search, or empty.
std::string FolderOthersCannotSearch(const std::string& path) {
  std::string at;
  size_t from = 0;
  while (from != std::string::npos) {
    const size_t slash = path.find('/', from + 1);
    at = path.substr(0, slash);
    if (at.empty()) at = "/";
    from = slash;
    struct stat st;
    if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    if ((st.st_mode & S_IXOTH) == 0) return at + " (mode " + ModeText(st.st_mode) + ")";
  }
  return std::string();
}

void CheckServedFolder(const std::string& root, TSettingFindings& found) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    found.problems.push_back("served folder " + root + ": " + ErrnoText(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    found.problems.push_back("served folder is not a folder: " + root);
    return;
  }
  if (access(root.c_str(), R_OK | X_OK) != 0) {
    found.problems.push_back("served folder " + root + " cannot be read: " + ErrnoText(errno));
    return;
  }
  // Without root, the access() test above already answers for the user the service runs as. As
  // root, other users need search on every folder on the way and read on the served folder itself.
  if (!AsRoot()) return;
  const std::string closed = FolderOthersCannotSearch(root);
  if (!closed.empty() || (st.st_mode & S_IROTH) == 0) {
    found.problems.push_back(
        "served folder " + root +
        " is not readable by other users, and the service runs as a user of "
        "its own: " +
        (closed.empty() ? root + " (mode " + ModeText(st.st_mode) + ")" : closed));
  }
}

void CheckBrowserFile(const std::string& root, TSettingFindings& found) {
  const std::string path = root + kBrowserFile;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    found.problems.push_back(path + " is missing: launchers will find nothing to fetch");
    return;
  }
  if (access(path.c_str(), R_OK) != 0) {
    found.problems.push_back(path + " cannot be read: " + ErrnoText(errno));
  } else if (AsRoot() && ((st.st_mode & S_IROTH) == 0 || !FolderOthersCannotSearch(path).empty())) {
    found.problems.push_back(path + " is not readable by other users (mode " +
                             ModeText(st.st_mode) + "), and the service runs as a user of its own");
  }
}

void CheckLogFile(const std::string& log_file, TSettingFindings& found) {
  if (log_file.empty()) return;
  struct stat st;
  // Any stat failure, not only a missing file, leads on to the creation check below.
  if (stat(log_file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      found.problems.push_back("log file " + log_file + " is a folder");
    } else if (access(log_file.c_str(), W_OK) != 0) {
      found.problems.push_back("log file " + log_file + " cannot be written: " + ErrnoText(errno));
    }
    return;
  }
  // The folder that would hold a new log file: app.log gives ".", /app.log gives "/",
  // /var/log/app.log gives /var/log. Creating a file there needs both write and search.
  const size_t slash = log_file.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : log_file.substr(0, slash));
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    found.problems.push_back("log file " + log_file + " cannot be made in " + folder + ": " +
                             ErrnoText(errno));
  }
}

void CheckAddress(const TServerOptions& options, TSettingFindings& found) {
  int port = 0;
  bool ipv6 = false;
  std::string error;
  // Really opens a socket on the configured address and port; TScopedFd closes it when the check
  // returns, which leaves the port free for the server.
  TScopedFd socket(OpenListeningSocket(options.listen_address, options.port, &port, &ipv6, &error));
  if (socket.Get() >= 0) return;
  // An address already in use becomes a note rather than a problem. It is recognised by finding
  // the errno text for EADDRINUSE inside the returned message.
  if (error.find(ErrnoText(EADDRINUSE)) != std::string::npos) {
    found.notes.push_back(error + " (a running server?)");
  } else {
    found.problems.push_back(error);
  }
}

void CheckMemory(const TServerOptions& options, TSettingFindings& found) {
  if (options.answer_memory_bytes < options.max_piece_bytes) {
    found.problems.push_back("answer-memory (" + std::to_string(options.answer_memory_bytes) +
                             " bytes) is smaller than max-piece (" +
                             std::to_string(options.max_piece_bytes) +
                             " bytes): the largest pieces would always be refused");
  }
  // The body-memory comparison only counts when uploads are on.
  if (options.uploads && options.body_memory_bytes < options.upload_limit) {
    found.problems.push_back("body-memory (" + std::to_string(options.body_memory_bytes) +
                             " bytes) is smaller than upload-limit (" +
                             std::to_string(options.upload_limit) +
                             " bytes): the largest upload streams could never be used");
  }
  if (options.min_answer_bytes_per_second == 0) {
    found.notes.push_back(
        "min-answer-rate is 0: clients that do not read their answers keep "
        "them, and their connections, until the idle time-out");
  }
}

}  // namespace

TSettingFindings CheckServerSettings(const TServerOptions& options) {
  TSettingFindings found;
  CheckServedFolder(options.root, found);
  if (found.problems.empty()) {
    if (options.mirror_host.empty()) {
      CheckBrowserFile(options.root, found);
    } else if (access(options.root.c_str(), W_OK) != 0) {
      // A mirror fetches its files on demand, into the served folder.
      found.problems.push_back(
          "served folder " + options.root +
          " cannot be written, and a mirror keeps its copies there: " + ErrnoText(errno));
    }
  }
  CheckLogFile(options.log_file, found);
  CheckAddress(options, found);
  CheckMemory(options, found);
  return found;
}
