// The lock is the open file itself, opened with share mode 0: nobody else
// can open it while it is held, and the system closes it with the process.
#include <io.h>
#include <windows.h>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/native_path.h"
#include "platform/win32_text.h"

TFileLock::TResult TFileLock::TryTake(const std::u16string& path, std::string* error) {
  Release();
  const HANDLE h = CreateFileW(WinText(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return TResult::kBusy;
    Fail(error, NativePath(path) + ": " + SystemErrorText(code));
    return TResult::kFailed;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    CloseHandle(h);
    Fail(error, NativePath(path) + ": too many open files");
    return TResult::kFailed;
  }
  fd_ = fd;
  path_ = NativePath(path);
  return TResult::kTaken;
}

void TFileLock::Release() {
  if (fd_ < 0) return;
  _close(fd_);
  // Another holder may have opened it in the meantime; then it stays.
  DeleteFileW(WinText(WidePath(path_)).c_str());
  fd_ = -1;
  path_.clear();
}
