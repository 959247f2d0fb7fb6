#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <vector>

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

bool ForceOwnFolder(const std::u16string& path, std::string* error, uint32_t mode) {
  return ForceFolder(path, error, mode);
}

namespace {

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->gr_name;
  return std::to_string(gid);
}

// Why another user could change the folder st describes, or empty.
std::string OthersControl(const struct stat& st) {
  const uid_t self = geteuid();
  if (st.st_uid != self && st.st_uid != 0) return "it belongs to " + UserName(st.st_uid);
  if (st.st_mode & S_IWOTH) return "others may write it";
  // A group write bit means nothing more when the group is this user's own
  // (a group of the user's name, as most systems give each user).
  if ((st.st_mode & S_IWGRP) && !(st.st_gid == getegid() && GroupName(st.st_gid) == UserName(self)))
    return "the group " + GroupName(st.st_gid) + " may write it";
  return std::string();
}

}  // namespace

std::vector<std::string> FoldersOthersControl(const std::u16string& path,
                                              const std::u16string& top) {
  std::vector<std::string> found;
  const std::u16string last = RemoveTrailingBackslash(top);
  std::u16string dir = RemoveTrailingBackslash(path);
  while (!dir.empty()) {
    const std::string native = NativePath(dir);
    struct stat st;
    if (stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    if (const std::string why = OthersControl(st); !why.empty())
      found.push_back(native + ": " + why);
    const std::u16string parent = ParentPart(dir);
    if (dir == last || parent == dir) break;
    dir = parent;
  }
  return found;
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
