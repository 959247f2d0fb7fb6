/*
 * Gives the POSIX forms of the whole-file calls. Reads go through ReadRegularFile, which records
 * why it failed in a TReadFailure, and FailRead turns that record into the header's messages, so
 * ReadWholeFile and ReadWholeFileIfPresent differ only in whether ENOENT counts as success.
 * ReplaceWholeFile writes a mkostemp file beside the target and renames it over, with
 * TTempFileGuard unlinking the temporary on every early return until Keep is called after the
 * rename. WriteAll serves both the replace and the append.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/error.h"
#include "base/scoped_fd.h"
#include "platform/whole_file.h"

namespace {

// Removes the temporary file unless the rename has taken it over.
class TTempFileGuard {
 public:
  explicit TTempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TTempFileGuard() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TTempFileGuard(const TTempFileGuard&) = delete;
  TTempFileGuard& operator=(const TTempFileGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Loops because write may take only part of the buffer; a signal before anything is written
// (EINTR) is retried, and any other error returns false with errno left for the caller's message.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Why a read failed: the errno value (EISDIR or EINVAL for something that
// is not a regular file) and whether the file had been opened.
struct TReadFailure {
  int error_number = 0;
  bool opened = false;
};

// Reads into a local string and swaps it into bytes only at the end, so bytes and info stay as
// they were on any failure; the read runs to end of file rather than trusting st_size, which only
// sizes the reservation.
bool ReadRegularFile(const std::string& native_path, std::string& bytes, TWholeFileInfo* info,
                     TReadFailure& failure) {
  int& error_number = failure.error_number;
  TScopedFd fd(open(native_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    error_number = errno;
    return false;
  }
  failure.opened = true;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) {
    error_number = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // EISDIR and EINVAL here are what FailRead turns into the not-a-regular-file message, e.g. for
    // a folder or a device.
    error_number = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<size_t>(n));
  }
  if (info != nullptr) {
    // Keeps the permission bits together with the set-user, set-group and sticky bits, dropping
    // the file-type bits.
    info->mode = st.st_mode & 07777;
    info->device = st.st_dev;
    info->inode = st.st_ino;
  }
  bytes.swap(content);
  return true;
}

// failure.opened picks the wording: a failed open gives cannot open, a later fstat or read error
// gives cannot read.
bool FailRead(std::string* error, const std::string& native_path, const TReadFailure& failure) {
  if (failure.error_number == EISDIR || failure.error_number == EINVAL)
    return Fail(error, native_path + " is not a regular file");
  return FailWithErrno(error, (failure.opened ? "cannot read " : "cannot open ") + native_path,
                       failure.error_number);
}

}  // namespace

bool ReadWholeFile(const std::string& native_path, std::string& bytes, TWholeFileInfo* info,
                   std::string* error) {
  TReadFailure failure;
  if (ReadRegularFile(native_path, bytes, info, failure)) return true;
  return FailRead(error, native_path, failure);
}

bool ReadWholeFileIfPresent(const std::string& native_path, std::string& bytes, bool& present,
                            TWholeFileInfo* info, std::string* error) {
  TReadFailure failure;
  present = ReadRegularFile(native_path, bytes, info, failure);
  // An ENOENT failure, as from opening a missing file or a path through a missing folder, is
  // reported as success with present false.
  if (present || failure.error_number == ENOENT) return true;
  return FailRead(error, native_path, failure);
}

bool ReplaceWholeFile(const std::string& native_path, const std::string& bytes, uint32_t mode,
                      std::string* error) {
  // mkostemp replaces the six X's in place through data(), so temp_name holds the real name
  // afterwards; being beside the target keeps it on the same file system, which rename needs to
  // swap the files in one step.
  std::string temp_name = native_path + ".XXXXXX";
  TScopedFd fd(mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd.Valid()) return FailWithErrno(error, "cannot create a file beside " + native_path, errno);
  TTempFileGuard guard(temp_name);
  // fchmod comes after the write since the temporary starts as 0600; fsync before the rename keeps
  // a crash from leaving the new name on unwritten data, and close goes through Release so its
  // error is seen here.
  if (!WriteAll(fd.Get(), bytes) || fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0 ||
      fsync(fd.Get()) != 0 || close(fd.Release()) != 0) {
    return FailWithErrno(error, "cannot write " + temp_name, errno);
  }
  // If the rename fails the guard unlinks the temporary and the old file stays as it was.
  if (rename(temp_name.c_str(), native_path.c_str()) != 0)
    return FailWithErrno(error, "cannot replace " + native_path, errno);
  guard.Keep();
  return true;
}

bool AppendToPrivateFile(const std::string& native_path, const std::string& bytes,
                         std::string* error) {
  TScopedFd fd(
      open(native_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return FailWithErrno(error, "cannot write " + native_path, errno);
  struct stat st;
  // Drops group and other bits while keeping the owner's, e.g. 0644 becomes 0600; a failed fstat
  // or fchmod does not stop the append.
  if (fstat(fd.Get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
    fchmod(fd.Get(), st.st_mode & 0700);
  if (!WriteAll(fd.Get(), bytes) || close(fd.Release()) != 0)
    return FailWithErrno(error, "cannot write " + native_path, errno);
  return true;
}

bool ReadFileIdentity(const std::string& native_path, uint64_t& device, uint64_t& inode) {
  struct stat st;
  // stat follows links, so a link and its target give the same pair.
  if (stat(native_path.c_str(), &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}
