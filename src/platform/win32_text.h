// Texts at the Win32 edge: wide texts are UTF-16 on both sides, so a path
// passes to the W functions unchanged; system messages come back as UTF-8.
// Windows build only; included by *_win32.cpp files alone.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring WinText(const std::u16string& text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

inline std::u16string FromWinText(const wchar_t* text, size_t size) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), size);
}

inline std::u16string FromWinText(const wchar_t* text) { return FromWinText(text, wcslen(text)); }

// The system's message for an error code in UTF-8, without its closing line
// break ("error 1234" when the system has none).
std::string SystemErrorText(DWORD code);

// Closes a kernel handle on every path (INVALID_HANDLE_VALUE and null are
// both "no handle").
class TWinHandle {
 public:
  explicit TWinHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~TWinHandle() { Reset(); }
  TWinHandle(const TWinHandle&) = delete;
  TWinHandle& operator=(const TWinHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (ok()) CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE Release() {
    const HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE handle_;
};

// Win32 file times are 100 ns units since 1601-01-01 UTC, like ours.
inline uint64_t FromFileTime(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME ToFileTime(uint64_t t) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
  f.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return f;
}
