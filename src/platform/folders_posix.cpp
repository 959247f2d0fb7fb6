#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "base/error.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/native_path.h"

namespace {

constexpr char16_t kSeparator = u'/';

// The folder part of path: everything before its last "/" ("/" itself for
// a folder right below the root, empty when there is no "/").
std::u16string ParentPart(const std::u16string& path) {
  const size_t slash = path.rfind(kSeparator);
  if (slash == std::u16string::npos) return std::u16string();
  if (slash == 0) return std::u16string(1, kSeparator);
  return path.substr(0, slash);
}

// Creates the one folder path (its parent must exist); a folder that is
// already there, or that someone else makes meanwhile, counts as made.
bool CreateOneFolder(const std::u16string& path, uint32_t mode, std::string* error) {
  const std::string native = NativePath(path);
  if (mkdir(native.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  const int err = errno;
  if (err == EEXIST && FolderExists(path)) return true;
  return FailWithErrno(error, native, err);
}

bool ForceFolderSteps(const std::u16string& path, uint32_t mode, std::string* error) {
  if (path.empty()) return Fail(error, "empty folder name");
  const std::u16string dir = RemoveTrailingBackslash(path);
  // The root (and only the root) ends the climb: it always exists.
  if (dir.empty() || FolderExists(dir)) return true;
  const std::u16string parent = ParentPart(dir);
  if (!parent.empty() && parent != dir && !ForceFolderSteps(parent, mode, error)) return false;
  return CreateOneFolder(dir, mode, error);
}

}  // namespace

bool FolderExists(const std::u16string& path) {
  struct stat st;
  return stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceFolder(const std::u16string& path, std::string* error, uint32_t mode) {
  try {
    return ForceFolderSteps(path, mode, error);
  } catch (const std::exception&) {
    return FailWithErrno(error, NativePath(path), ENOMEM);
  }
}

bool KeepFolderPrivate(const std::u16string& path) {
  const std::string native = NativePath(path);
  struct stat st;
  if (stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return false;
  return (st.st_mode & 077) == 0 || chmod(native.c_str(), st.st_mode & 0700) == 0;
}

std::u16string TemporaryFolder() {
  std::u16string value = EnvironmentVariable("TMPDIR");
  if (!value.empty() && value[0] == kSeparator) return value;
  return u"/tmp";
}

std::u16string RemoveTrailingBackslash(const std::u16string& path) {
  if (!path.empty() && path.back() == kSeparator) return path.substr(0, path.size() - 1);
  return path;
}
