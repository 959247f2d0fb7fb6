/*
 * Implements the file_ops.h operations on Linux with POSIX and Linux system calls on the native
 * paths that NativePath makes from the wide ones. Failures go through Fail or FailWithErrno from
 * base/error.h, so errno has to be taken before any later call can change it. RenameNoReplace
 * backs RenameFileAndWait. CopyDescriptor backs CopyFileOver, which LinkOrCopyFile falls back on.
 * ToFileTime converts stat times for both time readers. No state is kept between calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/scoped_fd.h"
#include "platform/file_ops.h"
#include "platform/native_path.h"

namespace {

// Added to a 100 ns count since 1970 to give the count since 1601.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;  // 1970-01-01 in 100 ns

// Example: tv_sec 1 and tv_nsec 500 give kUnixEpochInFileTime + 10000000 + 5, and the integer
// division drops nanoseconds below 100.
uint64_t ToFileTime(const struct timespec& ts) {
  // tv_nsec is always 0..999999999, so this is exact for times before 1970
  // as well.
  return static_cast<uint64_t>(static_cast<int64_t>(kUnixEpochInFileTime) +
                               static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100);
}

// lstat, not stat: a dangling symbolic link still counts as present, because the name itself is
// taken.
bool PathIsPresent(const std::string& native) {
  struct stat st;
  return lstat(native.c_str(), &st) == 0;
}

// Renames from to to only when to does not exist, and leaves errno set on failure for the caller's
// message. It tries renameat2 with RENAME_NOREPLACE first. EINVAL or ENOSYS mean the flag or the
// call is unavailable; any other error is final.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing: a hard link fails when
  // the name exists, just as the rename should.
  if (link(from.c_str(), to.c_str()) == 0) {
    // The link already gave the file its new name, so dropping the old name completes the rename.
    unlink(from.c_str());
    return true;
  }
  // EPERM or ENOSYS mean this file system allows no hard links, so the last resort checks for the
  // name itself and then uses a plain rename.
  if (errno != EPERM && errno != ENOSYS) return false;
  if (PathIsPresent(to)) {
    // EEXIST matches what renameat2 and link report for a taken name, so the caller's message
    // reads the same on every path.
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// Copies the rest of in to out; on failure errno tells why.
bool CopyDescriptor(int in, int out) {
  // plain switches once, for the rest of the copy, from copy_file_range to read and write when the
  // kernel cannot copy between these descriptors.
  bool plain = false;
  for (;;) {
    ssize_t n;
    if (!plain) {
      // Null offsets use and advance each descriptor's own file position, so each call continues
      // where the last one stopped. Each call copies up to 1 GiB.
      n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = read(in, buffer, sizeof(buffer));
      // write may take fewer bytes than asked, so this repeats until all n bytes are out. When n
      // is 0 or less the loop is skipped.
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += w;
      }
    }
    // Both branches end here: 0 means the end of the input, and EINTR repeats the step.
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool FileIsPresent(const std::u16string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file counts as present and a dangling link does
  // not.
  return stat(NativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ClearFileAttributes(const std::u16string& path, std::string* error) {
  const std::string native = NativePath(path);
  struct stat st;
  if (stat(native.c_str(), &st) != 0)
    return FailWithErrno(error, "cannot examine " + native, errno);
  if (st.st_mode & S_IWUSR) return true;
  // Bits outside 07777 (the file type) are masked off before chmod. Example: mode 0444 becomes
  // 0644.
  if (chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return FailWithErrno(error, "cannot make " + native + " writable", errno);
  return true;
}

bool CanOpenExclusively(const std::u16string& path, std::string* error) {
  const std::string native = NativePath(path);
  // O_NONBLOCK keeps the open from waiting, e.g. on a FIFO. O_NOCTTY keeps a terminal device from
  // becoming the controlling terminal.
  TScopedFd fd(open(native.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // ETXTBSY: a running program
  if (!fd.Valid()) return FailWithErrno(error, "cannot open " + native + " for writing", errno);
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return FailWithErrno(error, "cannot examine " + native, errno);
  if (S_ISDIR(st.st_mode)) return FailWithErrno(error, "cannot open " + native, EISDIR);
  // The lock goes away with the descriptor.
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    return FailWithErrno(error, "cannot lock " + native, errno);
  return true;
}

bool RenameFileAndWait(const std::u16string& old_path, const std::u16string& new_path,
                       std::string* error) {
  const std::string from = NativePath(old_path);
  const std::string to = NativePath(new_path);
  if (!RenameNoReplace(from, to))
    return FailWithErrno(error, "cannot rename " + from + " to " + to, errno);
  // The wait only delays the return. The result depends on the rename alone, so a name still not
  // visible after about 1001 ms (1 + 10 × 100) still gives true.
  if (!PathIsPresent(to)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int check = 0; check < 10 && !PathIsPresent(to); ++check)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool CopyFileOver(const std::u16string& source, const std::u16string& destination,
                  std::string* error) {
  const std::string from = NativePath(source);
  const std::string to = NativePath(destination);
  if (FileIsPresent(destination)) ClearFileAttributes(destination);
  // The source is opened before the destination is removed, so a source that cannot be opened
  // leaves an existing destination in place.
  TScopedFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return FailWithErrno(error, "cannot open " + from, errno);
  // Replace the name rather than write through it: a link planted under the
  // destination's name is removed, never followed.
  if (unlink(to.c_str()) != 0 && errno != ENOENT)
    return FailWithErrno(error, "cannot remove " + to, errno);
  // O_EXCL with O_NOFOLLOW: if something reappears under the name after the unlink, the open fails
  // instead of writing into it. A new file gets 0644, less the umask.
  TScopedFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.Valid()) return FailWithErrno(error, "cannot create " + to, errno);
  if (!CopyDescriptor(in.Get(), out.Get())) {
    // errno is saved first because the unlink below may overwrite it.
    const int copy_errno = errno;
    unlink(to.c_str());
    return FailWithErrno(error, "cannot copy " + from + " to " + to, copy_errno);
  }
  return true;
}

bool LinkOrCopyFile(const std::u16string& source, const std::u16string& destination, bool& linked,
                    std::string* error) {
  // Reset first, so that every failure path reports false.
  linked = false;
  const std::string from = NativePath(source);
  const std::string to = NativePath(destination);
  struct stat st;
  if (stat(from.c_str(), &st) != 0) return FailWithErrno(error, "cannot examine " + from, errno);
  // Only regular files are linked or copied. A directory or device is refused before the
  // destination is touched.
  if (!S_ISREG(st.st_mode)) return Fail(error, from + " is not a regular file");
  // Removing a name needs no permission on the file itself: a read-only
  // leftover goes without touching the mode bits it may share with source.
  if (unlink(to.c_str()) != 0 && errno != ENOENT) {
    // The result is ignored, and the second unlink decides. This changes the mode bits only when a
    // plain removal was refused.
    ClearFileAttributes(destination);
    if (unlink(to.c_str()) != 0 && errno != ENOENT)
      return FailWithErrno(error, "cannot remove " + to, errno);
  }
  if (link(from.c_str(), to.c_str()) == 0) {
    linked = true;
    return true;
  }
  // Another file system, links not supported or too many of them: a copy.
  return CopyFileOver(source, destination, error);
}

// Offsets are explicit: copy_file_range moves in_at and out_at through its pointers, and the
// fallback adds each chunk to them. The descriptors' own positions are never used.
bool CopyFileBytes(const std::u16string& source, int64_t source_offset,
                   const std::u16string& destination, int64_t destination_offset, int64_t length,
                   std::string* error) {
  const std::string from = NativePath(source);
  const std::string to = NativePath(destination);
  if (source_offset < 0 || destination_offset < 0 || length < 0)
    return Fail(error, "cannot copy a negative range of " + from + " to " + to);
  TScopedFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return FailWithErrno(error, "cannot open " + from, errno);
  // Without O_CREAT or O_TRUNC, the destination must already exist, and its bytes outside the
  // range stay as they were.
  TScopedFd out(open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!out.Valid()) return FailWithErrno(error, "cannot open " + to + " for writing", errno);
  const std::string what = "cannot copy " + from + " to " + to;
  off_t in_at = source_offset, out_at = destination_offset;
  int64_t left = length;
  bool plain = false;
  std::unique_ptr<char[]> buffer;
  constexpr size_t kPlainChunk = 1 << 16;
  while (left > 0) {
    if (!plain) {
      const ssize_t n =
          copy_file_range(in.Get(), &in_at, out.Get(), &out_at, static_cast<size_t>(left), 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      // A return of 0 with bytes left means the source has ended. Example: a 100-byte source,
      // offset 90 and length 20 copy 10 bytes and then fail, and the destination keeps those 10
      // bytes.
      if (n == 0) return Fail(error, what + ": the source ends early");
      if (errno == EINTR) continue;
      // These errors mean the kernel copy is unavailable for this pair. The rest of the range then
      // goes through a 64 KiB heap buffer, allocated only at this point.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return FailWithErrno(error, what, errno);
      plain = true;
      buffer.reset(new char[kPlainChunk]);
    }
    // Reads at most one chunk. Example: 100000 bytes left are read as 65536 and then 34464.
    const ssize_t n = pread(in.Get(), buffer.get(),
                            static_cast<size_t>(std::min<int64_t>(left, kPlainChunk)), in_at);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Fail(error, what + ": the source ends early");
    if (n < 0) return FailWithErrno(error, what, errno);
    // pwrite may write only part of the chunk, so the write repeats at the advanced offset until
    // the whole chunk is out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          pwrite(out.Get(), buffer.get() + done, static_cast<size_t>(n - done), out_at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return FailWithErrno(error, what, errno);
      }
      done += w;
    }
    in_at += n;
    out_at += n;
    left -= n;
  }
  return true;
}

bool RemoveFile(const std::u16string& path, std::string* error) {
  const std::string native = NativePath(path);
  struct stat st;
  // lstat, so a symbolic link that points at a directory is unlinked as a link, while a real
  // directory is refused with EISDIR.
  if (lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return FailWithErrno(error, "cannot remove " + native, EISDIR);
  // ENOENT counts as success, because the file is gone either way.
  if (unlink(native.c_str()) == 0 || errno == ENOENT) return true;
  return FailWithErrno(error, "cannot remove " + native, errno);
}

bool ReadLocalFileInfo(const std::u16string& path, TLocalFileInfo& info, std::string* error) {
  const std::string native = NativePath(path);
  // Unlike ReadFileTimes, this needs read permission. O_NONBLOCK keeps a FIFO from holding up the
  // open. fstat then describes exactly the file that was opened.
  TScopedFd fd(open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return FailWithErrno(error, "cannot open " + native, errno);
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return FailWithErrno(error, "cannot examine " + native, errno);
  info.WriteTime = ToFileTime(st.st_mtim);
  info.Size = st.st_size;
  return true;
}

bool ReadFileTimes(const std::u16string& path, uint64_t& access_time, uint64_t& write_time,
                   std::string* error) {
  const std::string native = NativePath(path);
  struct stat st;
  // stat follows links, so the times are those of the file a link names.
  if (stat(native.c_str(), &st) != 0)
    return FailWithErrno(error, "cannot examine " + native, errno);
  access_time = ToFileTime(st.st_atim);
  write_time = ToFileTime(st.st_mtim);
  return true;
}

bool MoveFileOver(const std::u16string& source, const std::u16string& target, std::string* error) {
  const std::string from = NativePath(source);
  const std::string to = NativePath(target);
  struct stat st;
  mode_t mode = 0644;
  // Only a regular target lends its mode. A missing target, or one that is not a regular file,
  // gives 0644. Example: a 0600 target makes the source 0600 before the rename.
  if (stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (chmod(from.c_str(), mode) != 0)
    return FailWithErrno(error, "cannot set the permissions of " + from, errno);
  // rename replaces to in one step within one file system. Across file systems it fails with
  // EXDEV.
  if (rename(from.c_str(), to.c_str()) != 0)
    return FailWithErrno(error, "cannot rename " + from + " to " + to, errno);
  return true;
}

bool MovePrivateFileOver(const std::u16string& source, const std::u16string& target,
                         std::string* error) {
  const std::string from = NativePath(source);
  const std::string to = NativePath(target);
  // No chmod, so the source keeps its own mode. Otherwise this is the same single rename as
  // MoveFileOver.
  if (rename(from.c_str(), to.c_str()) != 0)
    return FailWithErrno(error, "cannot rename " + from + " to " + to, errno);
  return true;
}
