// File operations of the download, on Windows: the file notions are the
// system's own (attributes, share modes, three file times).
#include <windows.h>

#include <algorithm>
#include <memory>

#include "base/error.h"
#include "platform/file_ops.h"
#include "platform/native_path.h"
#include "platform/win32_text.h"

namespace {

// Fails with "<what> <path>: <the system's text for the last error>".
bool FailLast(std::string* error, const char* what, const std::u16string& path) {
  // Has to be called right after the failing call, before anything else can change the thread's
  // last error. CopyFileOver calls it before DeleteFileW for this reason.
  return Fail(error,
              std::string(what) + " " + NativePath(path) + ": " + SystemErrorText(GetLastError()));
}

bool PathIsPresent(const std::wstring& path) {
  // Any readable attributes count, so a directory is present too.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TWinHandle OpenForRead(const std::wstring& path) {
  // Sharing read and write lets other openers keep the file open for writing while it is read
  // here.
  return TWinHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Writes all size bytes at offset, through the OVERLAPPED offset fields. A write of 0 bytes counts
// as failure, so the loop cannot spin. Example: offset 0x100000010 gives OffsetHigh 1 and Offset
// 0x10.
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

bool ClearFileAttributes(const std::u16string& path, std::string* error) {
  // FILE_ATTRIBUTE_NORMAL replaces every attribute, so read-only, hidden and system are cleared in
  // one call.
  if (SetFileAttributesW(WinText(path).c_str(), FILE_ATTRIBUTE_NORMAL)) return true;
  return FailLast(error, "cannot clear the attributes of", path);
}

bool CanOpenExclusively(const std::u16string& path, std::string* error) {
  // Share mode 0: fails while anyone else has the file open, a running
  // program's image included.
  TWinHandle file(CreateFileW(WinText(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.ok() || FailLast(error, "cannot open exclusively", path);
}

bool RenameFileAndWait(const std::u16string& old_path, const std::u16string& new_path,
                       std::string* error) {
  const std::wstring to = WinText(new_path);
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when new_path exists.
  if (!MoveFileExW(WinText(old_path).c_str(), to.c_str(), 0))
    return FailLast(error, "cannot rename", old_path);
  // Same wait as on Linux: at most about 1001 ms, and then true whatever the check found.
  if (!PathIsPresent(to)) {
    Sleep(1);
    for (int check = 0; check < 10 && !PathIsPresent(to); ++check) Sleep(100);
  }
  return true;
}

bool CopyFileOver(const std::u16string& source, const std::u16string& destination,
                  std::string* error) {
  const std::wstring to = WinText(destination);
  // The result is ignored. CopyFileW with FALSE overwrites, but a read-only destination would
  // refuse it, so clearing first lets the copy go through.
  if (FileIsPresent(destination)) ClearFileAttributes(destination);
  if (CopyFileW(WinText(source).c_str(), to.c_str(), FALSE)) return true;
  // The message takes the last error before DeleteFileW can change it. The delete then leaves no
  // partial destination.
  FailLast(error, "cannot copy", source);
  DeleteFileW(to.c_str());
  return false;
}

bool LinkOrCopyFile(const std::u16string& source, const std::u16string& destination, bool& linked,
                    std::string* error) {
  linked = false;
  const std::wstring from = WinText(source);
  const std::wstring to = WinText(destination);
  const DWORD attributes = GetFileAttributesW(from.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailLast(error, "cannot link", source);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return Fail(error, "cannot link " + NativePath(source) + ": a folder");
  // A read-only leftover refuses deletion, so its attributes are cleared and the delete is tried
  // once more.
  if (!DeleteFileW(to.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    ClearFileAttributes(destination);
    if (!DeleteFileW(to.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      return FailLast(error, "cannot remove", destination);
  }
  // The new name comes first and the existing file second. If this fails, the destination is
  // already gone, so CopyFileOver creates it afresh.
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
    linked = true;
    return true;
  }
  return CopyFileOver(source, destination, error);
}

bool CopyFileBytes(const std::u16string& source, int64_t source_offset,
                   const std::u16string& destination, int64_t destination_offset, int64_t length,
                   std::string* error) {
  if (source_offset < 0 || destination_offset < 0 || length < 0)
    return Fail(error, "negative offset or length");
  TWinHandle in = OpenForRead(WinText(source));
  if (!in.ok()) return FailLast(error, "cannot open", source);
  TWinHandle out(CreateFileW(WinText(destination).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.ok()) return FailLast(error, "cannot open", destination);
  constexpr DWORD kChunk = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  // Each ReadFile names its offset explicitly, so the handle's own position plays no part.
  int64_t in_at = source_offset, out_at = destination_offset, left = length;
  while (left > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(in_at & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(in_at >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(left, kChunk));
    // ERROR_HANDLE_EOF comes with n 0 and is reported on the next line as an early end of the
    // source.
    if (!ReadFile(in.get(), buffer.get(), want, &n, &at) && GetLastError() != ERROR_HANDLE_EOF)
      return FailLast(error, "cannot read", source);
    if (n == 0) return Fail(error, NativePath(source) + " ends before the bytes to copy");
    if (!WriteAllAt(out.get(), buffer.get(), n, out_at))
      return FailLast(error, "cannot write", destination);
    in_at += n;
    out_at += n;
    left -= n;
  }
  return true;
}

bool RemoveFile(const std::u16string& path, std::string* error) {
  const std::wstring native = WinText(path);
  const DWORD attributes = GetFileAttributesW(native.c_str());
  // A path whose attributes cannot be read counts as already gone.
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return Fail(error, "cannot remove " + NativePath(path) + ": a folder");
  // ERROR_FILE_NOT_FOUND covers a file removed between the attribute check and the delete.
  if (DeleteFileW(native.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return true;
  return FailLast(error, "cannot remove", path);
}

bool ReadLocalFileInfo(const std::u16string& path, TLocalFileInfo& info, std::string* error) {
  TWinHandle file = OpenForRead(WinText(path));
  BY_HANDLE_FILE_INFORMATION data;
  if (!file.ok() || !GetFileInformationByHandle(file.get(), &data))
    return FailLast(error, "cannot open", path);
  info.WriteTime = FromFileTime(data.ftLastWriteTime);
  // The size joins the two 32-bit halves. Example: high 1 and low 0 give 4294967296.
  info.Size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return true;
}

bool ReadFileTimes(const std::u16string& path, uint64_t& access_time, uint64_t& write_time,
                   std::string* error) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // No handle is opened, so the times can be read even when the file cannot be opened.
  if (!GetFileAttributesExW(WinText(path).c_str(), GetFileExInfoStandard, &data))
    return FailLast(error, "cannot examine", path);
  access_time = FromFileTime(data.ftLastAccessTime);
  write_time = FromFileTime(data.ftLastWriteTime);
  return true;
}

bool MoveFileOver(const std::u16string& source, const std::u16string& target, std::string* error) {
  const std::wstring to = WinText(target);
  // A read-only target would refuse to be replaced.
  if (PathIsPresent(to)) SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
  // MOVEFILE_COPY_ALLOWED lets a move to another volume go through as a copy followed by a delete.
  if (MoveFileExW(WinText(source).c_str(), to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
    return true;
  return FailLast(error, "cannot move", source);
}

// Windows files have no permission bits to keep.
bool MovePrivateFileOver(const std::u16string& source, const std::u16string& target,
                         std::string* error) {
  return MoveFileOver(source, target, error);
}
