#include <windows.h>
#include <shlobj.h>

#include <cerrno>

#include "platform/folders.h"
#include "platform/win32_text.h"

bool FolderExists(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(WinText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int CreateOneFolder(const std::u16string& path) {
  if (CreateDirectoryW(WinText(path).c_str(), nullptr)) return 0;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && FolderExists(path)) return 0;
  switch (code) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return EIO;
  }
}

bool ReadSmallFile(const std::u16string& path, std::string& bytes) {
  TWinHandle file(CreateFileW(WinText(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return false;
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr)) return false;
    if (n == 0) break;
    content.append(buffer, n);
  }
  bytes.swap(content);
  return true;
}

bool ShellFolderPath(int32_t folder, std::u16string& path) {
  wchar_t buffer[MAX_PATH + 1] = {};
  // SHGFP_TYPE_CURRENT: where the folder is now, not its default place.
  if (FAILED(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, buffer))) return false;
  if (buffer[0] == L'\0') return false;
  path = FromWinText(buffer);
  return true;
}
