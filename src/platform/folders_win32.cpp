#include <windows.h>

#include "base/error.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/win32_text.h"

namespace {

bool IsSeparator(char16_t ch) { return ch == u'\\' || ch == u'/'; }

// The folder part of path: everything before its last separator, empty for
// a drive ("C:"), a server share's root or a name without a folder.
std::u16string ParentPart(const std::u16string& path) {
  const size_t at = LastPathSeparator(path);
  if (at == std::u16string::npos || at == 0) return std::u16string();
  return path.substr(0, at);
}

bool CreateOneFolder(const std::u16string& path, std::string* error) {
  if (CreateDirectoryW(WinText(path).c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && FolderExists(path)) return true;
  return Fail(error, NativePath(path) + ": " + SystemErrorText(code));
}

bool ForceFolderSteps(const std::u16string& path, std::string* error) {
  if (path.empty()) return Fail(error, "empty folder name");
  std::u16string dir = path;
  while (dir.size() > 1 && IsSeparator(dir.back())) dir.pop_back();
  // A drive or share root that is not there cannot be made; it ends the climb.
  if (FolderExists(dir)) return true;
  const std::u16string parent = ParentPart(dir);
  if (!parent.empty() && !(parent.size() == 2 && parent[1] == u':') &&
      !ForceFolderSteps(parent, error))
    return false;
  return CreateOneFolder(dir, error);
}

}  // namespace

bool FolderExists(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(WinText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Windows folders have no permission bits to give; mode is not used.
bool ForceFolder(const std::u16string& path, std::string* error, [[maybe_unused]] uint32_t mode) {
  try {
    return ForceFolderSteps(path, error);
  } catch (const std::exception&) {
    return Fail(error, NativePath(path) + ": out of memory");
  }
}

std::u16string TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return u"C:\\Windows\\Temp";
  return RemoveTrailingBackslash(FromWinText(buffer, n));
}

std::u16string RemoveTrailingBackslash(const std::u16string& path) {
  if (!path.empty() && IsSeparator(path.back())) return path.substr(0, path.size() - 1);
  return path;
}

bool KeepFolderPrivate(const std::u16string&) { return true; }
