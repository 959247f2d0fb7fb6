#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/error.h"
#include "base/scoped_fd.h"
#include "config_file.h"

namespace {

// What a file of this mode is, for the refusal of anything but a regular
// file.
const char* KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

bool ReadConfigFile(const std::string& path, std::string* text, std::string* error) {
  const std::string what = "cannot read the configuration file " + path;
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a
  // writer; the type is checked on the opened descriptor before any read.
  TScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return FailWithErrno(error, what, errno);
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return FailWithErrno(error, what, errno);
  if (!S_ISREG(st.st_mode)) {
    return Fail(error, what + ": " + KindOfFile(st.st_mode) + ", not a regular file");
  }
  const std::string too_large = what + ": larger than the limit of 1 MiB";
  if (st.st_size > kMaxConfigFileBytes) return Fail(error, too_large);
  // Read in steps, never past the limit by more than one step: the file may
  // have grown since fstat.
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno(error, what, errno);
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<size_t>(n));
    if (content.size() > static_cast<size_t>(kMaxConfigFileBytes)) return Fail(error, too_large);
  }
  text->swap(content);
  return true;
}
