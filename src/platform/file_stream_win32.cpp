// TFileStream on Windows: a CreateFileW handle with the share modes of each
// way of opening, kept as a C runtime descriptor so that the class looks the
// same on every platform.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "platform/file_stream.h"
#include "platform/native_path.h"
#include "platform/win32_text.h"

namespace {

// Create, CreateExclusive and OpenReadWriteShareRead make up to this many attempts; OpenRead makes
// one, so its failure is reported at once.
constexpr int kOpenTries = 3;
constexpr auto kOpenPause = std::chrono::milliseconds(10);

// Throws EStreamError naming the action, the path in native form and the system's text for code;
// being noreturn, it lets callers end a branch with it.
[[noreturn]] void Fail(const char* what, const std::u16string& path, DWORD code) {
  throw EStreamError(std::string(what) + " " + NativePath(path) + ": " + SystemErrorText(code));
}

// Maps the C runtime descriptor back to the Win32 handle it wraps, so the Win32 calls below act on
// the stream's own descriptor.
HANDLE Handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// On success the descriptor owns the handle and closing it closes the handle; on failure nothing
// would own the handle, so it is closed here and the negative result is returned.
int Adopt(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

// Opens with up to tries attempts, 10 ms apart; the descriptor or -1 with
// the last error in code.
int OpenWithTries(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
                  int tries, DWORD& code) {
  const std::wstring native = WinText(path);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    const HANDLE h = CreateFileW(native.c_str(), access, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const int fd = Adopt(h);
      if (fd >= 0) return fd;
      // A handle was opened but no descriptor could be made for it (Adopt has already closed it);
      // this counts as a failed attempt, reported as too many open files.
      code = ERROR_TOO_MANY_OPEN_FILES;
    } else {
      code = GetLastError();
    }
    // No pause follows the last attempt, so a final failure returns without waiting another 10 ms.
    if (attempt < tries) std::this_thread::sleep_for(kOpenPause);
  }
  return -1;
}

// Splits a 64-bit offset into the two 32-bit halves of OVERLAPPED, e.g. 5 GiB (0x140000000) gives
// Offset 0x40000000 and OffsetHigh 1, so each ReadFile or WriteFile call names its position
// itself.
OVERLAPPED At(int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return at;
}

}  // namespace

TFileStream TFileStream::Create(const std::u16string& path) {
  // A read-only file of that name would refuse CREATE_ALWAYS.
  const std::wstring native = WinText(path);
  // When the attributes cannot be read (no such file yet), nothing is changed; otherwise only the
  // read-only bit is cleared and the other attributes are kept.
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(native.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // Others may read and write while it is open: the download copies the
  // pieces it confirms into its new file through a second handle.
  DWORD code = 0;
  const int fd = OpenWithTries(path, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS, kOpenTries, code);
  if (fd < 0) Fail("Cannot create file", path, code);
  return TFileStream(fd, path);
}

TFileStream TFileStream::CreateExclusive(const std::u16string& path) {
  DWORD code = 0;
  // Share mode 0 with CREATE_NEW: the open fails when the file already exists, and no other handle
  // can open it while this one is open.
  const int fd = OpenWithTries(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, kOpenTries, code);
  if (fd < 0) Fail("Cannot create file", path, code);
  return TFileStream(fd, path);
}

TFileStream TFileStream::OpenReadWriteShareRead(const std::u16string& path) {
  DWORD code = 0;
  // Others may read but not write while this handle is open.
  const int fd = OpenWithTries(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                               kOpenTries, code);
  if (fd < 0) Fail("Cannot open file", path, code);
  return TFileStream(fd, path);
}

TFileStream TFileStream::OpenRead(const std::u16string& path) {
  DWORD code = 0;
  const int fd =
      OpenWithTries(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 1, code);
  if (fd < 0) Fail("Cannot open file", path, code);
  return TFileStream(fd, path);
}

int64_t TFileStream::Size() const {
  LARGE_INTEGER size;
  // A closed stream and a failed query both report 0 instead of throwing.
  if (!fd_.Valid() || !GetFileSizeEx(Handle(fd_.Get()), &size)) return 0;
  return size.QuadPart;
}

void TFileStream::SetSize(int64_t size) {
  if (!fd_.Valid()) Fail("Cannot resize file", path_, ERROR_INVALID_HANDLE);
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(Handle(fd_.Get()), FileEndOfFileInfo, &end, sizeof(end)))
    Fail("Cannot resize file", path_, GetLastError());
  // Keeps the stream position within the new end, e.g. position 900 after SetSize(512) becomes
  // 512; a position below the new size is left alone.
  if (position_ > size) position_ = size;
}

int64_t TFileStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
  OVERLAPPED at = At(offset);
  // One call moves at most 1 GiB (1 << 30), so the count fits a DWORD; the result may be shorter
  // than count and callers must loop for the rest.
  const DWORD want = static_cast<DWORD>(std::min<int64_t>(count, 1 << 30));
  DWORD n = 0;
  if (!ReadFile(Handle(fd_.Get()), buffer, want, &n, &at)) {
    const DWORD code = GetLastError();
    // Reading at or past the end yields 0 bytes, not an error.
    if (code == ERROR_HANDLE_EOF) return 0;
    Fail("Cannot read file", path_, code);
  }
  return n;
}

int64_t TFileStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
  OVERLAPPED at = At(offset);
  const DWORD want = static_cast<DWORD>(std::min<int64_t>(count, 1 << 30));
  DWORD n = 0;
  // Unlike ReadAt, every failure here throws.
  if (!WriteFile(Handle(fd_.Get()), buffer, want, &n, &at))
    Fail("Cannot write file", path_, GetLastError());
  return n;
}

bool TFileStream::SetFileTimes(uint64_t creation_time, uint64_t access_time, uint64_t write_time,
                               std::string* error) {
  // Unlike the other methods, this one reports failure through error and a false result instead of
  // throwing.
  if (!fd_.Valid()) return Fail(error, "cannot set the times of a closed file");
  const FILETIME creation = ToFileTime(creation_time);
  const FILETIME access = ToFileTime(access_time);
  const FILETIME write = ToFileTime(write_time);
  if (SetFileTime(Handle(fd_.Get()), &creation, &access, &write)) return true;
  return Fail(error, "cannot set the times of " + NativePath(path_) + ": " +
                         SystemErrorText(GetLastError()));
}
