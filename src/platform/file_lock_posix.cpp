#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/native_path.h"

namespace {

// The lock file open for reading and writing, created when missing; a lock
// file this user may not write (another user's) open for reading, which
// flock needs no more than. -1 with err set when neither opens; err then
// is the reason the file could not be created when it is not there.
int OpenLockFile(const std::string& native, int& err) {
  // 0600: a user who could open it could also take it and hold up every
  // update; a link planted under its name is not followed.
  const int fd = open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd >= 0) return fd;
  err = errno;
  if (err != EACCES && err != EPERM && err != EROFS) return -1;
  const int read_fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (read_fd < 0 && errno != ENOENT) err = errno;
  return read_fd;
}

}  // namespace

TFileLock::TResult TFileLock::TryTake(const std::u16string& path, std::string* error) {
  Release();
  const std::string native = NativePath(path);
  // A holder removes the file before letting go: a lock taken on a file
  // that is no longer under this name is worth nothing, so open again.
  for (int tries = 0; tries < 100; ++tries) {
    int open_err = 0;
    const int fd = OpenLockFile(native, open_err);
    if (fd < 0) {
      FailWithErrno(error, native, open_err);
      struct stat there;
      const bool present = stat(native.c_str(), &there) == 0;
      return present && (open_err == EACCES || open_err == EPERM) ? TResult::kDenied
                                                                  : TResult::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK || err == EINTR) return TResult::kBusy;
      FailWithErrno(error, native, err);
      return TResult::kFailed;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(native.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      path_ = native;
      return TResult::kTaken;
    }
    close(fd);
  }
  return TResult::kBusy;
}

void TFileLock::Release() {
  if (fd_ < 0) return;
  unlink(path_.c_str());  // fails in a folder this user may not write; the lock still ends
  close(fd_);
  fd_ = -1;
  path_.clear();
}

std::string TFileLock::OwnerOf(const std::u16string& path) {
  struct stat st;
  if (stat(NativePath(path).c_str(), &st) != 0) return {};
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(st.st_uid);
}
