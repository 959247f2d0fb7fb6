// File operations of the download, on Windows: the file notions are the
// system's own (attributes, share modes, three file times).
#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/file_ops.h"
#include "platform/win32_text.h"

namespace {

bool PathIsPresent(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TWinHandle OpenForRead(const std::wstring& path) {
  return TWinHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool WriteAllAt(HANDLE file, const char* data, DWORD size, int64_t offset) {
  while (size > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, &at) || written == 0) return false;
    data += written;
    size -= written;
    offset += written;
  }
  return true;
}

}  // namespace

bool FileIsPresent(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(WinText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void ClearFileAttributes(const std::u16string& path) {
  SetFileAttributesW(WinText(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

bool CanOpenExclusively(const std::u16string& path) {
  // Share mode 0: fails while anyone else has the file open, a running
  // program's image included.
  TWinHandle file(CreateFileW(WinText(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.ok();
}

bool RenameFileAndWait(const std::u16string& old_path, const std::u16string& new_path) {
  const std::wstring to = WinText(new_path);
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when new_path exists.
  if (!MoveFileExW(WinText(old_path).c_str(), to.c_str(), 0)) return false;
  if (!PathIsPresent(to)) {
    Sleep(1);
    for (int check = 0; check < 10 && !PathIsPresent(to); ++check) Sleep(100);
  }
  return true;
}

bool CopyFileOver(const std::u16string& source, const std::u16string& destination) {
  const std::wstring to = WinText(destination);
  if (FileIsPresent(destination)) ClearFileAttributes(destination);
  if (CopyFileW(WinText(source).c_str(), to.c_str(), FALSE)) return true;
  DeleteFileW(to.c_str());
  return false;
}

bool LinkOrCopyFile(const std::u16string& source, const std::u16string& destination, bool& linked) {
  linked = false;
  const std::wstring from = WinText(source);
  const std::wstring to = WinText(destination);
  const DWORD attributes = GetFileAttributesW(from.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  if (!DeleteFileW(to.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    ClearFileAttributes(destination);
    if (!DeleteFileW(to.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  }
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
    linked = true;
    return true;
  }
  return CopyFileOver(source, destination);
}

bool CopyFileBytes(const std::u16string& source, int64_t source_offset,
                   const std::u16string& destination, int64_t destination_offset, int64_t length) {
  if (source_offset < 0 || destination_offset < 0 || length < 0) return false;
  TWinHandle in = OpenForRead(WinText(source));
  if (!in.ok()) return false;
  TWinHandle out(CreateFileW(WinText(destination).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.ok()) return false;
  constexpr DWORD kChunk = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  int64_t in_at = source_offset, out_at = destination_offset, left = length;
  while (left > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(in_at & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(in_at >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(left, kChunk));
    if (!ReadFile(in.get(), buffer.get(), want, &n, &at) || n == 0) return false;
    if (!WriteAllAt(out.get(), buffer.get(), n, out_at)) return false;
    in_at += n;
    out_at += n;
    left -= n;
  }
  return true;
}

bool RemoveFile(const std::u16string& path) {
  const std::wstring native = WinText(path);
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  return DeleteFileW(native.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool ReadLocalFileInfo(const std::u16string& path, TLocalFileInfo& info) {
  TWinHandle file = OpenForRead(WinText(path));
  BY_HANDLE_FILE_INFORMATION data;
  if (!file.ok() || !GetFileInformationByHandle(file.get(), &data)) return false;
  info.WriteTime = FromFileTime(data.ftLastWriteTime);
  info.Size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return true;
}

bool ReadFileTimes(const std::u16string& path, uint64_t& access_time, uint64_t& write_time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WinText(path).c_str(), GetFileExInfoStandard, &data)) return false;
  access_time = FromFileTime(data.ftLastAccessTime);
  write_time = FromFileTime(data.ftLastWriteTime);
  return true;
}

bool MoveFileOver(const std::u16string& source, const std::u16string& target) {
  const std::wstring to = WinText(target);
  // A read-only target would refuse to be replaced.
  if (PathIsPresent(to)) SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
  return MoveFileExW(WinText(source).c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
}
