// windows.h comes first.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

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

bool CreateOneFolder(const std::u16string& path, std::string* error,
                     SECURITY_ATTRIBUTES* security = nullptr) {
  if (CreateDirectoryW(WinText(path).c_str(), security)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && FolderExists(path)) return true;
  return Fail(error, NativePath(path) + ": " + SystemErrorText(code));
}

bool ForceFolderSteps(const std::u16string& path, std::string* error,
                      SECURITY_ATTRIBUTES* security = nullptr) {
  if (path.empty()) return Fail(error, "empty folder name");
  std::u16string dir = path;
  while (dir.size() > 1 && IsSeparator(dir.back())) dir.pop_back();
  // A drive or share root that is not there cannot be made; it ends the climb.
  if (FolderExists(dir)) return true;
  const std::u16string parent = ParentPart(dir);
  if (!parent.empty() && !(parent.size() == 2 && parent[1] == u':') &&
      !ForceFolderSteps(parent, error, security))
    return false;
  return CreateOneFolder(dir, error, security);
}

// The string form of this process's user SID, or empty.
std::wstring OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  TWinHandle held(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::wstring();
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::wstring();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return std::wstring();
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

// A security descriptor that gives full control to this user, SYSTEM and
// the Administrators, and to nobody else; inherited by what is made inside.
class TOwnFolderSecurity {
 public:
  TOwnFolderSecurity() {
    const std::wstring sid = OwnUserSid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor_, nullptr)) {
      attributes_.nLength = sizeof(attributes_);
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~TOwnFolderSecurity() {
    if (descriptor_) LocalFree(descriptor_);
  }
  TOwnFolderSecurity(const TOwnFolderSecurity&) = delete;
  TOwnFolderSecurity& operator=(const TOwnFolderSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_ = {};
};

}  // namespace

bool ForceOwnFolder(const std::u16string& path, std::string* error,
                    [[maybe_unused]] uint32_t mode) {
  try {
    // Without a user to name (never seen), the folders inherit as before.
    TOwnFolderSecurity security;
    return ForceFolderSteps(path, error, security.get());
  } catch (const std::exception&) {
    return Fail(error, NativePath(path) + ": out of memory");
  }
}

std::vector<std::string> FoldersOthersControl(const std::u16string&, const std::u16string&) {
  return {};
}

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
