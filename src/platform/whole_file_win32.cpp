#include <windows.h>

#include <cerrno>
#include <vector>

#include "platform/native_path.h"
#include "platform/whole_file.h"
#include "platform/win32_text.h"

namespace {

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Removes the temporary file unless the rename has taken it over.
class TTempFileGuard {
 public:
  explicit TTempFileGuard(std::wstring path) : path_(std::move(path)) {}
  ~TTempFileGuard() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }
  TTempFileGuard(const TTempFileGuard&) = delete;
  TTempFileGuard& operator=(const TTempFileGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
};

}  // namespace

bool ReadWholeFile(const std::string& native_path, std::string& bytes, TWholeFileInfo& info,
                   int& error_number) {
  const std::wstring path = WinText(WidePath(native_path));
  TWinHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.ok()) {
    error_number = ErrnoOf(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(file.get(), &data)) {
    error_number = ErrnoOf(GetLastError());
    return false;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    error_number = EISDIR;
    return false;
  }
  // Read-only files keep that on the copy; nothing else maps to the bits.
  info.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0755;
  info.device = data.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  std::string content;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      error_number = ErrnoOf(GetLastError());
      return false;
    }
    if (n == 0) break;
    content.append(buffer.data(), n);
  }
  bytes.swap(content);
  return true;
}

bool ReplaceWholeFile(const std::string& native_path, const std::string& bytes, uint32_t mode,
                      int& error_number, TReplaceStep& failed_step, std::string& temp_path) {
  temp_path.clear();
  const std::wstring target = WinText(WidePath(native_path));
  std::wstring temp;
  TWinHandle file;
  for (int attempt = 0; attempt < 100 && !file.ok(); ++attempt) {
    temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount64() + attempt) + L".tmp";
    file.Reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok() && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.ok()) {
    error_number = ErrnoOf(GetLastError());
    failed_step = TReplaceStep::kCreate;
    return false;
  }
  temp_path = NativePath(FromWinText(temp.data(), temp.size()));
  TTempFileGuard guard(temp);
  size_t done = 0;
  bool written = true;
  while (written && done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    written = WriteFile(file.get(), bytes.data() + done, want, &n, nullptr) && n > 0;
    done += n;
  }
  if (!written || !FlushFileBuffers(file.get())) {
    error_number = ErrnoOf(GetLastError());
    failed_step = TReplaceStep::kWrite;
    return false;
  }
  file.Reset();
  if (!(mode & 0200)) SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY);
  // A read-only target would refuse to be replaced.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error_number = ErrnoOf(GetLastError());
    failed_step = TReplaceStep::kRename;
    return false;
  }
  guard.Keep();
  return true;
}

bool ReadFileIdentity(const std::string& native_path, uint64_t& device, uint64_t& inode) {
  const std::wstring path = WinText(WidePath(native_path));
  TWinHandle file(CreateFileW(path.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION data;
  if (!file.ok() || !GetFileInformationByHandle(file.get(), &data)) return false;
  device = data.dwVolumeSerialNumber;
  inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  return true;
}

bool ReadWholeFile(const std::string& native_path, std::string& bytes) {
  TWholeFileInfo info;
  int error_number = 0;
  return ReadWholeFile(native_path, bytes, info, error_number);
}
