/*
 * Gives the Windows forms of the whole-file calls, on UTF-16 paths from WinText(WidePath(...)) and
 * handles held by TWinHandle. ReadRegularFile sorts every read into read, missing or failed and
 * writes its message in each failing case; ReadWholeFile passes that message straight on, while
 * ReadWholeFileIfPresent holds it back for a missing file. ReplaceWholeFile creates a uniquely
 * named temporary beside the target, writes and flushes it, maps mode onto the read-only attribute
 * and moves it over the target, with TTempFileGuard deleting the temporary on every early return
 * until Keep.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "platform/native_path.h"
#include "platform/whole_file.h"
#include "platform/win32_text.h"

namespace {

// Must be called before anything else that can change the thread's last error, since the reason is
// taken from there.
bool FailLast(std::string* error, const std::string& what) {
  return Fail(error, what + ": " + SystemErrorText(GetLastError()));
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

enum class TReadResult { kRead, kMissing, kFailed };

TReadResult ReadRegularFile(const std::string& native_path, std::string& bytes,
                            TWholeFileInfo* info, std::string* error) {
  const std::wstring path = WinText(WidePath(native_path));
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so a folder reaches the attribute check
  // below and is reported as not a regular file rather than as an open failure; sharing read and
  // write lets the file be read while others have it open.
  TWinHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.ok()) {
    const DWORD code = GetLastError();
    // Both codes mean missing: the file itself, or a folder on its path. The message is still
    // written so that ReadWholeFile reports it as an open failure.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      Fail(error, "cannot open " + native_path + ": " + SystemErrorText(code));
      return TReadResult::kMissing;
    }
    Fail(error, "cannot open " + native_path + ": " + SystemErrorText(code));
    return TReadResult::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(file.get(), &data)) {
    FailLast(error, "cannot open " + native_path);
    return TReadResult::kFailed;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    Fail(error, native_path + " is not a regular file");
    return TReadResult::kFailed;
  }
  std::string content;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      FailLast(error, "cannot read " + native_path);
      return TReadResult::kFailed;
    }
    if (n == 0) break;
    content.append(buffer.data(), n);
  }
  if (info) {
    // A read-only file keeps that on a copy; nothing else maps to the bits.
    info->mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0755;
    info->device = data.dwVolumeSerialNumber;
    // The 64-bit file index is its two halves joined, e.g. high 1 and low 2 give 0x100000002; with
    // the volume serial it names the file as the POSIX device and inode pair does.
    info->inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  }
  bytes.swap(content);
  return TReadResult::kRead;
}

}  // namespace

bool ReadWholeFile(const std::string& native_path, std::string& bytes, TWholeFileInfo* info,
                   std::string* error) {
  return ReadRegularFile(native_path, bytes, info, error) == TReadResult::kRead;
}

bool ReadWholeFileIfPresent(const std::string& native_path, std::string& bytes, bool& present,
                            TWholeFileInfo* info, std::string* error) {
  // The message goes to a local string first so that a missing file leaves the caller's error
  // untouched; only kFailed passes it on.
  std::string message;
  const TReadResult result = ReadRegularFile(native_path, bytes, info, &message);
  present = result == TReadResult::kRead;
  if (result != TReadResult::kFailed) return true;
  return Fail(error, message);
}

bool ReplaceWholeFile(const std::string& native_path, const std::string& bytes, uint32_t mode,
                      std::string* error) {
  const std::wstring target = WinText(WidePath(native_path));
  std::wstring temp;
  TWinHandle file;
  // CREATE_NEW fails with ERROR_FILE_EXISTS when the name is taken, so up to 100 names are tried,
  // each with a tick value one higher, e.g. process 4321 at tick 1000 tries
  // <target>.4321-1000.tmp, then <target>.4321-1001.tmp; any other error ends the loop at once.
  for (ULONGLONG attempt = 0; attempt < 100 && !file.ok(); ++attempt) {
    temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount64() + attempt) + L".tmp";
    file.Reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok() && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.ok()) return FailLast(error, "cannot create a file beside " + native_path);
  // The temporary's name turned back into the native form, used only in the write error message.
  const std::string temp_name = NativePath(FromWinText(temp.data(), temp.size()));
  TTempFileGuard guard(temp);
  size_t done = 0;
  bool written = true;
  while (written && done < bytes.size()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so the data goes in slices of at most 1 GiB; a write that
    // reports zero bytes ends the loop as a failure instead of spinning.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    written = WriteFile(file.get(), bytes.data() + done, want, &n, nullptr) && n > 0;
    done += n;
  }
  if (!written || !FlushFileBuffers(file.get()))
    return FailLast(error, "cannot write " + temp_name);
  // Closes the handle before the attribute change and the move, since it was opened with no
  // sharing and would block the move.
  file.Reset();
  // Only the owner's write bit maps onto Windows: without it, e.g. mode 0444 or 0555, the new file
  // is made read-only, while 0644 or 0755 leaves it writable.
  if (!(mode & 0200)) SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY);
  // A read-only target would refuse to be replaced.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(target.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // MOVEFILE_REPLACE_EXISTING lets the move overwrite the target; on failure the guard deletes the
  // temporary.
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
    return FailLast(error, "cannot replace " + native_path);
  guard.Keep();
  return true;
}

bool ReadFileIdentity(const std::string& native_path, uint64_t& device, uint64_t& inode) {
  const std::wstring path = WinText(WidePath(native_path));
  // Asks for no access rights, only the handle's information, and shares everything including
  // delete so the query works while others hold the file open; backup semantics let it open
  // folders.
  TWinHandle file(CreateFileW(path.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION data;
  if (!file.ok() || !GetFileInformationByHandle(file.get(), &data)) return false;
  device = data.dwVolumeSerialNumber;
  inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  return true;
}

bool AppendToPrivateFile(const std::string& native_path, const std::string& bytes,
                         std::string* error) {
  const std::wstring path = WinText(WidePath(native_path));
  // FILE_APPEND_DATA alone makes every write land at the end of the file; OPEN_ALWAYS creates it
  // when missing, and with no security attributes it takes the folder's rules.
  TWinHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return FailLast(error, "cannot write " + native_path);
  DWORD written = 0;
  // One WriteFile call; storing fewer bytes than given counts as a failure.
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size())
    return FailLast(error, "cannot write " + native_path);
  return true;
}
