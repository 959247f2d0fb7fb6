#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/native_path.h"

TFileLock::TResult TFileLock::TryTake(const std::u16string& path, std::string* error) {
  Release();
  const std::string native = NativePath(path);
  // A holder removes the file before letting go: a lock taken on a file
  // that is no longer under this name is worth nothing, so open again.
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      FailWithErrno(error, native, errno);
      return TResult::kFailed;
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
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}
