/*
 * Server file operations on Linux. A name is split and checked as text first, then joined below
 * the resolved root, resolved again with realpath, checked to stay below the root, and opened by
 * that resolved path with symbolic links refused. statx on the open descriptor fills a
 * TServerFile's identity and times, and Unchanged repeats it later to compare. Reads use pread at
 * explicit offsets, so threads sharing one open file do not move each other's position. The rest
 * turns times into Windows file-time text and creates, checks and empties upload folders.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "server_files.h"

namespace {

// Upload folders are the server's own: only its user may enter them.
constexpr uint32_t kUploadFolderMode = 0700;

int64_t Ns(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Uses statx on the descriptor itself (empty path with AT_EMPTY_PATH), so what is described is
// exactly the file that was opened, not whatever the path names by now.
bool FillFromStatx(int fd, TServerFile* file, std::string* error) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    *error = std::string("cannot examine file: ") + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.stx_mode)) {
    *error = "not a regular file";
    return false;
  }
  // Major number in the high 32 bits and minor in the low 32, so two devices never share a value.
  file->device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  file->inode = st.stx_ino;
  file->size = static_cast<int64_t>(st.stx_size);
  file->write_ns = Ns(st.stx_mtime);
  // The piece cache's change time is the last write time; status_change_ns is kept apart so
  // Unchanged sees both.
  file->change_ns = file->write_ns;
  file->access_ns = Ns(st.stx_atime);
  file->status_change_ns = Ns(st.stx_ctime);
  // Birth time only when statx reports it in stx_mask; otherwise the status-change time stands in,
  // as the header describes.
  file->creation_ns = (st.stx_mask & STATX_BTIME) ? Ns(st.stx_btime) : file->status_change_ns;
  return true;
}

}  // namespace

// Splits at "\" and "/" after the checks of the header comment.
bool SplitServerName(const std::string& name, std::vector<std::string>* parts, std::string* error) {
  if (name.empty()) {
    *error = "empty server file name";
    return false;
  }
  if (name.find('\0') != std::string::npos) {
    *error = "server file name holds a NUL byte";
    return false;
  }
  // Checked before splitting so "/etc/x" and "\\host\share" get their own message instead of the
  // empty-component one.
  if (name[0] == '\\' || name[0] == '/') {
    *error = "absolute server file name refused: " + name;
    return false;
  }
  // Only an ASCII letter followed by ':' counts, so "C:x" and "c:" are refused while "ab:c" is
  // split as usual.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    *error = "server file name with a drive letter refused: " + name;
    return false;
  }
  std::string part;
  // Runs one step past the end so the last component is closed like the others; a trailing
  // separator ("a/") or doubled one ("a//b") then closes an empty part and is refused.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      if (part.empty() || part == "." || part == "..") {
        *error = "server file name with an empty, \".\" or \"..\" component refused: " + name;
        return false;
      }
      parts->push_back(part);
      part.clear();
    } else {
      part += name[i];
    }
  }
  return true;
}

namespace {

// Opens a path that realpath() produced, refusing any symbolic link met on
// the way, so that a link swapped in after the check is not followed.
int OpenResolved(const std::string& path) {
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  // O_NONBLOCK keeps the open from waiting if a FIFO takes the file's place; FillFromStatx then
  // refuses it as not a regular file.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how)));
  // Kernels without openat2 fall back to O_NOFOLLOW, which refuses a link only as the last path
  // component.
  if (fd < 0 && errno == ENOSYS) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  }
  return fd;
}

struct TFreeDeleter {
  void operator()(char* p) const { free(p); }
};

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool TServerFile::ReadPiece(int64_t offset, int64_t length, std::string* out,
                            std::string* error) const {
  // The buffer is sized first and filled in place; on any failure it is cleared so no partial
  // piece is returned.
  out->resize(static_cast<size_t>(length));
  int64_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd_.Get(), out->data() + done, static_cast<size_t>(length - done),
                            static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file ended before offset + length, e.g. a file shortened after
    // it was opened.
    if (n <= 0) {
      out->clear();
      *error = n < 0 ? std::string("cannot read file: ") + ErrnoText(errno)
                     : std::string("file ended before the asked piece");
      return false;
    }
    done += n;
  }
  return true;
}

bool TServerFile::Unchanged() const {
  TServerFile now;
  std::string error;
  // A failed statx counts as changed, so bytes read are not cached under an identity that could
  // not be confirmed.
  if (!FillFromStatx(fd_.Get(), &now, &error)) return false;
  return now.device == device && now.inode == inode && now.size == size &&
         now.change_ns == change_ns && now.status_change_ns == status_change_ns;
}

bool ResolveServedRoot(const std::string& root, std::string* real_root, std::string* error) {
  if (root.empty()) {
    *error = "no served folder given (--root)";
    return false;
  }
  // realpath resolves every symbolic link, so the root compared against later is the same
  // canonical form OpenServerFile gets for its files.
  std::unique_ptr<char, TFreeDeleter> resolved(realpath(root.c_str(), nullptr));
  if (!resolved) {
    *error = (errno == ENOENT ? "served folder does not exist: " : "served folder unusable: ") +
             root + (errno == ENOENT ? "" : std::string(" (") + ErrnoText(errno) + ")");
    return false;
  }
  struct stat st;
  if (stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "served folder is not a folder: " + root;
    return false;
  }
  *real_root = resolved.get();
  return true;
}

bool OpenServerFile(const std::string& real_root, const std::string& server_name, TServerFile* file,
                    std::string* error) {
  std::vector<std::string> parts;
  if (!SplitServerName(server_name, &parts, error)) return false;
  std::string joined = real_root;
  for (const std::string& part : parts) joined += "/" + part;

  // Resolving the joined path follows links inside the root too; where they lead is judged below
  // by the prefix check, not here.
  std::unique_ptr<char, TFreeDeleter> resolved(realpath(joined.c_str(), nullptr));
  if (!resolved) {
    // ENOTDIR covers a name whose middle component is a file, e.g. "a.exe/b"; it is reported as
    // not found like a missing name.
    if (errno == ENOENT || errno == ENOTDIR) {
      *error = "file not found: " + server_name;
    } else {
      *error = "cannot open file " + server_name + ": " + ErrnoText(errno);
    }
    return false;
  }
  const std::string real = resolved.get();
  // The "/" in the prefix stops a sibling folder passing: with root "/srv/files", "/srv/filesX/a"
  // does not start with "/srv/files/". Root "/" needs no extra slash.
  const std::string prefix = real_root == "/" ? "/" : real_root + "/";
  if (real.compare(0, prefix.size(), prefix) != 0 || real.size() == prefix.size()) {
    *error = "server file name leads outside the served folder: " + server_name;
    return false;
  }
  // Opens the resolved path rather than the joined one, with links refused, so a link swapped in
  // after realpath makes the open fail instead of leading elsewhere.
  const int fd = OpenResolved(real);
  if (fd < 0) {
    if (errno == ENOENT) {
      *error = "file not found: " + server_name;
    } else {
      *error = "cannot open file " + server_name + ": " + ErrnoText(errno);
    }
    return false;
  }
  TServerFile opened;
  // The descriptor is owned by opened from here on, so an early return below closes it; *file is
  // only replaced on success.
  opened.fd_.Reset(fd);
  opened.path = real;
  std::string why;
  if (!FillFromStatx(fd, &opened, &why)) {
    *error = why + ": " + server_name;
    return false;
  }
  *file = std::move(opened);
  return true;
}

std::string FileTimeText(int64_t unix_ns) {
  constexpr int64_t kEpochDifference = 116444736000000000LL;  // 1601 to 1970 in 100 ns
  // Integer division truncates toward zero; for a negative time with a remainder one tick is taken
  // off, e.g. -1 ns gives -1 tick, not 0.
  int64_t ticks = unix_ns / 100;
  if (unix_ns < 0 && unix_ns % 100 != 0) --ticks;  // floor
  uint64_t file_time = 0;
  // Ticks before 1601 would go negative after the shift and stay at 0, giving "0|0". For the Unix
  // epoch, 0 ns becomes 116444736000000000 ticks, printed as "3577643008|27111902".
  if (ticks >= -kEpochDifference) file_time = static_cast<uint64_t>(ticks + kEpochDifference);
  return std::to_string(file_time & 0xFFFFFFFFu) + "|" + std::to_string(file_time >> 32);
}

bool MakePrivateFolder(const std::string& prefix, std::string* path, std::string* error) {
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder with mode 0700.
  if (!mkdtemp(buffer.data())) {
    *error = "cannot create a folder like " + pattern + ": " + ErrnoText(errno);
    return false;
  }
  *path = buffer.data();
  return true;
}

bool EnsureFolder(const std::string& path, std::string* error) {
  // A level that cannot be made shows as a folder that is not there.
  ForceFolder(WidePath(path), nullptr, kUploadFolderMode);
  struct stat st;
  // The checks decide the result, not the creation call: an existing folder the process cannot
  // write to (by access, which uses the real user) is refused too.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(path.c_str(), W_OK) != 0) {
    *error = "upload folder is not a writable folder: " + path;
    return false;
  }
  return true;
}

void RemoveFolder(const std::string& path) {
  // Errors are ignored throughout; an entry unlink cannot remove, such as a subfolder, stays and
  // the rmdir below then fails, leaving the folder in place.
  if (std::unique_ptr<DIR, TDirCloser> dir{opendir(path.c_str())}) {
    while (struct dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      unlink((path + "/" + name).c_str());
    }
  }
  rmdir(path.c_str());
}
