/*
 * Implements the Linux side of TFileStream. The four static openers turn a wide path into a
 * descriptor and hand it to the private constructor, and ReadAt and WriteAt supply the positioned
 * I/O that Read and Write loop over. Opening goes through OpenWithTries, which keeps the last
 * errno for the thrown EStreamError. Size, SetSize and SetFileTimes act on the open descriptor, so
 * they reach the file that was opened, not whatever the name points to later.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "platform/file_stream.h"
#include "platform/native_path.h"

namespace {

constexpr int kOpenTries = 3;
constexpr auto kOpenPause = std::chrono::milliseconds(10);

[[noreturn]] void ThrowStreamError(const char* what, const std::u16string& path, int err) {
  throw EStreamError(std::string(what) + " " + NativePath(path) + ": " + ErrnoText(err));
}

template <typename Open>
int OpenWithTries(Open open, int& err) {
  // Example: three failures take about 20 ms, because no pause follows the last try, and err then
  // holds the third try's errno.
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    const int fd = open();
    if (fd >= 0) return fd;
    err = errno;
    if (attempt < kOpenTries) std::this_thread::sleep_for(kOpenPause);
  }
  return -1;
}

}  // namespace

TFileStream TFileStream::Create(const std::u16string& path) {
  const std::string native = NativePath(path);
  int err = 0;
  const int fd = OpenWithTries(
      [&] {
        // Only a plain file is made writable and replaced; a link at the
        // name is not followed, so it cannot make us empty another file.
        struct stat st;
        // The chmod result is ignored. If it fails, the open below fails with the system's reason.
        if (lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
          chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
        // O_TRUNC empties an existing file. The mode 0644 applies only when the file is new.
        return open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      },
      err);
  if (fd < 0) ThrowStreamError("Cannot create file", path, err);
  return TFileStream(fd, path);
}

TFileStream TFileStream::CreateExclusive(const std::u16string& path) {
  const std::string native = NativePath(path);
  int err = 0;
  const int fd = OpenWithTries(
      [&] {
        // O_EXCL fails with EEXIST as long as the name exists, so a retry helps only if the name
        // is freed between tries.
        return open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      },
      err);
  if (fd < 0) ThrowStreamError("Cannot create file", path, err);
  return TFileStream(fd, path);
}

TFileStream TFileStream::OpenReadWriteShareRead(const std::u16string& path) {
  const std::string native = NativePath(path);
  int err = 0;
  const int fd = OpenWithTries(
      [&] {
        const int f = open(native.c_str(), O_RDWR | O_CLOEXEC);
        if (f < 0) return f;
        // A shared lock lets readers in but keeps out anyone who asks for
        // the file exclusively.
        if (flock(f, LOCK_SH | LOCK_NB) != 0) {
          // close may change errno, so the flock error is saved and restored for OpenWithTries to
          // read.
          const int e = errno;
          close(f);
          errno = e;
          return -1;
        }
        return f;
      },
      err);
  if (fd < 0) ThrowStreamError("Cannot open file", path, err);
  return TFileStream(fd, path);
}

TFileStream TFileStream::OpenRead(const std::u16string& path) {
  // Only one try. The descriptor's own position is never used, because reads go through pread.
  const int fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowStreamError("Cannot open file", path, errno);
  return TFileStream(fd, path);
}

int64_t TFileStream::Size() const {
  struct stat st;
  // A closed stream, or a failed fstat, reports size 0 instead of throwing.
  if (fd_.Get() < 0 || fstat(fd_.Get(), &st) != 0) return 0;
  return st.st_size;
}

void TFileStream::SetSize(int64_t size) {
  if (fd_.Get() < 0 || ftruncate(fd_.Get(), size) != 0)
    ThrowStreamError("Cannot resize file", path_, errno);
  // Keeps the position within the new size: position 500 and size 100 give position 100. Growing
  // the file leaves the position unchanged.
  if (position_ > size) position_ = size;
}

int64_t TFileStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
  for (;;) {
    const ssize_t n = pread(fd_.Get(), buffer, static_cast<size_t>(count), offset);
    // pread returns 0 at the end of the file and may return fewer bytes than asked; Read loops for
    // the rest.
    if (n >= 0) return n;
    if (errno != EINTR) ThrowStreamError("Cannot read file", path_, errno);
  }
}

int64_t TFileStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
  for (;;) {
    const ssize_t n = pwrite(fd_.Get(), buffer, static_cast<size_t>(count), offset);
    if (n >= 0) return n;
    if (errno != EINTR) ThrowStreamError("Cannot write file", path_, errno);
  }
}

bool TFileStream::SetFileTimes(uint64_t /*creation_time*/, uint64_t access_time,
                               uint64_t write_time, std::string* error) {
  // 100 ns units since 1601-01-01 to seconds and nanoseconds since 1970.
  constexpr uint64_t kEpochDelta = 116444736000000000ULL;
  // Floors toward earlier times. Example: one unit before 1970 gives since_1970 -1, so sec 0 and
  // rem -1, corrected to sec -1 and tv_nsec 999999900.
  auto to_timespec = [](uint64_t t) {
    struct timespec ts;
    const int64_t since_1970 = static_cast<int64_t>(t) - static_cast<int64_t>(kEpochDelta);
    int64_t sec = since_1970 / 10000000;
    int64_t rem = since_1970 % 10000000;
    if (rem < 0) {
      rem += 10000000;
      --sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
  };
  // futimens takes the access time first, then the modification time, both at nanosecond
  // precision.
  struct timespec times[2] = {to_timespec(access_time), to_timespec(write_time)};
  if (!fd_.Valid())
    return FailWithErrno(error, "cannot set the times of " + NativePath(path_), EBADF);
  if (futimens(fd_.Get(), times) != 0)
    return FailWithErrno(error, "cannot set the times of " + NativePath(path_), errno);
  return true;
}
