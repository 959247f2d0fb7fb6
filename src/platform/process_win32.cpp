// windows.h comes first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/native_path.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/publisher_crypto.h"
#include "platform/win32_text.h"

namespace {

using TGetModuleFileNameExW = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);

// GetModuleFileNameExW from PSAPI.dll, looked up at first use; null when
// the library or the function is missing.
TGetModuleFileNameExW ModuleFileNameQuery() {
  static const TGetModuleFileNameExW query = [] {
    const HMODULE psapi = LoadLibraryW(L"PSAPI.dll");
    if (!psapi) return static_cast<TGetModuleFileNameExW>(nullptr);
    return reinterpret_cast<TGetModuleFileNameExW>(
        reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleFileNameExW")));
  }();
  return query;
}

// One argument on a command line as the C runtime splits it again: quoted
// when it holds blanks or quotes, with backslashes before a quote doubled.
std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t ch : argument) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += ch;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

using TGetProcessId = DWORD(WINAPI*)(HANDLE);

// GetProcessId from kernel32.dll, looked up once when the program starts;
// null when it is missing (the identifier of a started program is then 0).
const TGetProcessId ProcessIdQuery = [] {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return static_cast<TGetProcessId>(nullptr);
  return reinterpret_cast<TGetProcessId>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetProcessId")));
}();

}  // namespace

int64_t ParentProcessId(int64_t pid) {
  if (pid <= 0) return 0;
  TWinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.ok()) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == static_cast<DWORD>(pid)) return entry.th32ParentProcessID;
  }
  return 0;
}

std::u16string ProcessExeName(int64_t pid) {
  if (pid <= 0) return std::u16string();
  const TGetModuleFileNameExW query = ModuleFileNameQuery();
  if (!query) return std::u16string();
  TWinHandle process(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
  if (!process.ok()) return std::u16string();
  wchar_t buffer[MAX_PATH] = {};
  if (query(process.get(), nullptr, buffer, MAX_PATH) < 1) return std::u16string();
  return FromWinText(buffer);
}

int64_t CurrentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::u16string SelfExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::u16string();
    if (n < buffer.size()) return FromWinText(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

bool SpawnProgram(const std::u16string& file, const std::u16string& argument, int64_t& pid,
                  std::string* error, int32_t show_command) {
  if (file.empty()) return Fail(error, "cannot start a program without a name");
  const std::wstring program = WinText(file);
  // The shell starts it: a program whose manifest asks for administrator
  // rights gets the consent prompt, and the file's association applies.
  const std::wstring parameters = QuoteArgument(WinText(argument));
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  info.lpVerb = nullptr;  // the default action
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = nullptr;  // the launcher's current folder
  info.nShow = show_command;
  if (!ShellExecuteExW(&info))
    return Fail(error, "cannot start " + NativePath(file) + ": " + SystemErrorText(GetLastError()));
  // The launcher does not wait for it.
  TWinHandle process(info.hProcess);
  const TGetProcessId query = ProcessIdQuery;
  pid = process.ok() && query ? static_cast<int64_t>(query(process.get())) : 0;
  return true;
}

struct THeldProgram::TImpl {
  TWinHandle file;
};

THeldProgram::THeldProgram() = default;
THeldProgram::~THeldProgram() = default;
THeldProgram::THeldProgram(THeldProgram&& other) noexcept = default;
THeldProgram& THeldProgram::operator=(THeldProgram&& other) noexcept = default;

bool THeldProgram::IsOpen() const { return impl_ && impl_->file.ok(); }

void THeldProgram::Close() {
  impl_.reset();
  path_.clear();
}

bool THeldProgram::Open(const std::u16string& path, std::string* error) {
  Close();
  const std::string what = "cannot open " + NativePath(path);
  // Read sharing only: while this handle is open nobody can write, rename or
  // remove the file (and the folders that hold it cannot be renamed).
  TWinHandle file(CreateFileW(WinText(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.ok()) return Fail(error, what + ": " + SystemErrorText(GetLastError()));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return Fail(error, what + ": not a regular file");
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file.get(), &info))
    return Fail(error, what + ": " + SystemErrorText(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return Fail(error, what + ": not a regular file");
  impl_ = std::make_unique<TImpl>();
  impl_->file.Reset(file.Release());
  path_ = path;
  return true;
}

bool THeldProgram::Sha256(std::string& digest, int64_t& size, std::string* error) {
  if (!IsOpen()) return Fail(error, "no program is held");
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(impl_->file.get(), start, nullptr, FILE_BEGIN))
    return Fail(error, "cannot read " + NativePath(path_) + ": " + SystemErrorText(GetLastError()));
  TSha256 sha;
  std::vector<char> buffer(1 << 20);
  int64_t total = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(impl_->file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      return Fail(error,
                  "cannot read " + NativePath(path_) + ": " + SystemErrorText(GetLastError()));
    if (n == 0) break;
    sha.Update(buffer.data(), n);
    total += n;
  }
  digest = sha.Finish();
  size = total;
  return true;
}

bool SpawnProgram(const THeldProgram& program, const std::u16string& argument, int64_t& pid,
                  std::string* error, int32_t show_command) {
  if (!program.IsOpen()) return Fail(error, "cannot start a program that is not held");
  // The held handle shares reading only, so the path names the checked file
  // until the process exists.
  return SpawnProgram(program.Path(), argument, pid, error, show_command);
}
