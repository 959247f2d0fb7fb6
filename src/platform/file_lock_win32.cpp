// The lock is the open file itself, opened with share mode 0: nobody else
// can open it while it is held, and the system closes it with the process.
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#include <io.h>

#include "base/error.h"
#include "base/utf.h"
#include "platform/file_lock.h"
#include "platform/native_path.h"
#include "platform/win32_text.h"

namespace {

HANDLE OpenLockFile(const std::wstring& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TFileLock::TResult TFileLock::TryTake(const std::u16string& path, std::string* error) {
  Release();
  const std::wstring wide = WinText(path);
  HANDLE h = OpenLockFile(wide, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (code == ERROR_ACCESS_DENIED) {
    // Another user's lock file this user may not write: a handle that
    // reads it, shared with nobody, excludes all the same.
    h = OpenLockFile(wide, GENERIC_READ, OPEN_EXISTING);
    const DWORD read_code = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (read_code != ERROR_FILE_NOT_FOUND) code = read_code;
  }
  if (h == INVALID_HANDLE_VALUE) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return TResult::kBusy;
    Fail(error, NativePath(path) + ": " + SystemErrorText(code));
    const bool present = GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
    return present && code == ERROR_ACCESS_DENIED ? TResult::kDenied : TResult::kFailed;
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

std::string TFileLock::OwnerOf(const std::u16string& path) {
  // Reading the owner needs no access to the file's data, so a lock file
  // held with share mode 0 answers too.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = WinText(path);
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  std::string result;
  if (owner != nullptr &&
      LookupAccountSidW(nullptr, owner, name, &name_size, domain, &domain_size, &use)) {
    const std::u16string account =
        domain_size > 0 ? FromWinText(domain, domain_size) + u"\\" + FromWinText(name, name_size)
                        : FromWinText(name, name_size);
    result = WideToUtf8(account);
  }
  LocalFree(descriptor);
  return result;
}
